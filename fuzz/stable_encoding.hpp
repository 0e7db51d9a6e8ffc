// The check most fuzz targets make of a whole-message or record decoder:
// decoding stays within its allocation budget, and a value that decodes
// re-encodes stably.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>

#include "allocation_budget.hpp"
#include "protocol/primitives.hpp"

namespace vyr::fuzz {

// Decodes `input` within the budget (`per_byte` and `slack` as in
// `within_allocation_budget`). When it decodes, its encoding must decode with
// `redecode` and encode to the same bytes again; `redecode` is `decode` itself
// unless `decode` reads an older layout, since writers produce the current
// one. Returns that encoding, or nothing when `input` does not decode.
template <class Decode, class Redecode, class Encode>
std::optional<protocol::Bytes> check_stable_encoding(protocol::ByteSpan input, Decode decode, Redecode redecode,
                                                     Encode encode, std::size_t per_byte = 8,
                                                     std::size_t slack = 4096) {
    decltype(decode(input)) decoded = vyr::unexpected(protocol::ProtocolDecodeError{});
    within_allocation_budget(
        input.size(), [&] { decoded = decode(input); }, per_byte, slack);
    if (!decoded) return std::nullopt;
    protocol::Bytes once = encode(*decoded);
    const auto again = redecode(once);
    if (!again || encode(*again) != once) std::abort();
    return once;
}

}  // namespace vyr::fuzz
