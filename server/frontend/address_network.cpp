#include "frontend/address_network.hpp"

#include <arpa/inet.h>

#include <array>

#include "session/core/block_networks.hpp"

namespace vyr::server {

AddressBlock address_network(std::string_view address) {
    const AddressBlock block = address_block(address);
    return block.known() ? block_networks::at(block, 0) : block;
}

std::string network_text(const AddressBlock& network) {
    char out[INET6_ADDRSTRLEN] = {};
    if (network.family == 4) {
        const std::array<std::uint8_t, 4> bytes{
            static_cast<std::uint8_t>(network.bits >> 24), static_cast<std::uint8_t>(network.bits >> 16),
            static_cast<std::uint8_t>(network.bits >> 8), static_cast<std::uint8_t>(network.bits)};
        if (::inet_ntop(AF_INET, bytes.data(), out, sizeof out) != nullptr) return std::string(out) + "/24";
    } else if (network.family == 6) {
        std::array<std::uint8_t, 16> bytes{};
        for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(network.bits >> (56 - 8 * i));
        if (::inet_ntop(AF_INET6, bytes.data(), out, sizeof out) != nullptr) return std::string(out) + "/48";
    }
    return "unknown";
}

}  // namespace vyr::server
