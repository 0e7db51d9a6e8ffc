#include "base/address_key.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vyr::server {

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

}  // namespace vyr::server
