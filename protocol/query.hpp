// Server-browser query frames: one request and one answer, each a frame of
// tag-length-value fields, on the query ALPN of the game's port.
//
// Frame: magic "VYRQ", u16 query protocol version, kind byte (1 request,
// 0x81 response), u32 body length, then the body. Field: u16 tag, u32
// length, then the value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"
#include "protocol/identity.hpp"
#include "protocol/primitives.hpp"

namespace vyr::protocol {

// A server's identity: the public key of its Ed25519 identity key.
struct ServerId {
    PublicKey bytes{};
    // 64 lower-case hexadecimal digits, two per byte in byte order.
    std::string to_hex() const;
    friend auto operator<=>(const ServerId&, const ServerId&) = default;
};

namespace query {

inline constexpr std::uint16_t query_protocol_version = 1;
inline constexpr std::uint8_t request_kind = 1;
inline constexpr std::uint8_t response_kind = 0x81;
inline constexpr std::size_t frame_header_size = 11;
inline constexpr std::size_t max_request_bytes = 65536;

// What each answer field may carry on the wire.
inline constexpr std::size_t server_version_limit = 64;
inline constexpr std::size_t name_limit = 64;
inline constexpr std::size_t description_limit = 512;
inline constexpr std::size_t icon_limit = 32768;
inline constexpr std::size_t player_names_limit = 128;
inline constexpr std::size_t player_name_bytes_limit = 64;
inline constexpr std::size_t avatar_url_bytes_limit = 512;
inline constexpr std::size_t tags_limit = 8;
inline constexpr std::size_t tag_bytes_limit = 24;

// The tags of a request's fields; query_layout.hpp describes each.
enum class RequestTag : std::uint16_t { Flags = 1, IconHash = 2, Challenge = 3 };

// The tags of an answer's fields; 14 and 15 are unused.
enum class AnswerTag : std::uint16_t {
    ProtocolVersion = 1,
    ServerVersion = 2,
    Name = 3,
    Description = 4,
    Difficulty = 5,
    PlayerCount = 6,
    MaxPlayers = 7,
    Uptime = 8,
    Flags = 9,
    IconHash = 10,
    Icon = 11,
    PlayerNames = 12,
    Tags = 13,
    ServerKey = 16,
    Signature = 17,
    PlayerAvatarUrls = 18,
};

// Request flag bits: what the requester asks to be sent.
inline constexpr std::uint32_t request_icon = 1;
inline constexpr std::uint32_t request_player_names = 2;
inline constexpr std::uint32_t request_avatar_urls = 4;

// Answer flag bits: what the server says about itself and its answer.
inline constexpr std::uint32_t answer_has_icon = 1;
inline constexpr std::uint32_t answer_names_withheld = 2;
inline constexpr std::uint32_t answer_full = 4;
inline constexpr std::uint32_t answer_public = 8;
inline constexpr std::uint32_t answer_local_accounts = 16;
inline constexpr std::uint32_t answer_account_identities = 32;

struct QueryRequest {
    std::uint16_t version = query_protocol_version;  // never 0
    std::uint32_t flags = 0;                         // 0 when absent
    std::optional<std::uint64_t> icon_hash;          // the icon the requester already holds
    std::optional<Challenge> challenge;              // a nonce for the server to sign
    friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};

// The answer the query service fills; the encoder cuts every field to its
// wire limit.
struct QueryResponse {
    std::uint16_t query_version = query_protocol_version;  // the frame's version
    std::uint16_t protocol_version = vyr::protocol::protocol_version;
    std::string server_version;
    std::string name;
    std::string description;
    Difficulty difficulty = Difficulty::Normal;
    std::uint16_t player_count = 0;
    std::uint16_t max_players = 0;
    std::uint64_t uptime_secs = 0;
    std::uint32_t flags = 0;
    std::optional<std::uint64_t> icon_hash;
    std::optional<Bytes> icon;  // a PNG image
    std::vector<std::string> player_names;
    std::vector<std::string> player_avatar_urls;  // sent only when as many as the names
    std::vector<std::string> tags;
    std::optional<PublicKey> server_key;
    std::optional<Signature> signature;  // over the server proof message
};

enum class QueryDecodeErrorKind : std::uint8_t {
    TooShort,
    BadMagic,
    InvalidVersion,
    UnexpectedKind,
    TruncatedBody,
    TruncatedField,
    BadFieldLength,
    InvalidUtf8,
    MissingField,
    TooLarge,
};

// `value` is the magic, kind, tag, declared body length or message length the
// variant carries; `detail` the available bytes of TruncatedBody or the
// field length of BadFieldLength.
struct QueryDecodeError {
    QueryDecodeErrorKind kind = QueryDecodeErrorKind::TooShort;
    std::uint64_t value = 0;
    std::uint64_t detail = 0;

    static QueryDecodeError make(QueryDecodeErrorKind k, std::uint64_t v = 0, std::uint64_t d = 0) { return {k, v, d}; }
    friend bool operator==(const QueryDecodeError&, const QueryDecodeError&) = default;
};

// Wraps a body into a frame of `kind`.
Bytes frame(std::uint8_t kind, ByteSpan body, std::uint16_t version = query_protocol_version);

vyr::expected<QueryRequest, QueryDecodeError> decode_query_request(ByteSpan message);
Bytes encode_query_response(const QueryResponse& response);

// u16 count of the strings taken (at most `max_items`), then each as u16
// length and bytes, cut to `max_item_bytes` on a character boundary.
Bytes encode_string_list(const std::vector<std::string>& items, std::size_t max_items, std::size_t max_item_bytes);

using vyr::protocol::server_proof_message;

}  // namespace query
}  // namespace vyr::protocol

// "{}": the display text the query service logs; "{:?}": the variant and what
// it carries, e.g. `BadFieldLength { tag: 2, len: 5 }`.
template <>
struct fmt::formatter<vyr::protocol::query::QueryDecodeError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::protocol::query::QueryDecodeError& e, format_context& ctx) const;
};
