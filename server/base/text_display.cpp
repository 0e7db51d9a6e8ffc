/*
 * Decodes UTF-8 one step at a time and builds the checking, repairing and escaping of text on that
 * step. utf8_step reports how many bytes it covered and whether they were valid. Callers advance
 * by that length, which is at least 1 even for bad input, so their loops always end.
 * escape_control leaves its loop to the append_escaped template, which calls back into
 * append_control_escape here.
 */
#include "base/text_display.hpp"

#include <fmt/format.h>

namespace vyr::server {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The test is on plain byte values, so it ignores the locale and leaves the bytes of
        // multi-byte UTF-8 characters alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

namespace text_detail {

Utf8Step utf8_step(std::string_view bytes) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return {1, b0, true};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. They reach the last
    // branch, as do stray continuation bytes and anything above 0xF4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return {1, 0, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= bytes.size()) return {i, 0, false};
        const auto b = static_cast<unsigned char>(bytes[i]);
        const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        // The length i leaves out the offending byte, so the caller looks at it again as a
        // possible start. For E2 82 41 the step fails with length 2, and 41 is then read as "A".
        if (b < min || b > max) return {i, 0, false};
        // Each continuation byte adds six bits: C3 A9 gives 3 shifted left by six, plus 0x29,
        // which is 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {need + 1, cp, true};
}

void append_control_escape(std::string& out, char32_t code_point) {
    switch (code_point) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(code_point));
    }
}

}  // namespace text_detail

using text_detail::utf8_step;

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto d = utf8_step(bytes);
        if (!d.valid) return false;
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of the replacement, and
    // the string then reallocates.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto d = utf8_step(bytes);
        if (d.valid) {
            out.append(bytes.substr(0, d.length));
        } else {
            out.append(replacement);
        }
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

}  // namespace vyr::server
