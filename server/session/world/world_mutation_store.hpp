// The durable log of world changes. Every accepted mutation becomes a record
// with the next sequence number; for each reference and aspect (axis) the
// store knows which record is the latest, so the checks made before a report
// is accepted are one hash lookup however long the log grows.
//
// A plain value, owned by the session and touched only under its lock. It
// never removes or changes a record: a superseded record stays in the log,
// is saved with the rest, and is merely no longer the latest of its key.
//
// The log is kept in chunks of `records_per_chunk` records. A full chunk is
// never touched again, so a save shares it with the worker thread that
// encodes the file instead of copying it: taking the records for a save
// under the runtime lock costs one pointer per full chunk plus a copy of the
// open chunk, at most 1,023 records, however long the log is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <unordered_map>
#include <vector>

#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// The aspect of a reference that `kind` changes. Removal, creation and
// re-enabling share `Existence`: whichever came last is the reference's
// existence state.
protocol::WorldMutationAxis world_mutation_axis(const protocol::WorldMutationKind& kind);

// The records of a store at one moment, in order: every chunk but the last
// is full. The chunks are immutable and may be read from any thread.
struct WorldMutationChunks {
    using Chunk = std::vector<protocol::WorldMutationRecord>;
    std::vector<std::shared_ptr<const Chunk>> chunks;
    std::size_t size = 0;  // records over all chunks
};

// Every record of `chunks`, in order, read in place.
inline auto records_of(const WorldMutationChunks& chunks) {
    return chunks.chunks |
           std::views::transform([](const auto& chunk) -> const WorldMutationChunks::Chunk& { return *chunk; }) |
           std::views::join;
}

class WorldMutationStore {
public:
    // Durable records name their reporter.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    // 1,024 records of about 100 bytes each: a chunk is about 100 KiB, and
    // 100,000 records make 98 chunk pointers.
    static constexpr std::size_t records_per_chunk = 1024;

    // An empty store; its first record takes sequence 1.
    WorldMutationStore() = default;
    // Moved, never copied: a copy would share the open chunk, so a record
    // appended to one store would show in the other's saves.
    WorldMutationStore(const WorldMutationStore&) = delete;
    WorldMutationStore& operator=(const WorldMutationStore&) = delete;
    WorldMutationStore(WorldMutationStore&&) noexcept = default;
    WorldMutationStore& operator=(WorldMutationStore&&) noexcept = default;

    // A store holding exactly `records`, in the given order. Within one
    // reference and axis the record that comes last in the list is the
    // latest, whatever the sequence numbers say; the next sequence is one
    // more than the highest loaded (saturating at 2^64 - 1).
    static WorldMutationStore from_records(std::vector<protocol::WorldMutationRecord> records);

    // Appends the mutation as the next record and makes it the latest of its
    // reference and axis. The reference stays valid until the next `record`.
    const protocol::WorldMutationRecord& record(protocol::WorldMutation mutation, protocol::PlayerId reporter,
                                                std::uint64_t authority_generation, std::uint64_t recorded_at_secs);

    // The latest record for the reference and axis, or null. References
    // compare by full identity: a placed and a server-created reference never
    // match each other.
    const protocol::WorldMutationRecord* latest_for_reference(const protocol::ReferenceIdentity& reference,
                                                              protocol::WorldMutationAxis axis) const;

    // A copy of every record, in the order recorded (or loaded).
    std::vector<protocol::WorldMutationRecord> records() const;
    // The same records shared, for a save: see the top of this file.
    WorldMutationChunks chunks() const;
    // The record at `position` in that order; `position < size()`.
    const protocol::WorldMutationRecord& at(std::size_t position) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The sequence the next record takes.
    std::uint64_t next_sequence() const { return next_sequence_; }

private:
    struct Key {
        protocol::ReferenceIdentity reference;
        protocol::WorldMutationAxis axis;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    using Chunk = WorldMutationChunks::Chunk;

    const protocol::WorldMutationRecord& append(protocol::WorldMutationRecord record);
    void index(std::size_t position);

    // Full chunks, shared with saves in progress; the last one may be open.
    // Only the open chunk is ever appended to, and it is never shared.
    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
    std::unordered_map<Key, std::size_t, KeyHash> latest_;  // key -> position in the log
    std::uint64_t next_sequence_ = 1;
};

}  // namespace vyr::server
