/*
 * Gives the protocol's value types their text form and reads difficulty and visibility texts back
 * into enums. Each enum has one name table that serves both directions, so a text written by
 * to_string parses back to the same value. The other texts nest: a reference's text ends with its
 * cell's text, which holds the form's.
 */
#include "protocol/identifiers.hpp"

#include <array>

namespace vyr::protocol {
namespace {

// Entries stand in enumerator order, because the enum's value is the index: Hard is 3 and gives
// "hard".
constexpr std::array<std::string_view, 6> difficulty_names{"very_easy", "easy",      "normal",
                                                           "hard",      "very_hard", "survival"};
constexpr std::array<std::string_view, 3> visibility_names{"off", "party", "everyone"};

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

// Takes declared enumerators only, since the index has no range check.
std::string_view to_string(Difficulty d) { return difficulty_names[static_cast<std::size_t>(d)]; }
std::string_view to_string(VisibilityScope s) { return visibility_names[static_cast<std::size_t>(s)]; }

vyr::expected<Difficulty, std::string> difficulty_from_str(std::string_view text) {
    for (std::size_t i = 0; i < difficulty_names.size(); ++i) {
        if (difficulty_names[i] == text) return static_cast<Difficulty>(i);
    }
    return vyr::unexpected(
        fmt::format("unknown difficulty {}, expected one of: {}", debug_quote(text), joined(difficulty_names)));
}

vyr::expected<VisibilityScope, std::string> visibility_scope_from_str(std::string_view text) {
    for (std::size_t i = 0; i < visibility_names.size(); ++i) {
        if (visibility_names[i] == text) return static_cast<VisibilityScope>(i);
    }
    return vyr::unexpected(
        fmt::format("unknown visibility scope {}, expected one of: {}", debug_quote(text), joined(visibility_names)));
}

// Eight uppercase hex digits with leading zeros, so form 0x1a2b of plug-in "a" reads a:00001A2B.
std::string to_string(const SyncFormId& f) { return fmt::format("{}:{:08X}", f.plugin, f.local_form_id); }

std::string to_string(const SyncCellId& c) {
    if (c.is_interior()) return fmt::format("interior:{}", to_string(c.form));
    return fmt::format("exterior:{}:{}:{}", to_string(c.form), c.grid_x, c.grid_y);
}

std::string to_string(const CellId& c) {
    if (c.is_interior()) return fmt::format("interior:{:08X}", c.form.value);
    return fmt::format("exterior:{:08X}:{}:{}", c.form.value, c.grid_x, c.grid_y);
}

// The base is left out, so identities that differ only in their base give the same text.
std::string to_string(const ReferenceIdentity& r) {
    if (r.is_server_created()) return fmt::format("server:{}@{}", r.id.value, to_string(r.cell));
    return fmt::format("static:{}@{}", to_string(r.reference), to_string(r.cell));
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20 where char is
        // signed; they pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace vyr::protocol
