// Helpers shared by the protocol tests: golden bytes written as hex text, a
// few small values to build messages from, and the round trip and refusal
// checks of the value codecs.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/primitives.hpp"

namespace vyr::protocol::testing {

// "56 59 52 52" -> {0x56, 0x59, 0x52, 0x52}. Whitespace and '|' (used to mark
// field boundaries in golden strings) are ignored; "'abc'" inserts ASCII.
inline Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == '|') {
            ++i;
        } else if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(text[k]));
            i = end + 1;
        } else {
            out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

inline std::string zeros(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "00 ";
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes `write` puts on the wire for `value`.
template <class T, class Write>
Bytes encode(const T& value, Write write) {
    Bytes out;
    write(out, value);
    return out;
}

// Reads one value from the whole of `bytes` (see `decode_value`).
template <class Read>
auto decode(const Bytes& bytes, Read read, bool legacy = false) {
    return decode_value(bytes, read, legacy);
}

// The error text of a whole-message decode such as
// `decode_quest_record`, or "" when it succeeds.
template <class Decode>
std::string error_text(Decode decode_message, ByteSpan bytes) {
    const auto result = decode_message(bytes);
    return result ? std::string() : fmt::format("{}", result.error());
}

// The error text of `decode(bytes, read, legacy)`, or "" when it succeeds.
template <class Read>
std::string decode_error(const Bytes& bytes, Read read, bool legacy = false) {
    const auto result = decode(bytes, read, legacy);
    return result ? std::string() : fmt::format("{}", result.error());
}

// Decodes what was written and writes it again: the bytes must not change,
// which compares every float bit for bit.
template <class T, class Write, class Read>
void expect_round_trip(const T& value, Write write, Read read) {
    const Bytes bytes = encode(value, write);
    const auto back = decode(bytes, read);
    ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
    EXPECT_EQ(encode(*back, write), bytes);
}

inline SyncFormId form(std::uint32_t id, std::string plugin = "A.esm") { return {std::move(plugin), id}; }
inline SyncCellId interior(std::uint32_t id = 0x10) { return SyncCellId::interior(form(id)); }
inline ReferenceIdentity placed(std::uint32_t id = 0x20) {
    return ReferenceIdentity::static_placed(form(id), interior());
}

// The wire bytes of `form(id)`, `interior(id)` and `placed(id)` above, with
// the plug-in name "A.esm".
inline std::string form_hex(std::uint8_t id) { return "05 00 'A.esm' " + fmt::format("{:02X}", id) + " 00 00 00"; }
inline std::string interior_hex(std::uint8_t id = 0x10) { return "01 " + form_hex(id); }
inline std::string placed_hex(std::uint8_t id = 0x20) { return "01 " + form_hex(id) + " " + interior_hex() + " 00"; }

}  // namespace vyr::protocol::testing
