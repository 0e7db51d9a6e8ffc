#include "session/social/chat_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "session/core/session_clock.hpp"

namespace vyr::server {

namespace {

// The byte length of the code point starting at `at`, or 1 for a stray byte
// (which the decoder never lets through).
std::size_t code_point_at(std::string_view text, std::size_t at, UChar32& c) {
    std::int32_t i = static_cast<std::int32_t>(at);
    const auto length = static_cast<std::int32_t>(text.size());
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
    return static_cast<std::size_t>(i) - at;
}

}  // namespace

std::expected<std::string, protocol::ChatRejectReason> normalize_chat_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    // Byte offsets into `kept` of the first and past the last character that
    // is not white space.
    std::size_t first = std::string::npos;
    std::size_t last_end = 0;
    for (std::size_t at = 0; at < text.size();) {
        UChar32 c = 0;
        const std::size_t length = code_point_at(text, at, c);
        const std::string_view bytes = text.substr(at, length);
        at += length;
        if (c == '\t') {
            kept.push_back(' ');
            continue;
        }
        if ((c >= 0 && c < 32) || c == 127) continue;
        const std::size_t start = kept.size();
        kept.append(bytes);
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        if (first == std::string::npos) first = start;
        last_end = kept.size();
    }
    if (first == std::string::npos) return std::unexpected(protocol::ChatRejectReason::Empty);
    std::string cleaned = kept.substr(first, last_end - first);
    if (cleaned.size() > max_chat_text_bytes) return std::unexpected(protocol::ChatRejectReason::TooLong);
    return cleaned;
}

bool ChatRateLimiter::allow(protocol::PlayerId sender, std::uint32_t limit, std::uint64_t now) {
    if (limit == 0) return true;
    Window& window = windows_.try_emplace(sender, Window{now, 0}).first->second;
    if (secs_since(now, window.window_start) >= window_secs) window = Window{now, 0};
    if (window.count >= limit) return false;
    ++window.count;
    return true;
}

}  // namespace vyr::server
