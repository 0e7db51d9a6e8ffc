// The durable log of world changes. Every accepted mutation becomes a record
// with the next sequence number; for each reference and aspect (axis) the
// store knows which record is the latest, so the checks made before a report
// is accepted are one hash lookup however long the log grows.
//
// A plain value, owned by the session and touched only under its lock. It
// never removes or changes a record: a superseded record stays in the log,
// is saved with the rest, and is merely no longer the latest of its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server {

// The aspect of a reference that `kind` changes. Removal, creation and
// re-enabling share `Existence`: whichever came last is the reference's
// existence state.
protocol::WorldMutationAxis world_mutation_axis(const protocol::WorldMutationKind& kind);

class WorldMutationStore {
public:
    // An empty store; its first record takes sequence 1.
    WorldMutationStore() = default;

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

    // Every record, in the order recorded (or loaded).
    std::span<const protocol::WorldMutationRecord> records() const { return records_; }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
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

    void index(std::size_t position);

    std::vector<protocol::WorldMutationRecord> records_;
    std::unordered_map<Key, std::size_t, KeyHash> latest_;  // key -> position in records_
    std::uint64_t next_sequence_ = 1;
};

}  // namespace vyr::server
