#include "session/world/world_mutation_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

namespace vyr::server {

namespace {

using protocol::WorldMutationAxis;
namespace kind = protocol::world_mutation_kind;

struct AxisOf {
    WorldMutationAxis operator()(const kind::ReferenceRemoved&) const { return WorldMutationAxis::Existence; }
    WorldMutationAxis operator()(const kind::ReferenceCreated&) const { return WorldMutationAxis::Existence; }
    WorldMutationAxis operator()(const kind::ReferenceEnabled&) const { return WorldMutationAxis::Existence; }
    WorldMutationAxis operator()(const kind::OpenStateChanged&) const { return WorldMutationAxis::OpenState; }
    WorldMutationAxis operator()(const kind::LockStateChanged&) const { return WorldMutationAxis::LockState; }
    WorldMutationAxis operator()(const kind::HarvestStateChanged&) const { return WorldMutationAxis::HarvestState; }
    WorldMutationAxis operator()(const kind::ReferenceMoved&) const { return WorldMutationAxis::Transform; }
    WorldMutationAxis operator()(const kind::SplineConnected&) const { return WorldMutationAxis::SplineConnection; }
    WorldMutationAxis operator()(const kind::WorkshopMembershipChanged&) const {
        return WorldMutationAxis::WorkshopMembership;
    }
    WorldMutationAxis operator()(const kind::DestructionChanged&) const { return WorldMutationAxis::Destruction; }
    WorldMutationAxis operator()(const kind::ActorKilled&) const { return WorldMutationAxis::ActorLife; }
    WorldMutationAxis operator()(const kind::TrapArmedChanged&) const { return WorldMutationAxis::TrapArmed; }
};

// One past `sequence`, except that the largest sequence stays itself rather
// than wrapping to 0.
std::uint64_t after(std::uint64_t sequence) {
    return sequence == std::numeric_limits<std::uint64_t>::max() ? sequence : sequence + 1;
}

}  // namespace

WorldMutationAxis world_mutation_axis(const protocol::WorldMutationKind& kind) {
    return std::visit(AxisOf{}, kind.value);
}

std::size_t WorldMutationStore::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t h = std::hash<protocol::ReferenceIdentity>{}(key.reference);
    protocol::hash_combine(h, static_cast<std::size_t>(key.axis));
    return h;
}

WorldMutationStore WorldMutationStore::from_records(std::vector<protocol::WorldMutationRecord> records) {
    WorldMutationStore store;
    store.latest_.reserve(records.size());
    for (auto& loaded : records) {
        store.next_sequence_ = std::max(store.next_sequence_, after(loaded.sequence));
        store.append(std::move(loaded));
    }
    return store;
}

const protocol::WorldMutationRecord& WorldMutationStore::record(protocol::WorldMutation mutation,
                                                                protocol::PlayerId reporter,
                                                                std::uint64_t authority_generation,
                                                                std::uint64_t recorded_at_secs) {
    const std::uint64_t sequence = next_sequence_;
    next_sequence_ = after(next_sequence_);
    return append({sequence, std::move(mutation), reporter, authority_generation, recorded_at_secs});
}

const protocol::WorldMutationRecord& WorldMutationStore::append(protocol::WorldMutationRecord record) {
    if (chunks_.empty() || chunks_.back()->size() == records_per_chunk) {
        // Reserved whole, so appending never moves the records a caller
        // holds a reference to.
        chunks_.push_back(std::make_shared<Chunk>());
        chunks_.back()->reserve(records_per_chunk);
    }
    chunks_.back()->push_back(std::move(record));
    index(size_++);
    return chunks_.back()->back();
}

const protocol::WorldMutationRecord* WorldMutationStore::latest_for_reference(
    const protocol::ReferenceIdentity& reference, WorldMutationAxis axis) const {
    const auto it = latest_.find(Key{reference, axis});
    return it == latest_.end() ? nullptr : &at(it->second);
}

const protocol::WorldMutationRecord& WorldMutationStore::at(std::size_t position) const {
    return (*chunks_[position / records_per_chunk])[position % records_per_chunk];
}

std::vector<protocol::WorldMutationRecord> WorldMutationStore::records() const {
    std::vector<protocol::WorldMutationRecord> all;
    all.reserve(size_);
    for (const auto& chunk : chunks_) all.insert(all.end(), chunk->begin(), chunk->end());
    return all;
}

WorldMutationChunks WorldMutationStore::chunks() const {
    WorldMutationChunks out;
    out.size = size_;
    out.chunks.reserve(chunks_.size());
    for (const auto& chunk : chunks_) {
        // The open chunk will still grow, so the save gets a copy of it.
        if (chunk->size() == records_per_chunk) {
            out.chunks.push_back(chunk);
        } else {
            out.chunks.push_back(std::make_shared<const Chunk>(*chunk));
        }
    }
    return out;
}

void WorldMutationStore::index(std::size_t position) {
    const protocol::WorldMutation& mutation = at(position).mutation;
    latest_.insert_or_assign(Key{mutation.reference, world_mutation_axis(mutation.kind)}, position);
}

}  // namespace vyr::server
