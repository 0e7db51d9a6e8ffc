/*
 * Tracks world references in hash tables: who holds or owns each object, a held object's latest
 * transform, the cell a reference was moved to, and the references the server created, by id. A
 * hold spans two tables, written separately by `hold` and `record_held_transform` and cleared
 * together by `release_hold`. A new id comes from `take_server_ref_id`, and the reference built
 * with it is registered by a separate call. No lock is taken and the two per-player caps are not
 * applied here, so both are left to the caller.
 */
#include "session/world_objects.hpp"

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

// Scans the whole table and returns copies, so the caller can erase from that same table while
// walking the result.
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
        // Several records may name the same id; the one latest in the log replaces the earlier
        // ones.
        if (reference.is_server_created()) server_references_.insert_or_assign(reference.id, reference);
    }
    next_server_ref_id_ = next_server_ref_id.value;
    // A restored counter at the largest id means either that the id is free
    // or that saved state already names it; the two are not told apart
    // (see persistence/server_ref_ids.hpp), so it counts as taken. That
    // forgoes at most one id of 2^64.
    server_ref_ids_spent_ = next_server_ref_id_ == std::numeric_limits<std::uint64_t>::max();
    server_actor_ids_.clear();
}

// The counter holds the id to give next: at 1 it returns 1 and moves to 2. At 2^64 - 1 it returns
// that id once and sets the flag instead of wrapping to 0, so the following call returns nothing.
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

void WorldObjectStore::add_server_actor(const protocol::ReferenceIdentity& reference) {
    server_actor_ids_.insert(reference.id);
    add_server_reference(reference);
}

// The pointer leads into the table, so it must not be kept across `restore_server_references`,
// which clears it.
const protocol::ReferenceIdentity* WorldObjectStore::server_reference(protocol::ServerRefId id) const {
    const auto it = server_references_.find(id);
    return it == server_references_.end() ? nullptr : &it->second;
}

// A second grab replaces the earlier holder without any signal, so a caller that must refuse it
// has to ask `holder_of` or `is_held` first.
void WorldObjectStore::hold(const protocol::ReferenceIdentity& reference, protocol::PlayerId holder) {
    held_objects_.insert_or_assign(reference, holder);
}

// Stores the transform without checking for a hold; one recorded after the release would stay
// until the next release or `forget_reference`.
void WorldObjectStore::record_held_transform(const protocol::HeldObjectTransform& transform) {
    held_object_transforms_.insert_or_assign(transform.reference, transform);
}

void WorldObjectStore::set_owner(const protocol::ReferenceIdentity& reference, protocol::PlayerId owner) {
    object_owners_.insert_or_assign(reference, owner);
}

// Ownership is a separate table and is left as it was.
void WorldObjectStore::release_hold(const protocol::ReferenceIdentity& reference) {
    held_objects_.erase(reference);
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
        // A hold with no recorded transform is skipped, so this list can be shorter than
        // `held_count`.
        if (const protocol::HeldObjectTransform* latest = held_transform_of(reference)) out.push_back(*latest);
    }
    return out;
}

std::size_t WorldObjectStore::held_count(protocol::PlayerId holder) const {
    return static_cast<std::size_t>(
        std::count_if(held_objects_.begin(), held_objects_.end(), [&](const auto& e) { return e.second == holder; }));
}

std::size_t WorldObjectStore::owned_count(protocol::PlayerId owner) const {
    return static_cast<std::size_t>(
        std::count_if(object_owners_.begin(), object_owners_.end(), [&](const auto& e) { return e.second == owner; }));
}

const protocol::SyncCellId* WorldObjectStore::moved_cell_of(const protocol::ReferenceIdentity& reference) const {
    const auto it = reference_cells_.find(reference);
    return it == reference_cells_.end() ? nullptr : &it->second;
}

bool WorldObjectStore::move_to_cell(const protocol::ReferenceIdentity& reference, const protocol::SyncCellId& cell) {
    const auto it = reference_cells_.find(reference);
    if (it == reference_cells_.end()) {
        // The cap is tested only for new references. With 65,536 entries a new one is refused,
        // while one already in the table can still change cell.
        if (reference_cells_.size() >= max_moved_references) return false;
        reference_cells_.emplace(reference, cell);
        return true;
    }
    // False also means the cell is unchanged, so the result alone does not show whether the
    // reference is recorded.
    if (it->second == cell) return false;
    it->second = cell;
    return true;
}

// Erasing an absent key does nothing, so this works for a reference found in some of the tables or
// none.
void WorldObjectStore::forget_reference(const protocol::ReferenceIdentity& reference) {
    held_objects_.erase(reference);
    held_object_transforms_.erase(reference);
    object_owners_.erase(reference);
    reference_cells_.erase(reference);
}

ReleasedObjects WorldObjectStore::forget_player(protocol::PlayerId player) {
    ReleasedObjects released;
    released.owned = references_of(object_owners_, player);
    for (const protocol::ReferenceIdentity& reference : released.owned) object_owners_.erase(reference);
    for (const protocol::ReferenceIdentity& reference : references_of(held_objects_, player)) {
        // Every hold starts with the grab's transform; the fallback only
        // keeps the two tables' disagreement from losing the release.
        if (const protocol::HeldObjectTransform* latest = held_transform_of(reference)) {
            released.held.push_back(*latest);
        } else {
            released.held.push_back(protocol::HeldObjectTransform{player, reference});
        }
        // Erases the entry `latest` points to, so the transform has to be copied into the result
        // first.
        release_hold(reference);
    }
    return released;
}

}  // namespace vyr::server
