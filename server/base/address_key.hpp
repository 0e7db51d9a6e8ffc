// The key a remote address is counted under where one party must not get a
// fresh count per address it can cheaply switch to: an IPv4 address as it is
// ("203.0.113.7", also when it arrives IPv4-mapped as "::ffff:203.0.113.7"),
// an IPv6 address by its /64 ("2001:db8:1:2::/64"). One host is routinely
// given a whole /64, so the full IPv6 address would hand it 2^64 fresh keys.
// Text that is not an IP address is its own key.
#pragma once

#include <string>
#include <string_view>

namespace vyr::server {

std::string address_key(std::string_view address);

}  // namespace vyr::server
