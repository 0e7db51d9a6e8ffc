// The networks an address block is counted in, and how many players' shares
// each may hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/address_key.hpp"

namespace vyr::server {

// How many players' shares one address block, and each network it sits in,
// may hold: four players behind one address (a household, a LAN party) still
// play at full share, while a client with 20 keys on one address holds no
// more than 4.
inline constexpr std::uint64_t players_per_address_block = 4;

// The networks an address block is counted in, widest first and the block
// itself last.
//
// IPv6: the /48, then the /56, then the block's /64. A /48 is the usual
// delegation to a site and the cheapest range to rent (a tunnel or a small
// server plan), so the widest level makes all of one renter's /64s count
// together; a home is usually handed a /56 (or a /48, or one /64), so the
// middle level keeps one home's /64s together when its provider has put
// several customers' /56s in one /48. Going wider than /48 would put
// unrelated customers of a provider together and let the heaviest of them
// decide for all.
// IPv4: the /24, then the address. A /24 is the smallest range routed on its
// own, so rented addresses come in one (or a few); the address itself is a
// household or a NAT.
//
// `AddressBlock::bits` holds an IPv6 address's first 64 bits and an IPv4
// address in its low 32, so a level keeps all but the low `dropped` bits.
namespace block_networks {

inline constexpr std::size_t max_levels = 3;
inline constexpr std::array<std::array<unsigned, max_levels>, 2> dropped{{{8, 0, 0}, {16, 8, 0}}};

inline std::size_t levels_of(const AddressBlock& block) { return block.family == 6 ? 3 : 2; }

// `block`'s network at `level` (below `levels_of(block)`).
inline AddressBlock at(const AddressBlock& block, std::size_t level) {
    const unsigned low = dropped[block.family == 6 ? 1 : 0][level];
    return {block.bits >> low << low, block.family};
}

// Whether `a`, a known block, sits in `b`'s network at `level`: false where
// `a` is of no known block or has no network at that level.
inline bool same_at(const AddressBlock& a, const AddressBlock& b, std::size_t level) {
    return a.known() && a.family == b.family && level < levels_of(a) && at(a, level) == at(b, level);
}

// The network one level wider than `net`, which sits at `level`; for the
// widest level, one root above them all.
inline AddressBlock parent_of(const AddressBlock& net, std::size_t level) {
    return level == 0 ? AddressBlock{} : at(net, level - 1);
}

}  // namespace block_networks

}  // namespace vyr::server
