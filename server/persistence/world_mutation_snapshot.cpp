/*
 * Turns the world-mutation log into snapshot bytes and back, and renders the decoder's errors as
 * text. Both public encoders end in one template that writes header, records and next sequence;
 * the decoder reads them in that same order, so a change to one side needs its match in the other.
 * Decoding stops at the first failure and builds a store only once the whole input is accounted
 * for.
 */
#include "persistence/world_mutation_snapshot.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "persistence/save_reader.hpp"
#include "protocol/records.hpp"

namespace vyr::server {

namespace {

using Kind = WorldMutationSnapshotError::Kind;

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::MessageTooShort: return "MessageTooShort";
    case Kind::BadMagic: return "BadMagic";
    case Kind::UnsupportedVersion: return "UnsupportedVersion";
    case Kind::RecordTooLarge: return "RecordTooLarge";
    case Kind::RecordDecode: return "RecordDecode";
    case Kind::TrailingBytes: return "TrailingBytes";
    }
    // Reached only by a value outside the enumerators. With no default case above, compilers can
    // warn when a new kind is left out.
    return "Unknown";
}

}  // namespace

static std::string to_string(const WorldMutationSnapshotError& e) {
    switch (e.kind) {
    case Kind::MessageTooShort: return "world mutation snapshot is too short";
    case Kind::BadMagic: return fmt::format("bad world mutation snapshot magic [{}]", fmt::join(e.magic, ", "));
    case Kind::UnsupportedVersion: return fmt::format("unsupported world mutation snapshot version {}", e.value);
    case Kind::RecordTooLarge: return fmt::format("world mutation snapshot record is too large ({} bytes)", e.value);
    case Kind::RecordDecode: return fmt::format("failed to decode world mutation snapshot record: {}", e.cause);
    case Kind::TrailingBytes: return fmt::format("world mutation snapshot has {} trailing bytes", e.value);
    }
    return "unknown world mutation snapshot error";
}

// Shows the error as a kind with its payload, for instance UnsupportedVersion(7). A new kind that
// carries a cause or magic needs its own case, or the default prints only `value`.
static std::string debug_string(const WorldMutationSnapshotError& e) {
    switch (e.kind) {
    case Kind::MessageTooShort: return std::string(kind_name(e.kind));
    case Kind::BadMagic: return fmt::format("BadMagic([{}])", fmt::join(e.magic, ", "));
    case Kind::RecordDecode: return fmt::format("RecordDecode({:?})", e.cause);
    default: return fmt::format("{}({})", kind_name(e.kind), e.value);
    }
}

namespace {

// `records` is any range of `count` records.
template <class Records>
std::expected<protocol::Bytes, SaveEncodeError> encode_snapshot(std::size_t count, const Records& records,
                                                                std::uint64_t next_sequence) {
    // The usual size of a record frame; larger records grow the buffer.
    constexpr std::size_t usual_record_bytes = 128;
    protocol::Bytes out;
    // Only a capacity hint: 10 records reserve 1296 bytes, and a low estimate costs a
    // reallocation, not correctness.
    out.reserve(usual_record_bytes * count + 16);
    // g++ 12 at -O2 warns that this insert into the still empty vector moves
    // its old elements "between 1 and 18446744073709551615 bytes" past the
    // 4-byte block it allocates: after reserve() it loses track of size() being
    // 0, so the move of the (no) elements behind the insertion point looks
    // unbounded. Nothing is moved; the sanitizer build runs this path clean.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    protocol::write_raw(out, world_mutation_snapshot_magic);
#pragma GCC diagnostic pop
    protocol::write_u16(out, world_mutation_snapshot_version);
    // `count` has to equal the number of records the range yields, because the format puts it
    // ahead of the frames. A refused record drops the partly filled buffer.
    if (auto r = write_world_mutation_section(out, count, records); !r) return std::unexpected(r.error());
    protocol::write_u64(out, next_sequence);
    return out;
}

}  // namespace

std::expected<protocol::Bytes, SaveEncodeError> encode_world_mutation_snapshot(
    std::span<const protocol::WorldMutationRecord> records) {
    std::uint64_t next = 1;
    for (const protocol::WorldMutationRecord& record : records) {
        // Order does not matter: sequences 4, 9, 7 give 10, and an empty span keeps 1. The largest
        // 64-bit value is passed over because adding one would wrap to 0.
        if (record.sequence != std::numeric_limits<std::uint64_t>::max()) next = std::max(next, record.sequence + 1);
    }
    return encode_snapshot(records.size(), records, next);
}

std::expected<protocol::Bytes, SaveEncodeError> encode_world_mutation_snapshot(const WorldMutationChunks& chunks) {
    // The store's own next sequence is written instead of one derived from the records, as it may
    // lie further ahead than the highest one kept.
    return encode_snapshot(chunks.size, records_of(chunks), chunks.next_sequence);
}

std::expected<WorldMutationStore, WorldMutationSnapshotError> decode_world_mutation_snapshot(protocol::ByteSpan bytes) {
    SaveReader<WorldMutationSnapshotError> in(bytes);
    const auto version = in.read_header(world_mutation_snapshot_magic, 1, world_mutation_snapshot_version);
    if (!version) return std::unexpected(version.error());
    // Every version holds the current record layout.
    auto records =
        in.read_records<protocol::WorldMutationRecord>(protocol::decode_world_mutation_record, Kind::RecordDecode);
    if (!records) return std::unexpected(records.error());
    // Stays 0 for versions 1 and 2, so the skip below asks for nothing and the records alone
    // decide the next sequence.
    std::uint64_t next_sequence = 0;
    if (*version >= 3) {
        const auto next = in.read_u64();
        if (!next) return std::unexpected(next.error());
        next_sequence = *next;
    }
    // Checked after the version-dependent number: a version 2 file with 8 extra bytes is refused
    // with value 8, not read as having a next sequence.
    if (in.remaining() != 0) return std::unexpected(WorldMutationSnapshotError{Kind::TrailingBytes, in.remaining()});
    WorldMutationStore store = WorldMutationStore::from_records(std::move(*records));
    // With records up to 9 and a saved number of 15, the next record takes 15, so numbers 10 to 14
    // are not handed out again after a restart.
    store.skip_sequences_below(next_sequence);
    return store;
}

}  // namespace vyr::server

auto fmt::formatter<vyr::server::WorldMutationSnapshotError>::format(const vyr::server::WorldMutationSnapshotError& e,
                                                                     format_context& ctx) const
    -> format_context::iterator {
    return fmt::format_to(ctx.out(), "{}", debug() ? vyr::server::debug_string(e) : vyr::server::to_string(e));
}
