#include "base/address_key.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vyr::server {

namespace {

std::uint64_t bytes_to_bits(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < count; ++i) bits = (bits << 8) | bytes[i];
    return bits;
}

}  // namespace

std::string address_key(std::string_view address) {
    const std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    // A link-local address carries its interface ("fe80::1%eth0"), which
    // the host picks, not the address: the block is the address's own /64.
    const std::string unscoped = text.substr(0, text.find('%'));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, unscoped.c_str(), &v6) != 1) return text;
    char out[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : text;
    }
    std::memset(&v6.s6_addr[8], 0, 8);
    if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return text;
    return std::string(out) + "/64";
}

AddressBlock address_block(std::string_view address) {
    // A link-local address may carry its interface ("fe80::1%eth0"); the
    // block is the address's, whatever interface it arrived on.
    const std::string text(address.substr(0, address.find('%')));
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return {bytes_to_bits(reinterpret_cast<const std::uint8_t*>(&v4), 4), 4};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return {bytes_to_bits(&v6.s6_addr[12], 4), 4};
    return {bytes_to_bits(&v6.s6_addr[0], 8), 6};
}

}  // namespace vyr::server
