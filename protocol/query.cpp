/*
 * Parses server query requests, builds the responses and turns decode errors into text. Both
 * directions use one frame, made of magic, version, kind and a 32-bit body length, around a body
 * of fields that each carry a tag, a length and a value. The decoder checks the frame first, then
 * walks the fields and folds them into a request, stopping at the first error. The encoder
 * collects its fields in a separate body buffer, because the frame header needs the finished size.
 * Carrying a length in each field is what lets the decoder step over tags it does not know.
 */
#include "protocol/query.hpp"

#include <algorithm>

namespace vyr::protocol {

// Writes two lowercase digits per byte, high half first, so a byte of 0x0A becomes "0a" and the
// text is always twice as long as the id.
std::string ServerId::to_hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

namespace query {
namespace {

using K = QueryDecodeErrorKind;

// Only a starting reservation; a larger body simply grows the vector.
constexpr std::size_t response_body_capacity = 256;
// A two-byte tag plus a four-byte length, as write_field lays them out.
constexpr std::size_t field_header_size = 6;

// The load helpers read little-endian and check no bounds; callers must first establish that
// enough bytes are there.
std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t load_u32(const std::uint8_t* p) {
    // Each byte is widened before its shift. Left as promoted int, a top byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4)) << 32;
}

// The meaning of the two numbers depends on the kind: TruncatedBody takes the declared and
// available sizes, BadFieldLength the tag and the length found.
vyr::unexpected<QueryDecodeError> fail(K kind, std::uint64_t value = 0, std::uint64_t detail = 0) {
    return vyr::unexpected(QueryDecodeError::make(kind, value, detail));
}

void write_field(Bytes& body, AnswerTag tag, ByteSpan value) {
    write_u16(body, static_cast<std::uint16_t>(tag));
    write_u32(body, static_cast<std::uint32_t>(value.size()));
    write_raw(body, value);
}

// The field's length comes from sizeof(T), so the argument's C++ type is part of the wire format:
// widening a response member from 16 to 32 bits changes what is sent.
template <class T>
void write_number_field(Bytes& body, AnswerTag tag, T value) {
    write_u16(body, static_cast<std::uint16_t>(tag));
    write_u32(body, sizeof(T));
    write_le(body, value);
}

// The limit counts bytes. The cut falls on a character boundary, so a shortened field can be a few
// bytes under it.
void write_text_field(Bytes& body, AnswerTag tag, std::string_view text, std::size_t limit) {
    const std::size_t n = utf8_clamped_length(text, limit);
    write_field(body, tag, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), n));
}

// Folds one request field into the request; a repeated tag replaces the
// earlier value, and unknown tags are skipped.
std::optional<QueryDecodeError> apply_request_field(QueryRequest& req, std::uint16_t tag, ByteSpan value) {
    // Lengths must match exactly, and the test has to come before each load or copy, since those
    // read a fixed number of bytes from value.
    const auto expect_length = [&](std::size_t n) -> std::optional<QueryDecodeError> {
        if (value.size() == n) return std::nullopt;
        return QueryDecodeError::make(K::BadFieldLength, tag, value.size());
    };
    switch (static_cast<RequestTag>(tag)) {
    case RequestTag::Flags:
        if (auto e = expect_length(4)) return e;
        req.flags = load_u32(value.data());
        break;
    case RequestTag::IconHash:
        if (auto e = expect_length(8)) return e;
        req.icon_hash = load_u64(value.data());
        break;
    case RequestTag::Challenge: {
        if (auto e = expect_length(32)) return e;
        Challenge c{};
        std::copy(value.begin(), value.end(), c.begin());
        req.challenge = c;
        break;
    }
    default: break;
    }
    return std::nullopt;
}

std::string display_text(const QueryDecodeError& e) {
    // The names bind by position, so this relies on QueryDecodeError declaring kind, value and
    // detail in that order.
    const auto [kind, value, detail] = e;
    switch (kind) {
    case K::TooShort: return "query message too short";
    case K::BadMagic: return fmt::format("bad query magic {}", value);
    case K::InvalidVersion: return "invalid query protocol version 0";
    case K::UnexpectedKind: return fmt::format("unexpected query kind {}", value);
    case K::TruncatedBody: return fmt::format("query body declares {} bytes but only {} arrived", value, detail);
    case K::TruncatedField: return fmt::format("query tag {} runs past the body", value);
    case K::BadFieldLength: return fmt::format("query tag {} has wrong length {}", value, detail);
    case K::InvalidUtf8: return fmt::format("query tag {} is not valid UTF-8", value);
    case K::MissingField: return fmt::format("query response is missing tag {}", value);
    case K::TooLarge: return fmt::format("query message of {} bytes is too large", value);
    }
    // Reached only by a kind that has no case above.
    return "unknown query decode error";
}

// The debug spelling, a kind name with its numbers. Doubled braces are fmt's escape for literal
// ones, so sizes 40 and 12 print as TruncatedBody { declared: 40, available: 12 }.
std::string debug_form(const QueryDecodeError& e) {
    switch (e.kind) {
    case K::TooShort: return "TooShort";
    case K::BadMagic: return fmt::format("BadMagic({})", e.value);
    case K::InvalidVersion: return "InvalidVersion";
    case K::UnexpectedKind: return fmt::format("UnexpectedKind({})", e.value);
    case K::TruncatedBody: return fmt::format("TruncatedBody {{ declared: {}, available: {} }}", e.value, e.detail);
    case K::TruncatedField: return fmt::format("TruncatedField({})", e.value);
    case K::BadFieldLength: return fmt::format("BadFieldLength {{ tag: {}, len: {} }}", e.value, e.detail);
    case K::InvalidUtf8: return fmt::format("InvalidUtf8({})", e.value);
    case K::MissingField: return fmt::format("MissingField({})", e.value);
    case K::TooLarge: return fmt::format("TooLarge({})", e.value);
    }
    return "Unknown";
}

}  // namespace

Bytes frame(std::uint8_t kind, ByteSpan body, std::uint16_t version) {
    // Laid out in a vector sized once: appending to a reserved empty vector
    // makes g++ 12 at -O3 warn of a write past its end that cannot happen.
    Bytes out(frame_header_size + body.size());
    // The header writes fill 4 + 2 + 1 + 4 = 11 bytes through a raw pointer, so frame_header_size
    // must be 11 for the body to fit exactly behind them.
    std::uint8_t* at = std::ranges::copy(query_magic, out.data()).out;
    *at++ = static_cast<std::uint8_t>(version);
    *at++ = static_cast<std::uint8_t>(version >> 8);
    *at++ = kind;
    const auto size = static_cast<std::uint32_t>(body.size());
    // Low byte first: a 300-byte body is announced as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<std::uint8_t>(size >> shift);
    std::ranges::copy(body, at);
    return out;
}

// Frame checks run in order of size, magic, version, kind and body length, and fields are looked
// at only once all of them pass. Any nonzero version is accepted and kept in the request. An empty
// body is valid and leaves the other members at their defaults.
vyr::expected<QueryRequest, QueryDecodeError> decode_query_request(ByteSpan message) {
    if (message.size() > max_request_bytes) return fail(K::TooLarge, message.size());
    if (message.size() < frame_header_size) return fail(K::TooShort);
    const std::uint32_t magic = load_u32(message.data());
    // Both sides go through load_u32, so the comparison does not depend on the host's byte order.
    if (magic != load_u32(query_magic.data())) return fail(K::BadMagic, magic);

    QueryRequest req;
    req.version = load_u16(message.data() + 4);
    if (req.version == 0) return fail(K::InvalidVersion);
    if (message[6] != request_kind) return fail(K::UnexpectedKind, message[6]);
    const std::size_t declared = load_u32(message.data() + 7);
    // Cannot wrap, because messages shorter than the frame header have already been turned away.
    const std::size_t available = message.size() - frame_header_size;
    if (declared > available) return fail(K::TruncatedBody, declared, available);

    // Bytes after the declared body are ignored.
    const ByteSpan body = message.subspan(frame_header_size, declared);
    std::size_t pos = 0;
    while (pos < body.size()) {
        // One to five leftover bytes cannot hold a field header and fail the whole request.
        if (body.size() - pos < field_header_size) return fail(K::TooShort);
        const std::uint16_t tag = load_u16(body.data() + pos);
        const std::size_t length = load_u32(body.data() + pos + 2);
        pos += field_header_size;
        // Compares against what is left instead of adding length to pos, so a huge declared length
        // cannot overflow the sum. A four-byte value at the start of the body moves pos from 0 to
        // 6, then to 10.
        if (length > body.size() - pos) return fail(K::TruncatedField, tag);
        if (auto e = apply_request_field(req, tag, body.subspan(pos, length))) return vyr::unexpected(*e);
        pos += length;
    }
    return req;
}

// Lays out a u16 count, then each string behind its own u16 length. With a two-byte item limit,
// "ab" and "cde" become 02 00, 02 00 61 62, 02 00 63 64; surplus items are dropped from the end.
Bytes encode_string_list(const std::vector<std::string>& items, std::size_t max_items, std::size_t max_item_bytes) {
    // max_list_elements joins the minimum so that the count fits its u16 whatever limit the caller
    // passes; the item length below is capped the same way.
    const std::size_t count = std::min({items.size(), max_items, max_list_elements});
    Bytes out;
    write_u16(out, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = utf8_clamped_length(items[i], std::min(max_item_bytes, max_list_elements));
        write_u16(out, static_cast<std::uint16_t>(n));
        out.insert(out.end(), items[i].begin(), items[i].begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

// Absent optionals and empty lists produce no field at all, whereas the text and number fields up
// to Flags are written unconditionally, even when empty or zero.
Bytes encode_query_response(const QueryResponse& r) {
    Bytes body;
    body.reserve(response_body_capacity);
    write_number_field(body, AnswerTag::ProtocolVersion, r.protocol_version);
    write_text_field(body, AnswerTag::ServerVersion, r.server_version, server_version_limit);
    write_text_field(body, AnswerTag::Name, r.name, name_limit);
    write_text_field(body, AnswerTag::Description, r.description, description_limit);
    // An enumerator numbered 0 travels as 1. The outer cast matters because the addition yields an
    // int, which would make write_number_field send four bytes instead of one.
    write_number_field(body, AnswerTag::Difficulty,
                       static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.difficulty) + 1));
    write_number_field(body, AnswerTag::PlayerCount, r.player_count);
    write_number_field(body, AnswerTag::MaxPlayers, r.max_players);
    write_number_field(body, AnswerTag::Uptime, r.uptime_secs);
    write_number_field(body, AnswerTag::Flags, r.flags);
    if (r.icon_hash) write_number_field(body, AnswerTag::IconHash, *r.icon_hash);
    // An oversized icon is left out; its hash still tells what the server has.
    if (r.icon && r.icon->size() <= icon_limit) write_field(body, AnswerTag::Icon, *r.icon);
    if (!r.player_names.empty()) {
        write_field(body, AnswerTag::PlayerNames,
                    encode_string_list(r.player_names, player_names_limit, player_name_bytes_limit));
        // Avatars pair with names by position, so a list of another length is
        // meaningless and is left out.
        if (r.player_avatar_urls.size() == r.player_names.size()) {
            write_field(body, AnswerTag::PlayerAvatarUrls,
                        encode_string_list(r.player_avatar_urls, player_names_limit, avatar_url_bytes_limit));
        }
    }
    if (!r.tags.empty()) write_field(body, AnswerTag::Tags, encode_string_list(r.tags, tags_limit, tag_bytes_limit));
    if (r.server_key) write_field(body, AnswerTag::ServerKey, *r.server_key);
    if (r.signature) write_field(body, AnswerTag::Signature, *r.signature);
    // The frame carries query_version, which is separate from the protocol_version sent as a field
    // in the body.
    return frame(response_kind, body, r.query_version);
}

}  // namespace query
}  // namespace vyr::protocol

fmt::format_context::iterator fmt::formatter<vyr::protocol::query::QueryDecodeError>::format(
    const vyr::protocol::query::QueryDecodeError& e, format_context& ctx) const {
    const std::string text = debug() ? vyr::protocol::query::debug_form(e) : vyr::protocol::query::display_text(e);
    // The text is passed as an argument, not as the format string, so the braces in the debug
    // spelling are printed and not parsed.
    return fmt::format_to(ctx.out(), "{}", text);
}
