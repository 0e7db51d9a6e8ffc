// Helpers shared by the message, event, response and record tests: golden
// bytes written as hex text, and a few small values to build messages from.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vyr/protocol/primitives.hpp"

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

inline SyncFormId form(std::uint32_t id, std::string plugin = "A.esm") { return {std::move(plugin), id}; }
inline SyncCellId interior(std::uint32_t id = 0x10) { return SyncCellId::interior(form(id)); }
inline ReferenceIdentity placed(std::uint32_t id = 0x20) { return ReferenceIdentity::static_placed(form(id), interior()); }

// The wire bytes of `form(id)`, `interior(id)` and `placed(id)` above, with
// the plug-in name "A.esm".
inline std::string form_hex(std::uint8_t id) { return "05 00 'A.esm' " + fmt::format("{:02X}", id) + " 00 00 00"; }
inline std::string interior_hex(std::uint8_t id = 0x10) { return "01 " + form_hex(id); }
inline std::string placed_hex(std::uint8_t id = 0x20) { return "01 " + form_hex(id) + " " + interior_hex() + " 00"; }

}  // namespace vyr::protocol::testing
