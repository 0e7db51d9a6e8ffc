// Who holds or owns which loose world object, where moved references are
// now, and the references the server itself created.
//
// Held objects and physics ownership end with the holder's connection; the
// tables of moved and created references outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/actor_cell_record.hpp"
#include "session/core/cell_authority_store.hpp"
#include "session/core/moved_reference_record.hpp"
#include "session/core/object_table_ledger.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/shared_records.hpp"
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
// Moved references are remembered for the life of the world, each under the
// player whose report first moved it out of the cell its identity names (a
// reference moved back there needs no entry and frees it). The save keeps
// them, so after a restart an object still lies where it was carried: each
// entry's save record (moved_reference_record.hpp) is kept beside it, about
// 110 bytes with short plug-in names and at most 1,077 with names of 256
// bytes (a reference of 793: a kind byte, its form of 262, its cell of 267
// and its base of 263; the cell of 267; the block of 9 and the mover's id
// of 8), so a full table holds 7 MiB more typical (65,536 x 110 bytes),
// 67 MiB at worst (65,536 x 1,077), and the save as much. A game moves a
// few hundred loose objects an hour out of their cells. An entry is a
// reference identity and a cell, about 270 bytes with short plug-in names
// and at most 1,350 with four names of 256 bytes: 65,536 entries are 17 MiB
// typical, 86 MiB at worst (the cell kept beside the id adds 16 bytes). Each
// entry keeps the cell it was recorded in beside that cell's id
// (cell_authority_store.hpp), so it keeps meaning that cell whatever the id
// names later.
//
// Keys are free and an entry stays until its reference goes home or leaves
// the world, so a few networks could fill the table and leave every honest
// move after them untracked: the table is bounded by `object_table_policy`
// (object_table_ledger.hpp), and an entry given up to make room is then
// read in the cell its identity names, as if it had never moved. The ledger
// adds at most about 760 bytes an entry (share_ledger.hpp), 48 MiB for the
// whole table. A reference moved when no room can be made, or past the
// mover's share, stays in the cell its identity names.
inline constexpr std::size_t max_moved_references = 65'536;
// One player's share: a sixteenth of the table, some ten hours of an honest
// game moving objects into other cells, so a client forging references
// leaves 15/16 of the table to the others. The address block the mover
// proved its identity from holds at most `players_per_address_block` shares
// (16,384), so a client with many keys on one address leaves 3/4.
inline constexpr std::size_t max_moved_references_per_player = max_moved_references / 16;
// Actors created by the cells' simulators are kept for the life of the
// world: a runtime container names its actor by id, and the actor may be
// looted long after it was created, so no entry is safe to forget, and the
// save keeps them (so a restart still knows which cell each belongs to,
// and the cell it walked into). Each is an entry in the created-reference
// table, one in the actor table and its encoded save record, about 300 bytes
// with short plug-in names and at most 1,000 with names of 256 bytes, and
// while it stands outside its creation cell a record of that cell, about
// 100 bytes and at most 330: 65,536 actors are 25 MiB typical, 84 MiB at
// worst. Actors restored from the save count against the address block
// their creator made them from and against that creator, where the save
// knows them (the creator from version 17 of the file on), as before the
// restart.
//
// Keys are free, so a few networks could fill the table, and actors never go
// by themselves: a full table would then refuse every honest creation for
// good. So the table is bounded by `object_table_policy`
// (object_table_ledger.hpp): 16 or more networks each within one share keep
// what they made, and new actors are then refused (`TableFull`). A forgotten actor is no longer the server's:
// its roster and container entries stay, but it is no longer moved or listed
// as one. Actors restored from a save that does not name their maker are
// nobody's to trade within their block.
inline constexpr std::size_t max_created_actors = 65'536;
// One player's share: a sixteenth, 4,096 actors, some forty hours of a game
// spawning a hundred actors an hour, refused beyond it; an address block,
// and each network it sits in, holds at most four shares (16,384): four
// keys behind one address holding their shares keep them, and a fifth there
// is refused where no co-user holds more than a share.
inline constexpr std::size_t max_created_actors_per_player = max_created_actors / 16;
// World objects players placed or dropped are bounded by their records in
// the world-mutation log (world_mutation_store.hpp): each has a creation
// record there, charged to its creator and its networks, and a full log
// makes room from the network holding the most. Its entry in the
// created-reference table, about 240 bytes with short plug-in names and at
// most 750 with names of 256 bytes, goes with its creation record, so there
// are never more than the log holds creation records. The smallest creation
// encodes to 103 bytes (3n + 100 with one-byte names) and costs 2 x 103 +
// 1,504 + 768 = 2,478 B of the log's 512 MiB, so at most 216,655 entries:
// 155 MiB at worst, 50 MiB typical.

// The tables' sizes above, and the shares derived from them the same way;
// a test makes them small so that the tables fill within a run.
struct ObjectTableBounds {
    std::size_t created_actors = max_created_actors;
    std::size_t moved_references = max_moved_references;
    std::size_t created_actors_per_player() const { return created_actors / 16; }
    std::size_t moved_references_per_player() const { return moved_references / 16; }
};

// Why a reference's current cell was or was not recorded.
enum class MovedReference : std::uint8_t {
    Unchanged,        // it was already recorded in that cell
    Moved,            // its current cell is now that cell
    MovedMakingRoom,  // as Moved, in the place of the oldest entry of the network holding the most
    TableFull,        // `max_moved_references` are recorded: not recorded
    ShareFull,        // the mover has `max_moved_references_per_player`: not recorded
    BlockShareFull,   // the mover's address block holds its shares: not recorded
};

// Whether a creation fits its table and the creator's shares of it (the
// block's share counts each network the block sits in).
enum class CreationRoom : std::uint8_t { Room, TableFull, PlayerShareFull, BlockShareFull };
// The enumerator's name, "TableFull" and so on.
std::string_view to_string(CreationRoom room);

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
    // everything saved (see persistence/server_ref_ids.hpp). The actors
    // created before are not known until `restore_server_actors`.
    void restore_server_references(const WorldMutationStore& log, protocol::ServerRefId next_server_ref_id);
    // The saved actors, after `restore_server_references`. `complete`: the
    // save held every actor of its time (a file that predates the actor
    // section does not), so an id below the counter that is not among them
    // is no actor. `blocks` and `makers`: the block each actor was made from
    // and the player that made it, in the same order (shorter, unknown
    // blocks or 0, where the save does not know them): each actor is charged
    // to them as when it was created, an actor of no known maker to no
    // player's share and, within its block, to no key.
    // `local_cells`: the local cell each stood in, in the same order
    // (shorter, or none, where the save does not know it: a file before
    // version 18), kept as recorded before the restart.
    void restore_server_actors(const std::vector<protocol::ReferenceIdentity>& actors, bool complete,
                               const std::vector<AddressBlock>& blocks = {},
                               const std::vector<protocol::PlayerId>& makers = {},
                               const std::vector<std::optional<protocol::CellId>>& local_cells = {});
    // Where the saved actors stood, after `restore_server_actors`; a record
    // naming no known actor is ignored, a later one of the same actor wins.
    void restore_actor_cells(const std::vector<ActorCellRecord>& cells);
    // After the two above and the save's cell names: each actor whose local
    // cell the save does not hold (a file before version 18) is bound to the
    // cell its id names now, recorded beside the id as before the restart,
    // so a made-up cell that takes the id once its grace has passed does
    // not hold the actor. An id the save kept no cell for stays read as it
    // names when next asked.
    void bind_restored_actor_cells(const CellAuthorityStore& cells);
    // Whether every actor created before the restart is known (true in a
    // session that never restarted).
    bool knows_earlier_actors() const { return earlier_actors_known_; }
    // The actors' save records, in slot order.
    SharedRecordChunks actor_records() const { return actor_records_.chunks(); }
    // The cells of the actors standing outside their creation cells, as
    // save records (actor_cell_record.hpp), in slot order: at most one per
    // actor, so bounded by `max_created_actors`.
    SharedRecordChunks actor_cell_records() const { return actor_cell_records_.chunks(); }
    // The saved moved references, at start-up before any report: every one
    // is kept, even past the table's size (a file this server wrote never
    // holds more), each charged to its mover and its mover's block as far
    // as the save knows them (a file before version 17 names no mover: no
    // player's share, and no key within its block). A record of a
    // registered actor, or one naming
    // the cell its identity names, is ignored; a later one of the same
    // reference wins.
    void restore_moved_references(const std::vector<MovedReferenceRecord>& records);
    // The moved references' save records, in slot order: one per entry, so
    // bounded as the table is.
    SharedRecordChunks moved_reference_records() const { return moved_records_.chunks(); }
    // Moves whenever a record the save file holds changes and must be
    // written before anyone hears of it: an actor created or moved to
    // another cell, a reference carried into another cell (or home, or
    // forgotten to make room). A carried object's transforms within one
    // cell change no record, so only its crossings ask for a save, and the
    // front end's batching folds a burst of them into one write.
    std::uint64_t durable_changes() const {
        return actor_records_.changes() + actor_cell_records_.changes() + moved_records_.changes();
    }
    const protocol::ReferenceIdentity* server_reference(protocol::ServerRefId id) const;
    std::uint64_t next_server_ref_id() const { return next_server_ref_id_; }
    // The next server reference id, counted as handed out; none once every
    // id has been (the counter stops at its largest value, never wraps).
    std::optional<protocol::ServerRefId> take_server_ref_id();
    // A world object a player just created, under its id.
    void add_world_reference(const protocol::ReferenceIdentity& reference);
    // A world object whose creation record a full log gave up: its entry
    // goes with it (an actor's stays: the actor table holds it).
    void forget_world_reference(protocol::ServerRefId id);
    // An actor a simulator just created (or named from before a restart),
    // charged to it and its address block; the caller checked
    // `room_for_actor`. `cell` is the cell its identity's id names now, the
    // one it is recorded in (an id naming none leaves it unrecorded).
    void add_server_actor(const protocol::ReferenceIdentity& reference, protocol::PlayerId creator,
                          const AddressBlock& block, const protocol::CellId* cell = nullptr);
    bool is_server_actor(protocol::ServerRefId id) const { return server_actors_.contains(id); }
    // Whether the reference is an actor the server created, named as the
    // server registered it.
    bool is_registered_actor(const protocol::ReferenceIdentity& reference) const;
    // Records the cell a registered actor now stands in, as the roster of
    // that cell lists it (session/world/actor_roster_commands.cpp); true
    // when that changed its cell. The cell the id names in `cells` now is
    // kept with it; an id naming no cell leaves the actor where it was.
    bool move_actor(const CellAuthorityStore& cells, const protocol::ReferenceIdentity& reference,
                    const protocol::SyncCellId& cell);
    // Records that lie in `from` under the id `cell` (actors standing there,
    // references moved there) lie in `to` from now on: the id moved there
    // with the cell's simulator, back with another load order. Returns how
    // many; an actor's save record keeps its new cell.
    std::size_t carry_cell(const protocol::SyncCellId& cell, const protocol::CellId& from, const protocol::CellId& to);
    // Whether the player may create one more actor: the actor table (or
    // room made in it for `block`), the player's share and its block's.
    CreationRoom room_for_actor(protocol::PlayerId creator, const AddressBlock& block) const;
    // Forgets the actor that gives the creator's new one room, if the table
    // or a network of `block` is full and `room_for_actor` says Room, and
    // returns it.
    std::optional<protocol::ReferenceIdentity> make_room_for_actor(protocol::PlayerId creator,
                                                                   const AddressBlock& block);
    std::size_t created_actor_count() const { return server_actors_.size(); }

    // ---- Current cells of moved references -----------------------------------
    // The cell a player last moved the reference into; null for a reference
    // nobody has moved, which is still in the cell its identity names. A
    // registered actor's cell is the one `move_actor` last recorded: no
    // object report moves an actor (`move_to_cell` leaves it where it is).
    const protocol::SyncCellId* moved_cell_of(const protocol::ReferenceIdentity& reference) const;
    // The cell the reference was recorded in with that id: a moved
    // reference's, or a registered actor's (the cell it was created in until
    // a roster takes it elsewhere). Null when it has no recorded cell, or
    // only one read from the save (an actor's, named by its id alone).
    const protocol::CellId* moved_cell_id_of(const protocol::ReferenceIdentity& reference) const;
    // Records the reference's current cell, reported by `mover`, with the
    // cell its id names in `cells` now (an id naming none moves nothing). A
    // reference back in the cell its identity names drops its entry.
    // A new entry is charged to the mover and `block`, its address block.
    MovedReference move_to_cell(const CellAuthorityStore& cells, const protocol::ReferenceIdentity& reference,
                                const protocol::SyncCellId& cell, protocol::PlayerId mover,
                                const AddressBlock& block = {});
    std::size_t moved_reference_count() const { return reference_cells_.size(); }

    // A reference that left the world: its holder, held transform, owner and
    // current cell go. Created-reference entries stay.
    void forget_reference(const protocol::ReferenceIdentity& reference);

    // Ends the player's holds and physics ownership.
    ReleasedObjects forget_player(protocol::PlayerId player);

    // Bounds for what is added from now on; what is held stays.
    void set_bounds(const ObjectTableBounds& bounds);

private:
    using ActorLedger = ShareLedger<protocol::ServerRefId>;
    using MovedLedger = ShareLedger<protocol::ReferenceIdentity>;
    using Counts = std::unordered_map<protocol::PlayerId, std::size_t>;
    static std::size_t count_in(const Counts& counts, protocol::PlayerId player);
    static void count_down(Counts& counts, protocol::PlayerId player);
    void erase_moved(const protocol::ReferenceIdentity& reference);

    struct MovedEntry {
        protocol::SyncCellId cell;
        // What `cell` named when recorded; none when restored from a save
        // (which holds no id's meaning: the id is read as it names now).
        std::optional<protocol::CellId> cell_id;
        // Whose share the entry counts against; none when restored from a
        // save that does not name the mover.
        std::optional<protocol::PlayerId> mover;
        AddressBlock block;       // and whose block's
        std::uint64_t order = 0;  // when it was made, among all entries
        std::size_t slot = 0;     // of its save record
    };
    // Counts the entry against its mover and its block's networks.
    void charge_moved(const protocol::ReferenceIdentity& reference, const MovedEntry& entry);
    static protocol::Bytes moved_record(const protocol::ReferenceIdentity& reference, const MovedEntry& entry);
    // Adds an entry for a reference that has none, with its save record.
    void insert_moved(const protocol::ReferenceIdentity& reference, MovedEntry entry);
    void save_moved(const protocol::ReferenceIdentity& reference, const MovedEntry& entry);
    struct ActorEntry {
        // None: restored from a save that does not name it, charged to nobody.
        std::optional<protocol::PlayerId> creator;
        AddressBlock block;
        std::size_t slot = 0;  // of its save record
        // Where the actor now stands; none while in the cell its identity
        // names. Saved, with the slot of its record while it has one. The
        // cell its id named when recorded (at its creation, or when a roster
        // took it) is kept beside it, as a moved reference's entry keeps it,
        // so a made-up cell given that id later is not where it stands.
        // Its save record keeps it (from version 18 of the file); an actor
        // from an older file takes the cell the save kept for its id, else
        // none (the id is then read as it names now).
        std::optional<protocol::SyncCellId> cell;
        std::optional<std::size_t> cell_slot;
        std::optional<protocol::CellId> cell_id;
    };
    void insert_actor(const protocol::ReferenceIdentity& reference, ActorEntry entry);
    // Writes the actor's save record again (its local cell changed).
    void save_actor(protocol::ServerRefId id, const ActorEntry& entry);
    static protocol::Bytes actor_record(const protocol::ReferenceIdentity& reference, const ActorEntry& entry);
    // Counts the actor against its creator and its block's networks.
    void charge_actor(protocol::ServerRefId id, const ActorEntry& entry);
    // The actors that give a new one of `creator` and `block` room.
    std::expected<std::vector<ActorLedger::Entry>, ObjectTableRefusal> actor_room(protocol::PlayerId creator,
                                                                                  const AddressBlock& block) const;

    std::unordered_map<protocol::ReferenceIdentity, protocol::PlayerId> held_objects_;
    std::unordered_map<protocol::ReferenceIdentity, protocol::HeldObjectTransform> held_object_transforms_;
    std::unordered_map<protocol::ReferenceIdentity, protocol::PlayerId> object_owners_;
    // How many entries of the tables above each player has; a player with
    // none has no entry.
    Counts held_counts_;
    Counts owned_counts_;
    // Written by the moved- and created-reference operations.
    std::unordered_map<protocol::ReferenceIdentity, MovedEntry> reference_cells_;
    std::unordered_map<protocol::ServerRefId, protocol::ReferenceIdentity> server_references_;
    std::unordered_map<protocol::ServerRefId, ActorEntry> server_actors_;
    SharedRecordTable actor_records_;
    SharedRecordTable actor_cell_records_;
    SharedRecordTable moved_records_;
    bool earlier_actors_known_ = true;
    // Every actor, in the order of its id; every moved entry, in the order
    // it was made. Asking for room leaves a ledger as it was, so a const
    // question may ask it.
    mutable ActorLedger actor_ledger_{
        object_table_policy<protocol::ServerRefId>(max_created_actors, max_created_actors_per_player)};
    mutable MovedLedger moved_ledger_{
        object_table_policy<protocol::ReferenceIdentity>(max_moved_references, max_moved_references_per_player)};
    std::uint64_t next_moved_order_ = 0;
    std::uint64_t next_server_ref_id_ = 1;
    // Set once the largest id is handed out, so it is never handed out twice.
    bool server_ref_ids_spent_ = false;
};

}  // namespace vyr::server
