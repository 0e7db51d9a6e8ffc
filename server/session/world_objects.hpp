// Who holds or owns which loose world object, where moved references are
// now, and the references the server itself created.
//
// Held objects and physics ownership end with the holder's connection; the
// tables of moved and created references outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/datagrams.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/world_mutation_store.hpp"

namespace vyr::server {

// What a departing player let go of, each list in table order. A held
// object comes with its latest transform (the grab's position until the
// first move).
struct ReleasedObjects {
    std::vector<protocol::ReferenceIdentity> owned;
    std::vector<protocol::HeldObjectTransform> held;
};

// A game carries one object at a time, two at most; the cap only keeps a
// forged stream of grabs from growing the tables.
inline constexpr std::size_t max_held_objects_per_player = 16;
// Objects a player threw that are still in flight: each is owned until its
// at-rest transform. Beyond this many, a release leaves the object unowned,
// so the cell's simulator moves it.
inline constexpr std::size_t max_owned_objects_per_player = 64;
// Moved references are remembered for the whole session. A game moves a few
// hundred loose objects an hour; at about 300 bytes an entry the cap keeps
// the table under 20 MiB against forged references. A reference moved once
// the table is full stays in the cell its identity names.
inline constexpr std::size_t max_moved_references = 65'536;

class WorldObjectStore {
public:
    void hold(const protocol::ReferenceIdentity& reference, protocol::PlayerId holder);
    // The grab and then the latest transform of a held object.
    void record_held_transform(const protocol::HeldObjectTransform& transform);
    void set_owner(const protocol::ReferenceIdentity& reference, protocol::PlayerId owner);
    void clear_owner(const protocol::ReferenceIdentity& reference) { object_owners_.erase(reference); }
    // Ends a hold: the holder and the latest transform go.
    void release_hold(const protocol::ReferenceIdentity& reference);

    std::optional<protocol::PlayerId> holder_of(const protocol::ReferenceIdentity& reference) const;
    const protocol::HeldObjectTransform* held_transform_of(const protocol::ReferenceIdentity& reference) const;
    std::optional<protocol::PlayerId> owner_of(const protocol::ReferenceIdentity& reference) const;
    // The latest transform of every object the player holds that has one, in
    // table order.
    std::vector<protocol::HeldObjectTransform> held_transforms_of(protocol::PlayerId holder) const;
    bool is_held(const protocol::ReferenceIdentity& reference) const { return held_objects_.contains(reference); }
    // How many objects the player holds, and owns; each walk is bounded by
    // the caps above times the player count.
    std::size_t held_count(protocol::PlayerId holder) const;
    std::size_t owned_count(protocol::PlayerId owner) const;

    // Rebuilt from the saved log at start-up: every server-created
    // reference a record names, and the counter the caller derived from
    // everything saved (see persistence/server_ref_ids.hpp).
    void restore_server_references(const WorldMutationStore& log, protocol::ServerRefId next_server_ref_id);
    const protocol::ReferenceIdentity* server_reference(protocol::ServerRefId id) const;
    std::uint64_t next_server_ref_id() const { return next_server_ref_id_; }
    // The next server reference id, counted as handed out; none once every
    // id has been (the counter stops at its largest value, never wraps).
    std::optional<protocol::ServerRefId> take_server_ref_id();
    // A reference the server just created, under its id; an actor's id is
    // also kept in the actor set, which is not rebuilt at start-up.
    void add_server_reference(const protocol::ReferenceIdentity& reference);
    void add_server_actor(const protocol::ReferenceIdentity& reference);
    bool is_server_actor(protocol::ServerRefId id) const { return server_actor_ids_.contains(id); }

    // ---- Current cells of moved references -----------------------------------
    // The cell a player last moved the reference into; null for a reference
    // nobody has moved, which is still in the cell its identity names.
    const protocol::SyncCellId* moved_cell_of(const protocol::ReferenceIdentity& reference) const;
    // Records the reference's current cell; whether it differs from the one
    // recorded before (a first entry counts as a change). A new reference is
    // not recorded once `max_moved_references` are (false).
    bool move_to_cell(const protocol::ReferenceIdentity& reference, const protocol::SyncCellId& cell);

    // A reference that left the world: its holder, held transform, owner and
    // current cell go. Created-reference entries stay.
    void forget_reference(const protocol::ReferenceIdentity& reference);

    // Ends the player's holds and physics ownership.
    ReleasedObjects forget_player(protocol::PlayerId player);

private:
    std::unordered_map<protocol::ReferenceIdentity, protocol::PlayerId> held_objects_;
    std::unordered_map<protocol::ReferenceIdentity, protocol::HeldObjectTransform> held_object_transforms_;
    std::unordered_map<protocol::ReferenceIdentity, protocol::PlayerId> object_owners_;
    // Written by the moved- and created-reference operations.
    std::unordered_map<protocol::ReferenceIdentity, protocol::SyncCellId> reference_cells_;
    std::unordered_map<protocol::ServerRefId, protocol::ReferenceIdentity> server_references_;
    std::unordered_set<protocol::ServerRefId> server_actor_ids_;
    std::uint64_t next_server_ref_id_ = 1;
    // Set once the largest id is handed out, so it is never handed out twice.
    bool server_ref_ids_spent_ = false;
};

}  // namespace vyr::server
