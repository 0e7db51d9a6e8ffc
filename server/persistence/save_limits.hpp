// What a reader of the save file and of the legacy snapshot accepts, and the
// refusal of an encoder asked to write more.
//
// Both readers refuse a record frame whose body is longer than
// `record_body_limit` bytes, and every list inside a record carries a 16-bit
// count. An encoder that wrote past either limit would produce a file the
// server refuses at its next start (a frame too long) or reads back shorter
// than it was (a count clamped to 65,535), so the encoders check each record
// and return a `SaveEncodeError` instead. The operations that grow state use
// the same checks to refuse the growth before it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "protocol/container_values.hpp"
#include "protocol/error_format.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"
#include "session/core/save_record_limits.hpp"

namespace vyr::server {

// `record_body_limit` and `container_snapshot_limit` live with the session
// (session/core/save_record_limits.hpp), which refuses growth past them.

// The most elements a 16-bit list count can name.
inline constexpr std::size_t list_element_limit = protocol::max_list_elements;

enum class SaveSection : std::uint8_t {
    WorldMutations,
    Containers,
    ContainerOperations,
    Environments,
    Quests,
    Globals,
    IdentitySessions,
    CreatedActors,
    PlayerBlocks,
    ContainerPayers,
    NewIdentities,
    ActorCells,
    WorldReferenceAnswers,
    ActorReferenceAnswers,
    CommittedContainerOperations,
    VisitorRecords,
    MovedReferences,
    CellNames,
};

// An encoder met a record the reader would refuse or read back cut short.
struct SaveEncodeError {
    enum class Kind : std::uint8_t {
        RecordTooLarge,  // `size` bytes of body, more than `limit`
        ListTooLong,     // a list of `size` elements, more than `limit`
    };
    Kind kind = Kind::RecordTooLarge;
    SaveSection section = SaveSection::WorldMutations;
    std::size_t index = 0;  // the record's position in its section
    std::size_t size = 0;
    std::size_t limit = 0;
    friend bool operator==(const SaveEncodeError&, const SaveEncodeError&) = default;
};

using SaveCheck = std::expected<void, SaveEncodeError>;

// Whether the record, as the encoders would write it, reads back whole. The
// error names section `section` and position 0; the encoders fill in the
// position.
SaveCheck check_save_record(const protocol::WorldMutationRecord& record);
// Checks the snapshot against the smaller of its two frames
// (`container_snapshot_limit`), so a snapshot that passes can also be saved
// inside a container operation record.
SaveCheck check_save_record(const protocol::ContainerSnapshot& snapshot);

// The element counts that a 16-bit list count would clamp.
SaveCheck check_list_lengths(const protocol::WorldMutation& mutation);
SaveCheck check_list_lengths(const protocol::ContainerSnapshot& snapshot);

// Appends a record frame to `out`: a 32-bit body length, then the body that
// `write` appends. Refuses a body longer than `record_body_limit`, leaving
// `out` as it was.
template <class Write>
SaveCheck write_frame(protocol::Bytes& out, SaveSection section, std::size_t index, Write&& write) {
    const std::size_t start = out.size();
    protocol::write_u32(out, 0);
    write(out);
    const std::size_t body = out.size() - start - 4;
    if (body > record_body_limit) {
        out.resize(start);
        return std::unexpected(
            SaveEncodeError{SaveEncodeError::Kind::RecordTooLarge, section, index, body, record_body_limit});
    }
    for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(body >> (8 * i));
    return {};
}

// A file section: the 64-bit count, then one frame per item of `items`, a
// range of `count` items. `check` refuses an item holding a list that the
// 16-bit counts inside its body would clamp; a refusal names the section and
// the item's position.
template <class Items, class Check, class Write>
SaveCheck write_section(protocol::Bytes& out, SaveSection section, std::size_t count, const Items& items, Check&& check,
                        Write&& write) {
    protocol::write_u64(out, count);
    std::size_t i = 0;
    for (const auto& item : items) {
        if (auto r = check(item); !r) {
            SaveEncodeError e = r.error();
            e.section = section;
            e.index = i;
            return std::unexpected(e);
        }
        auto r = write_frame(out, section, i, [&](protocol::Bytes& body) { write(body, item); });
        if (!r) return r;
        ++i;
    }
    return {};
}

// The world-mutation section both files share; `records` is any range of
// `count` records.
template <class Records>
SaveCheck write_world_mutation_section(protocol::Bytes& out, std::size_t count, const Records& records) {
    return write_section(
        out, SaveSection::WorldMutations, count, records,
        [](const protocol::WorldMutationRecord& r) { return check_list_lengths(r.mutation); },
        [](protocol::Bytes& body, const protocol::WorldMutationRecord& r) {
            protocol::write_world_mutation_record(body, r);
        });
}

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::SaveEncodeError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::SaveEncodeError& e, format_context& ctx) const;
};
