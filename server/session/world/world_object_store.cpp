#include "session/world/world_object_store.hpp"

#include <algorithm>
#include <limits>

namespace vyr::server {

namespace {

template <class Map>
std::optional<protocol::PlayerId> player_in(const Map& map, const protocol::ReferenceIdentity& reference) {
    const auto it = map.find(reference);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

template <class Map>
std::vector<protocol::ReferenceIdentity> references_of(const Map& map, protocol::PlayerId player) {
    std::vector<protocol::ReferenceIdentity> out;
    for (const auto& [reference, who] : map) {
        if (who == player) out.push_back(reference);
    }
    return out;
}

}  // namespace

void WorldObjectStore::restore_server_references(const WorldMutationStore& log,
                                                 protocol::ServerRefId next_server_ref_id) {
    server_references_.clear();
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& reference = log.at(i).mutation.reference;
        if (reference.is_server_created()) server_references_.insert_or_assign(reference.id, reference);
    }
    next_server_ref_id_ = next_server_ref_id.value;
    // A restored counter at the largest id means either that the id is free
    // or that saved state already names it; the two are not told apart
    // (see persistence/server_ref_ids.hpp), so it counts as taken. That
    // forgoes at most one id of 2^64.
    server_ref_ids_spent_ = next_server_ref_id_ == std::numeric_limits<std::uint64_t>::max();
    server_actor_ids_.clear();
    created_actor_counts_.clear();
}

std::size_t WorldObjectStore::count_in(const Counts& counts, protocol::PlayerId player) {
    const auto it = counts.find(player);
    return it == counts.end() ? 0 : it->second;
}

void WorldObjectStore::count_down(Counts& counts, protocol::PlayerId player) {
    const auto it = counts.find(player);
    if (it == counts.end()) return;
    if (--it->second == 0) counts.erase(it);
}

std::optional<protocol::ServerRefId> WorldObjectStore::take_server_ref_id() {
    if (server_ref_ids_spent_) return std::nullopt;
    const protocol::ServerRefId id{next_server_ref_id_};
    if (next_server_ref_id_ == std::numeric_limits<std::uint64_t>::max()) {
        server_ref_ids_spent_ = true;
    } else {
        ++next_server_ref_id_;
    }
    return id;
}

void WorldObjectStore::add_server_reference(const protocol::ReferenceIdentity& reference) {
    server_references_.insert_or_assign(reference.id, reference);
}

void WorldObjectStore::add_server_actor(const protocol::ReferenceIdentity& reference, protocol::PlayerId creator) {
    if (server_actor_ids_.insert(reference.id).second) ++created_actor_counts_[creator];
    add_server_reference(reference);
}

bool WorldObjectStore::may_create_actor(protocol::PlayerId creator) const {
    return server_actor_ids_.size() < max_created_actors &&
           count_in(created_actor_counts_, creator) < max_created_actors_per_player;
}

const protocol::ReferenceIdentity* WorldObjectStore::server_reference(protocol::ServerRefId id) const {
    const auto it = server_references_.find(id);
    return it == server_references_.end() ? nullptr : &it->second;
}

void WorldObjectStore::hold(const protocol::ReferenceIdentity& reference, protocol::PlayerId holder) {
    const auto [it, added] = held_objects_.try_emplace(reference, holder);
    if (!added) {
        if (it->second == holder) return;
        count_down(held_counts_, it->second);
        it->second = holder;
    }
    ++held_counts_[holder];
}

void WorldObjectStore::record_held_transform(const protocol::HeldObjectTransform& transform) {
    held_object_transforms_.insert_or_assign(transform.reference, transform);
}

void WorldObjectStore::set_owner(const protocol::ReferenceIdentity& reference, protocol::PlayerId owner) {
    const auto [it, added] = object_owners_.try_emplace(reference, owner);
    if (!added) {
        if (it->second == owner) return;
        count_down(owned_counts_, it->second);
        it->second = owner;
    }
    ++owned_counts_[owner];
}

void WorldObjectStore::clear_owner(const protocol::ReferenceIdentity& reference) {
    const auto it = object_owners_.find(reference);
    if (it == object_owners_.end()) return;
    count_down(owned_counts_, it->second);
    object_owners_.erase(it);
}

void WorldObjectStore::release_hold(const protocol::ReferenceIdentity& reference) {
    if (const auto it = held_objects_.find(reference); it != held_objects_.end()) {
        count_down(held_counts_, it->second);
        held_objects_.erase(it);
    }
    held_object_transforms_.erase(reference);
}

std::optional<protocol::PlayerId> WorldObjectStore::holder_of(const protocol::ReferenceIdentity& reference) const {
    return player_in(held_objects_, reference);
}

const protocol::HeldObjectTransform* WorldObjectStore::held_transform_of(
    const protocol::ReferenceIdentity& reference) const {
    const auto it = held_object_transforms_.find(reference);
    return it == held_object_transforms_.end() ? nullptr : &it->second;
}

std::optional<protocol::PlayerId> WorldObjectStore::owner_of(const protocol::ReferenceIdentity& reference) const {
    return player_in(object_owners_, reference);
}

std::vector<protocol::HeldObjectTransform> WorldObjectStore::held_transforms_of(protocol::PlayerId holder) const {
    std::vector<protocol::HeldObjectTransform> out;
    for (const auto& [reference, who] : held_objects_) {
        if (who != holder) continue;
        if (const protocol::HeldObjectTransform* latest = held_transform_of(reference)) out.push_back(*latest);
    }
    return out;
}

const protocol::SyncCellId* WorldObjectStore::moved_cell_of(const protocol::ReferenceIdentity& reference) const {
    const auto it = reference_cells_.find(reference);
    return it == reference_cells_.end() ? nullptr : &it->second.cell;
}

MovedReference WorldObjectStore::move_to_cell(const protocol::ReferenceIdentity& reference,
                                              const protocol::SyncCellId& cell, protocol::PlayerId mover) {
    const auto it = reference_cells_.find(reference);
    if (it != reference_cells_.end()) {
        if (it->second.cell == cell) return MovedReference::Unchanged;
        if (cell == reference.cell) {
            erase_moved(reference);
        } else {
            it->second.cell = cell;
        }
        return MovedReference::Moved;
    }
    // Without an entry the reference is where its identity says.
    if (cell == reference.cell) return MovedReference::Unchanged;
    if (reference_cells_.size() >= max_moved_references) return MovedReference::TableFull;
    std::size_t& moved = moved_counts_[mover];
    if (moved >= max_moved_references_per_player) return MovedReference::ShareFull;
    ++moved;
    reference_cells_.emplace(reference, MovedEntry{cell, mover});
    return MovedReference::Moved;
}

void WorldObjectStore::erase_moved(const protocol::ReferenceIdentity& reference) {
    const auto it = reference_cells_.find(reference);
    if (it == reference_cells_.end()) return;
    count_down(moved_counts_, it->second.mover);
    reference_cells_.erase(it);
}

void WorldObjectStore::forget_reference(const protocol::ReferenceIdentity& reference) {
    release_hold(reference);
    clear_owner(reference);
    erase_moved(reference);
}

ReleasedObjects WorldObjectStore::forget_player(protocol::PlayerId player) {
    ReleasedObjects released;
    released.owned = references_of(object_owners_, player);
    for (const protocol::ReferenceIdentity& reference : released.owned) clear_owner(reference);
    for (const protocol::ReferenceIdentity& reference : references_of(held_objects_, player)) {
        // Every hold starts with the grab's transform; the fallback only
        // keeps the two tables' disagreement from losing the release.
        if (const protocol::HeldObjectTransform* latest = held_transform_of(reference)) {
            released.held.push_back(*latest);
        } else {
            released.held.push_back(protocol::HeldObjectTransform{player, reference});
        }
        release_hold(reference);
    }
    return released;
}

}  // namespace vyr::server
