// Feeds arbitrary bytes to the query request decoder, and uses them as the
// texts of an answer to check that the encoder keeps every field within its
// wire limit and the frame's length consistent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "allocation_budget.hpp"
#include "protocol/query.hpp"

using namespace vyr::protocol;
using namespace vyr::protocol::query;

namespace {

void check_answer(const std::uint8_t* data, std::size_t size) {
    // Split the input into texts at NUL bytes; the encoder must cope with
    // any bytes, including invalid UTF-8 cut mid-character.
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.emplace_back();
        } else {
            texts.back() += static_cast<char>(data[i]);
        }
    }
    QueryResponse r;
    r.name = texts[0];
    r.description = texts.back();
    r.player_names = texts;
    r.player_avatar_urls = texts;
    r.tags = texts;
    const Bytes frame_bytes = encode_query_response(r);
    ByteReader reader(frame_bytes, 7);
    if (reader.read_u32() != frame_bytes.size() - frame_header_size) std::abort();
    while (reader.ok() && reader.remaining() > 0) {
        const std::uint16_t tag = reader.read_u16();
        const std::uint32_t length = reader.read_u32();
        if (!reader.ok() || length > reader.remaining()) std::abort();
        if ((tag == 3 && length > name_limit) || (tag == 4 && length > description_limit)) std::abort();
        for (std::uint32_t i = 0; i < length; ++i) (void)reader.read_u8();
    }
    if (!reader.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    {
        decltype(decode_query_request(input)) request = vyr::unexpected(QueryDecodeError{});
        vyr::fuzz::within_allocation_budget(size, [&] { request = decode_query_request(input); });
        if (request && request->version == 0) std::abort();
    }
    if (size <= 4096) check_answer(data, size);
    return 0;
}
