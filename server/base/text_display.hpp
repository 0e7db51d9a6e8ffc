// Helpers that make untrusted or foreign bytes safe to show in messages and
// log lines.
#pragma once

#include <string>
#include <string_view>

namespace vyr::server {

bool is_valid_utf8(std::string_view bytes);

// `text` with A to Z lower-cased and every other byte kept: how names that
// compare without regard to ASCII case are folded.
std::string ascii_lower(std::string_view text);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD; how paths are
// shown in messages.
std::string lossy_utf8(std::string_view bytes);

namespace text_detail {
// One UTF-8 character at the start of non-empty `bytes`: its length and code
// point, or for an invalid sequence the length of its maximal well-formed
// prefix (at least 1) and `valid` false.
struct Utf8Step {
    std::size_t length;
    char32_t code_point;
    bool valid;
};
Utf8Step utf8_step(std::string_view bytes);
void append_control_escape(std::string& out, char32_t code_point);
}  // namespace text_detail

// Appends `text` to `out` (a std::string or an fmt buffer) with every control
// character (C0, DEL and C1) escaped as \n, \r, \t or \u{..}, so that a value
// can never start a new log line or drive the terminal. Invalid UTF-8
// becomes U+FFFD.
template <class Out>
void append_escaped(Out& out, std::string_view text) {
    while (!text.empty()) {
        const auto step = text_detail::utf8_step(text);
        const char32_t cp = step.code_point;
        if (!step.valid) {
            constexpr std::string_view replacement = "\xEF\xBF\xBD";
            out.append(replacement.data(), replacement.data() + replacement.size());
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            std::string escape;
            text_detail::append_control_escape(escape, cp);
            out.append(escape.data(), escape.data() + escape.size());
        } else {
            out.append(text.data(), text.data() + step.length);
        }
        text.remove_prefix(step.length);
    }
}

std::string escape_control(std::string_view text);

}  // namespace vyr::server
