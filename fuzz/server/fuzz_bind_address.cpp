// Feeds arbitrary text to the bind address parser. An address it accepts,
// written back in the same syntax, parses to the same endpoint.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "frontend/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto endpoint = vyr::server::parse_bind_address(text);
    if (!endpoint) {
        if (endpoint.error() != "invalid socket address syntax") std::abort();
        return 0;
    }
    const auto address = endpoint->address();
    const std::string written = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint->port())
                                                : fmt::format("{}:{}", address.to_string(), endpoint->port());
    const auto again = vyr::server::parse_bind_address(written);
    if (!again || *again != *endpoint) std::abort();
    return 0;
}
