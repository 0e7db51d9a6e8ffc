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
#include "session/core/player_retention.hpp"
#include "session/world/world_mutation_store.hpp"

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
// Moved references are remembered for the whole session, each under the
// player whose report first moved it out of the cell its identity names (a
// reference moved back there needs no entry and frees it). A game moves a
// few hundred loose objects an hour out of their cells. An entry is a
// reference identity and a cell, about 270 bytes with short plug-in names
// and at most 1,350 with four names of 256 bytes: 65,536 entries are 17 MiB
// typical, 86 MiB at worst. A reference moved once the table, or the
// mover's share of it, is full stays in the cell its identity names.
inline constexpr std::size_t max_moved_references = 65'536;
// One player's share: a sixteenth of the table, some ten hours of an honest
// game moving objects into other cells, so a client forging references
// leaves 15/16 of the table to the others.
inline constexpr std::size_t max_moved_references_per_player = max_moved_references / 16;
// Actors created by the cells' simulators are kept for the life of the
// process: a runtime container names its actor by id, and the actor may be
// looted long after it was created, so no entry is safe to forget. Each is
// an entry in the created-reference table and one in the actor-id set,
// about 240 bytes with short plug-in names and at most 750 with names of
// 256 bytes: 65,536 actors are 15 MiB typical, 47 MiB at worst.
inline constexpr std::size_t max_created_actors = 65'536;
// One player's share: a sixteenth, 4,096 actors, some forty hours of a game
// spawning a hundred actors an hour, refused beyond it.
inline constexpr std::size_t max_created_actors_per_player = max_created_actors / 16;

// Why a reference's current cell was or was not recorded.
enum class MovedReference : std::uint8_t {
    Unchanged,  // it was already recorded in that cell
    Moved,      // its current cell is now that cell
    TableFull,  // `max_moved_references` are recorded: not recorded
    ShareFull,  // the mover has `max_moved_references_per_player`: not recorded
};

class WorldObjectStore {
public:
    // Held objects are released; the objects themselves stay.
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    void hold(const protocol::ReferenceIdentity& reference, protocol::PlayerId holder);
    // The grab and then the latest transform of a held object.
    void record_held_transform(const protocol::HeldObjectTransform& transform);
    void set_owner(const protocol::ReferenceIdentity& reference, protocol::PlayerId owner);
    void clear_owner(const protocol::ReferenceIdentity& reference);
    // Ends a hold: the holder and the latest transform go.
    void release_hold(const protocol::ReferenceIdentity& reference);

    std::optional<protocol::PlayerId> holder_of(const protocol::ReferenceIdentity& reference) const;
    const protocol::HeldObjectTransform* held_transform_of(const protocol::ReferenceIdentity& reference) const;
    std::optional<protocol::PlayerId> owner_of(const protocol::ReferenceIdentity& reference) const;
    // The latest transform of every object the player holds that has one, in
    // table order.
    std::vector<protocol::HeldObjectTransform> held_transforms_of(protocol::PlayerId holder) const;
    bool is_held(const protocol::ReferenceIdentity& reference) const { return held_objects_.contains(reference); }
    // How many objects the player holds, and owns.
    std::size_t held_count(protocol::PlayerId holder) const { return count_in(held_counts_, holder); }
    std::size_t owned_count(protocol::PlayerId owner) const { return count_in(owned_counts_, owner); }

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
    void add_server_actor(const protocol::ReferenceIdentity& reference, protocol::PlayerId creator);
    bool is_server_actor(protocol::ServerRefId id) const { return server_actor_ids_.contains(id); }
    // Whether the player may create one more actor: the actor set and the
    // player's share of it have room.
    bool may_create_actor(protocol::PlayerId creator) const;
    std::size_t created_actor_count() const { return server_actor_ids_.size(); }

    // ---- Current cells of moved references -----------------------------------
    // The cell a player last moved the reference into; null for a reference
    // nobody has moved, which is still in the cell its identity names.
    const protocol::SyncCellId* moved_cell_of(const protocol::ReferenceIdentity& reference) const;
    // Records the reference's current cell, reported by `mover`. A
    // reference back in the cell its identity names drops its entry.
    MovedReference move_to_cell(const protocol::ReferenceIdentity& reference, const protocol::SyncCellId& cell,
                                protocol::PlayerId mover);
    std::size_t moved_reference_count() const { return reference_cells_.size(); }

    // A reference that left the world: its holder, held transform, owner and
    // current cell go. Created-reference entries stay.
    void forget_reference(const protocol::ReferenceIdentity& reference);

    // Ends the player's holds and physics ownership.
    ReleasedObjects forget_player(protocol::PlayerId player);

private:
    using Counts = std::unordered_map<protocol::PlayerId, std::size_t>;
    static std::size_t count_in(const Counts& counts, protocol::PlayerId player);
    static void count_down(Counts& counts, protocol::PlayerId player);
    void erase_moved(const protocol::ReferenceIdentity& reference);

    struct MovedEntry {
        protocol::SyncCellId cell;
        protocol::PlayerId mover;  // whose share the entry counts against
    };

    std::unordered_map<protocol::ReferenceIdentity, protocol::PlayerId> held_objects_;
    std::unordered_map<protocol::ReferenceIdentity, protocol::HeldObjectTransform> held_object_transforms_;
    std::unordered_map<protocol::ReferenceIdentity, protocol::PlayerId> object_owners_;
    // How many entries of the tables above and of `reference_cells_` each
    // player has; a player with none has no entry.
    Counts held_counts_;
    Counts owned_counts_;
    Counts moved_counts_;
    // Written by the moved- and created-reference operations.
    std::unordered_map<protocol::ReferenceIdentity, MovedEntry> reference_cells_;
    std::unordered_map<protocol::ServerRefId, protocol::ReferenceIdentity> server_references_;
    std::unordered_set<protocol::ServerRefId> server_actor_ids_;
    Counts created_actor_counts_;
    std::uint64_t next_server_ref_id_ = 1;
    // Set once the largest id is handed out, so it is never handed out twice.
    bool server_ref_ids_spent_ = false;
};

}  // namespace vyr::server
