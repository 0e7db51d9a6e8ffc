// Chat: the rules installed from the configuration, the cleaning of a line's
// text, and the per-sender rate limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "protocol/message_enums.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

struct ChatRules {
    bool enabled = true;
    // Hearing distance outdoors in game units; one exterior cell is 4,096.
    float proximity_radius_units = 4096.0f;
    std::uint32_t rate_limit_per_10s = 10;  // 0: no limit
    friend bool operator==(const ChatRules&, const ChatRules&) = default;
};

// The longest cleaned line, in UTF-8 bytes.
inline constexpr std::size_t max_chat_text_bytes = 200;

// Drops control characters (below 32, and 127) but turns TAB into a space,
// trims white space from both ends, and refuses an empty or overlong result
// (`Empty`, `TooLong`). The text is valid UTF-8, as the decoder requires.
std::expected<std::string, protocol::ChatRejectReason> normalize_chat_text(std::string_view text);

// Lines per sender in fixed 10-second windows.
class ChatRateLimiter {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    static constexpr std::uint64_t window_secs = 10;

    // Whether the sender may send a line at `now`; an allowed line counts.
    // A limit of 0 allows everything and records nothing.
    bool allow(protocol::PlayerId sender, std::uint32_t limit, std::uint64_t now);
    void forget(protocol::PlayerId sender) { windows_.erase(sender); }
    void clear() { windows_.clear(); }
    bool holds(protocol::PlayerId sender) const { return windows_.contains(sender); }

private:
    struct Window {
        std::uint64_t window_start = 0;
        std::uint32_t count = 0;
    };
    // One entry per connected sender: dropped with the connection.
    std::unordered_map<protocol::PlayerId, Window> windows_;
};

}  // namespace vyr::server
