// Feeds arbitrary file contents to the query icon checks. An icon they
// accept is kept byte for byte, with its hash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frontend/query_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    const auto icon = vyr::server::check_icon(bytes);
    if (icon && (icon->bytes != bytes || icon->hash != vyr::server::icon_hash(bytes))) std::abort();
    return 0;
}
