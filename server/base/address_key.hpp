// The key a remote address is counted under where one party must not get a
// fresh count per address it can cheaply switch to: an IPv4 address as it is
// ("203.0.113.7", also when it arrives IPv4-mapped as "::ffff:203.0.113.7"),
// an IPv6 address by its /64 ("2001:db8:1:2::/64"). One host is routinely
// given a whole /64, so the full IPv6 address would hand it 2^64 fresh keys.
// Text that is not an IP address is its own key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vyr::server {

std::string address_key(std::string_view address);

// The same grouping as a small value, for tables that count per source: an
// IPv4 address, or the first 64 bits of an IPv6 address. `family` 0 is no
// address at all (an in-process caller, or text that is not an IP address):
// such a block is never limited, since nothing outside can choose it.
struct AddressBlock {
    std::uint64_t bits = 0;
    std::uint8_t family = 0;  // 0, 4 or 6

    bool known() const { return family != 0; }
    friend bool operator==(const AddressBlock&, const AddressBlock&) = default;
};

AddressBlock address_block(std::string_view address);

}  // namespace vyr::server

template <>
struct std::hash<vyr::server::AddressBlock> {
    std::size_t operator()(const vyr::server::AddressBlock& block) const noexcept {
        // A 64-bit finaliser (splitmix64): prefixes differ in their high bits.
        std::uint64_t h = block.bits ^ (std::uint64_t{block.family} << 56);
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 31;
        return static_cast<std::size_t>(h);
    }
};
