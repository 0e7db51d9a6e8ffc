// The legacy world-mutation snapshot, "VYRW": the world-mutation log alone,
// written when the configuration names a snapshot file and no save file.
//
//   offset 0   "VYRW"
//   offset 4   version, u16: 3 when written, 1 to 3 when read
//   offset 6   record count, u64
//   offset 14  per record: body length u32, then the record in the current
//              layout (`encode_world_mutation_record`)
//   then       from version 3, the sequence the next record takes, u64
//
// Versions 1 and 2 read alike; nothing follows their last record, and the
// next sequence is one past the highest record's. An empty log is 22 bytes
// in version 3 (14 in the older versions).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "persistence/save_limits.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/error_format.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"
#include "session/world/world_mutation_store.hpp"

namespace vyr::server {

inline constexpr protocol::Magic world_mutation_snapshot_magic{'V', 'Y', 'R', 'W'};
inline constexpr std::uint16_t world_mutation_snapshot_version = 3;

struct WorldMutationSnapshotError {
    enum class Kind : std::uint8_t {
        MessageTooShort,
        BadMagic,
        UnsupportedVersion,
        RecordTooLarge,
        RecordDecode,
        TrailingBytes,
    };
    Kind kind = Kind::MessageTooShort;
    std::uint64_t value = 0;  // version, body length or trailing byte count
    protocol::Magic magic{};
    protocol::ProtocolDecodeError cause{};  // RecordDecode only
    friend bool operator==(const WorldMutationSnapshotError&, const WorldMutationSnapshotError&) = default;
};

// The version 3 snapshot of `records`, in order, with the next sequence one
// past the highest of them. Refuses a record the reader would refuse or read
// back cut short (see save_limits.hpp).
std::expected<protocol::Bytes, SaveEncodeError> encode_world_mutation_snapshot(
    std::span<const protocol::WorldMutationRecord> records);
// The snapshot of a store, read in place from its shared chunks, with the
// store's next sequence.
std::expected<protocol::Bytes, SaveEncodeError> encode_world_mutation_snapshot(const WorldMutationChunks& chunks);

// The store holding the file's records in file order (see
// `WorldMutationStore::from_records`). All or nothing.
std::expected<WorldMutationStore, WorldMutationSnapshotError> decode_world_mutation_snapshot(protocol::ByteSpan bytes);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::WorldMutationSnapshotError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::WorldMutationSnapshotError& e, format_context& ctx) const;
};
