// The network a client's address is counted in where what its connections
// hold together is bounded (the lines they cause, the answers they leave
// unread): an IPv4 /24 or an IPv6 /48, the widest networks the saved tables
// count by (session/core/block_networks.hpp says why those two). One rented
// range is one network, so opening connections from more of its addresses
// gives a client no fresh budget.
#pragma once

#include <string>
#include <string_view>

#include "base/address_key.hpp"

namespace vyr::server {

// Unknown (family 0) for text that is not an IP address.
AddressBlock address_network(std::string_view address);

// "203.0.113.0/24", "2001:db8:1::/48"; "unknown" for no address.
std::string network_text(const AddressBlock& network);

}  // namespace vyr::server
