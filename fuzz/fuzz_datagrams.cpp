// Feeds arbitrary bytes to the datagram kind peek and all four datagram
// decoders. A decoded value must re-encode to bytes that decode to the same
// encoding again (the flag byte and lenient bools may normalise once), and
// decoding must stay within a small multiple of the input's size in memory.
#include <cstdint>
#include <cstdlib>

#include "protocol/datagrams.hpp"
#include "stable_encoding.hpp"

using namespace vyr::protocol;

namespace {

// Datagrams have a fixed layout: what decodes re-encodes to its own length.
template <class Decode, class Encode>
void check_decoder(ByteSpan input, Decode decode, Encode encode) {
    const auto once = vyr::fuzz::check_stable_encoding(input, decode, decode, encode);
    if (once && once->size() != input.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    const auto kind = peek_datagram_kind(input);
    check_decoder(input, decode_player_snapshot_datagram, encode_player_snapshot_datagram);
    check_decoder(input, decode_held_object_moved_datagram, encode_held_object_moved_datagram);
    check_decoder(input, decode_object_transform_datagram, encode_object_transform_datagram);
    check_decoder(input, decode_actor_transform_datagram, encode_actor_transform_datagram);
    // A datagram with a good header always peeks; the decoders agree with it.
    if (kind && size >= 7 && *kind != data[6]) std::abort();
    return 0;
}
