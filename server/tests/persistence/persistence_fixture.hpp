// Small values and byte helpers shared by the persistence tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server::testing {

using protocol::Bytes;

// "56 59" -> {0x56, 0x59}; blanks and '|' (field boundaries) are ignored,
// 'text' inserts ASCII.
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

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes u64le(std::uint64_t v) {
    Bytes out;
    protocol::write_u64(out, v);
    return out;
}

// A frame: the body's 32-bit length, then the body.
inline Bytes frame(const Bytes& body) {
    Bytes out;
    protocol::write_u32(out, static_cast<std::uint32_t>(body.size()));
    protocol::write_raw(out, body);
    return out;
}

inline protocol::SyncFormId form(std::uint32_t id) { return {"A.esm", id}; }
inline protocol::SyncCellId interior() { return protocol::SyncCellId::interior(form(0x10)); }
inline protocol::ReferenceIdentity placed(std::uint32_t id = 0x20) {
    return protocol::ReferenceIdentity::static_placed(form(id), interior());
}
inline protocol::ReferenceIdentity created(std::uint64_t id) {
    return protocol::ReferenceIdentity::server_created(protocol::ServerRefId{id}, interior(), form(0x30));
}

inline protocol::WorldMutation mutation(protocol::ReferenceIdentity reference, protocol::WorldMutationKind kind) {
    return {interior(), std::move(reference), std::move(kind)};
}

inline protocol::WorldMutationRecord record(std::uint64_t sequence, protocol::WorldMutation m) {
    return {sequence, std::move(m), protocol::PlayerId{3}, 9, 0x1122};
}

// A door of reference `id` opened, as record `sequence`.
inline protocol::WorldMutationRecord open_record(std::uint64_t sequence, std::uint32_t id = 0x20) {
    return record(sequence, mutation(placed(id), protocol::WorldMutationKind::OpenStateChanged{true}));
}

}  // namespace vyr::server::testing
