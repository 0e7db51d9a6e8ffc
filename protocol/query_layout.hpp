// The server-browser query's fields described for readers: what each tag
// carries, how wide it is, when an answer holds it and what it means, and the
// flag bits of request and answer. protocol/tools/protocol_reference writes
// the reference's query section from these tables, and the query tests
// require the codec in query.cpp to write and read exactly these tags, in
// this order, with these widths and limits, so neither can change alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/query.hpp"

namespace vyr::protocol::query::layout {

// How a field's value is written.
enum class Value : std::uint8_t {
    Number,    // a little-endian unsigned integer of `width` bytes
    Text,      // UTF-8 text, the whole field; at most `limit` bytes, cut on a character boundary
    Png,       // a PNG file, the whole field; at most `limit` bytes
    TextList,  // u16 count (at most `items`), then each: u16 length and UTF-8 text of at most `limit` bytes
    Raw,       // exactly `width` bytes
};

struct Field {
    std::uint16_t tag = 0;
    std::string_view name;
    Value value = Value::Number;
    std::size_t width = 0;  // Number and Raw
    std::size_t limit = 0;  // Text, Png, TextList
    std::size_t items = 0;  // TextList
    bool always = false;    // in every answer
    std::string_view present;
    std::string_view meaning;
};

struct FlagBit {
    std::uint32_t bit = 0;
    std::string_view name;
    std::string_view meaning;
};

// The request's fields; a request may hold any of them in any order.
inline constexpr std::array request_fields{
    Field{static_cast<std::uint16_t>(RequestTag::Flags), "flags", Value::Number, sizeof(QueryRequest::flags), 0, 0,
          false, "optional; 0 when absent", "what the browser asks to be sent: the request flag bits below"},
    Field{static_cast<std::uint16_t>(RequestTag::IconHash), "icon_hash", Value::Number, sizeof(std::uint64_t), 0, 0,
          false, "optional", "the hash of the icon the browser already holds (answer tag 10 of an earlier answer)"},
    Field{static_cast<std::uint16_t>(RequestTag::Challenge), "challenge", Value::Raw, sizeof(Challenge), 0, 0, false,
          "optional",
          "32 random bytes the server is to sign; a browser that verifies the server sends new ones each time"},
};

inline constexpr std::array request_flags{
    FlagBit{request_icon, "icon", "send the icon (tag 11) unless `icon_hash` names the one the server has"},
    FlagBit{request_player_names, "player_names", "send the names of the players online (tag 12)"},
    FlagBit{request_avatar_urls, "avatar_urls", "with `player_names`: send their avatar addresses too (tag 18)"},
};

// The answer's fields, in the order the server writes them.
inline constexpr std::array answer_fields{
    Field{static_cast<std::uint16_t>(AnswerTag::ProtocolVersion), "protocol_version", Value::Number,
          sizeof(QueryResponse::protocol_version), 0, 0, true, "always",
          "the game protocol version the server speaks (the u16 of every game message header)"},
    Field{static_cast<std::uint16_t>(AnswerTag::ServerVersion), "server_version", Value::Text, 0, server_version_limit,
          0, true, "always", "the server program's version"},
    Field{static_cast<std::uint16_t>(AnswerTag::Name), "name", Value::Text, 0, name_limit, 0, true, "always",
          "the server's configured name, control characters dropped and trimmed; never empty"},
    Field{static_cast<std::uint16_t>(AnswerTag::Description), "description", Value::Text, 0, description_limit, 0, true,
          "always (may be empty)", "the configured description; line feeds kept, other control characters dropped"},
    Field{static_cast<std::uint16_t>(AnswerTag::Difficulty), "difficulty", Value::Number, 1, 0, 0, true, "always",
          "the game difficulty, as the Difficulty byte of the game protocol (Value types)"},
    Field{static_cast<std::uint16_t>(AnswerTag::PlayerCount), "player_count", Value::Number,
          sizeof(QueryResponse::player_count), 0, 0, true, "always", "players joined now"},
    Field{static_cast<std::uint16_t>(AnswerTag::MaxPlayers), "max_players", Value::Number,
          sizeof(QueryResponse::max_players), 0, 0, true, "always", "the server's player limit; 0 for none"},
    Field{static_cast<std::uint16_t>(AnswerTag::Uptime), "uptime_secs", Value::Number,
          sizeof(QueryResponse::uptime_secs), 0, 0, true, "always", "seconds since the server started"},
    Field{static_cast<std::uint16_t>(AnswerTag::Flags), "flags", Value::Number, sizeof(QueryResponse::flags), 0, 0,
          true, "always", "what the server says of itself and of this answer: the answer flag bits below"},
    Field{static_cast<std::uint16_t>(AnswerTag::IconHash), "icon_hash", Value::Number, sizeof(std::uint64_t), 0, 0,
          false, "when the server has an icon",
          "the first eight bytes of the icon's SHA-256 digest, read as a little-endian u64"},
    Field{static_cast<std::uint16_t>(AnswerTag::Icon), "icon", Value::Png, 0, icon_limit, 0, false,
          "when the server has an icon, the request set flag `icon` and its `icon_hash` is absent or another",
          "the server's icon, at most 100 by 100 pixels"},
    Field{static_cast<std::uint16_t>(AnswerTag::PlayerNames), "player_names", Value::TextList, 0,
          player_name_bytes_limit, player_names_limit, false,
          "when the request set flag `player_names`, the server shows names (`[query] show_player_names`) and a player "
          "is online",
          "the user names of the players joined, in no set order"},
    Field{static_cast<std::uint16_t>(AnswerTag::PlayerAvatarUrls), "player_avatar_urls", Value::TextList, 0,
          avatar_url_bytes_limit, player_names_limit, false,
          "with `player_names`, when the request also set flag `avatar_urls`",
          "the avatar address of each player, paired with `player_names` by position; empty text for none"},
    Field{static_cast<std::uint16_t>(AnswerTag::Tags), "tags", Value::TextList, 0, tag_bytes_limit, tags_limit, false,
          "when the server has tags configured",
          "the configured tags in lower case, each run of other characters inside a tag one hyphen, none at "
          "either end; a tag left empty, or repeating an earlier one, is left out"},
    Field{static_cast<std::uint16_t>(AnswerTag::ServerKey), "server_key", Value::Raw, sizeof(PublicKey), 0, 0, false,
          "when the server has an identity key (it runs with a configuration file)",
          "the server's Ed25519 public key, its server id; kept in the file `server_identity`, so the same at "
          "every start while that file stays"},
    Field{static_cast<std::uint16_t>(AnswerTag::Signature), "signature", Value::Raw, sizeof(Signature), 0, 0, false,
          "with `server_key`, when the request carried a `challenge`",
          "the server's Ed25519 signature over the server proof message (below)"},
};

inline constexpr std::array answer_flags{
    FlagBit{answer_has_icon, "has_icon", "the server has an icon (its hash is tag 10)"},
    FlagBit{answer_names_withheld, "names_withheld",
            "names were asked for and players are online, but the server does not show them"},
    FlagBit{answer_full, "full", "`max_players` is not 0 and that many players are joined"},
    FlagBit{answer_public, "public", "the server asks to be listed publicly (`[query] public`)"},
    FlagBit{answer_local_accounts, "local_accounts", "the server takes `ConnectLocal` proofs"},
    FlagBit{answer_account_identities, "account_identities",
            "the server holds the backend's attestation key, so `ConnectKernel` proofs can succeed"},
};

}  // namespace vyr::protocol::query::layout
