/*
 * Tracks loose world objects in hash maps keyed by reference identity (holds, their latest
 * transforms, owners, moved cells), and the server's own references and actors in maps keyed by
 * id. Hold and owner changes adjust per-player counters in the same step. A moved entry or an
 * actor also has an encoded record in a slot table and a charge in a share ledger, so adding or
 * dropping one touches all three. Start-up restores references first, because that step empties
 * the actor tables, then actors, then their cells and the moved references. A new moved entry
 * makes its own room; for actors the caller does so before `add_server_actor`.
 */
#include "session/world/world_object_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "session/core/created_actor_record.hpp"

namespace vyr::server {

using protocol::PlayerId;

namespace {

// Shared by the hold and owner tables, which both map a reference to a player. Returns a copy, so
// the answer stays valid after the entry is erased.
template <class Map>
std::optional<protocol::PlayerId> player_in(const Map& map, const protocol::ReferenceIdentity& reference) {
    const auto it = map.find(reference);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// Scans the whole table, as nothing indexes it by player. The keys are copied out so that
// `forget_player` can erase from the same map while it walks the result.
template <class Map>
std::vector<protocol::ReferenceIdentity> references_of(const Map& map, protocol::PlayerId player) {
    std::vector<protocol::ReferenceIdentity> out;
    for (const auto& [reference, who] : map) {
        if (who == player) out.push_back(reference);
    }
    return out;
}

}  // namespace

std::string_view to_string(CreationRoom room) {
    switch (room) {
    case CreationRoom::Room: return "Room";
    case CreationRoom::TableFull: return "TableFull";
    case CreationRoom::PlayerShareFull: return "PlayerShareFull";
    case CreationRoom::BlockShareFull: return "BlockShareFull";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

// Has to run before the other restore steps: it empties the actor map, its records and its ledger,
// so actors restored earlier would be lost. The moved references are left alone.
void WorldObjectStore::restore_server_references(const WorldMutationStore& log,
                                                 protocol::ServerRefId next_server_ref_id) {
    server_references_.clear();
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& reference = log.at(i).mutation.reference;
        // Several records may name one id; the identity in the last of them wins. References the
        // server did not create are skipped.
        if (reference.is_server_created()) server_references_.insert_or_assign(reference.id, reference);
    }
    next_server_ref_id_ = next_server_ref_id.value;
    // A restored counter at the largest id means either that the id is free
    // or that saved state already names it; the two are not told apart
    // (see persistence/server_ref_ids.hpp), so it counts as taken. That
    // forgoes at most one id of 2^64.
    server_ref_ids_spent_ = next_server_ref_id_ == std::numeric_limits<std::uint64_t>::max();
    // Start-up restores a new session, before any report: no actor has a
    // recorded cell yet.
    server_actors_.clear();
    // Actor entries hold slot numbers into these two tables, so entries, tables and ledger are
    // emptied together; a slot kept from before would point at another actor's record or at none.
    actor_records_ = SharedRecordTable{};
    actor_cell_records_ = SharedRecordTable{};
    actor_ledger_.clear();
    // The log names only the actors some record was made for.
    earlier_actors_known_ = false;
}

void WorldObjectStore::restore_server_actors(const std::vector<protocol::ReferenceIdentity>& actors, bool complete,
                                             const std::vector<AddressBlock>& blocks,
                                             const std::vector<protocol::PlayerId>& makers,
                                             const std::vector<std::optional<protocol::CellId>>& local_cells) {
    // Every saved actor is kept, even past the table's size (a file this
    // server wrote never holds more): the table's bound then only refuses
    // new actors, or makes room from the network holding the most. The
    // file's own size bounds what it can hold.
    for (std::size_t i = 0; i < actors.size(); ++i) {
        const protocol::ReferenceIdentity& actor = actors[i];
        // The first of two saved actors with one id wins. Inserting the second would add another
        // save record and charge the ledger twice for a single actor.
        if (!actor.is_server_created() || server_actors_.contains(actor.id)) continue;
        ActorEntry entry;
        // The lists run parallel to `actors` but may be shorter. With three actors, one block and
        // no makers, actor 0 gets its block, actors 1 and 2 a default one, and none of them has a
        // creator.
        entry.block = i < blocks.size() ? blocks[i] : AddressBlock{};
        // A maker of 0 is read as unknown, the counterpart of `actor_record`, which writes
        // `PlayerId{}` for an actor without a creator.
        if (i < makers.size() && makers[i].value != 0) entry.creator = makers[i];
        if (i < local_cells.size()) entry.cell_id = local_cells[i];
        // `insert_actor` sets the slot in its own copy, so `entry` here still says 0. That does no
        // harm to the next call, which reads only the block and the creator.
        insert_actor(actor, entry);
        charge_actor(actor.id, entry);
    }
    earlier_actors_known_ = complete;
}

void WorldObjectStore::restore_actor_cells(const std::vector<ActorCellRecord>& records) {
    // The actor's record kept the local cell it stands in (from version 18
    // of the file); an older file's restored cell is its id alone until
    // `bind_restored_actor_cells` records the cell the save kept for that
    // id. The actor's next move keeps the cell it moves to.
    for (const ActorCellRecord& record : records) {
        const protocol::ReferenceIdentity* actor = server_reference(record.actor);
        // An actor in the cell its identity names has no cell record: `entry.cell` stays none
        // there, the same form `move_actor` keeps.
        if (actor == nullptr || !is_registered_actor(*actor) || record.cell == actor->cell) continue;
        ActorEntry& entry = server_actors_.at(record.actor);
        entry.cell = record.cell;
        actor_cell_records_.put(entry.cell_slot, std::make_shared<const protocol::Bytes>(
                                                     encode_actor_cell_record(record.actor, record.cell)));
    }
}

void WorldObjectStore::restore_moved_references(const std::vector<MovedReferenceRecord>& records) {
    for (const MovedReferenceRecord& record : records) {
        // This test finds only actors already restored, so the moved references have to come after
        // `restore_server_actors`.
        if (is_registered_actor(record.reference)) continue;
        // Dropping an earlier entry first returns its slot and its charge, so a repeated reference
        // is counted once. It comes before the check for the home cell, so a later record naming
        // that cell also removes the earlier entry.
        erase_moved(record.reference);
        if (record.cell == record.reference.cell) continue;
        const std::optional<protocol::PlayerId> mover =
            record.mover.value == 0 ? std::nullopt : std::optional<protocol::PlayerId>(record.mover);
        // The entries are numbered in the order of the saved records, so the first record becomes
        // the oldest entry: with the counter at 0, three kept records get orders 0, 1 and 2.
        MovedEntry entry{record.cell, std::nullopt, mover, record.block, next_moved_order_++};
        // Charged before the insert, which moves `entry` away; read afterwards, its fields would
        // no longer be reliable.
        charge_moved(record.reference, entry);
        insert_moved(record.reference, std::move(entry));
    }
}

namespace {

// Turns a player into the ledger's share key; none charges no player. Adding and removing both go
// through it, so an entry is taken off the same share it was put on.
std::optional<std::uint64_t> charged_to(const std::optional<protocol::PlayerId>& player) {
    return player ? std::optional(player->value) : std::nullopt;
}

}  // namespace

// Each entry costs one. `erase_moved` takes the charge off with the same block, order and mover,
// so these three must not change while the entry lives; a further move rewrites only its cell and
// cell id.
void WorldObjectStore::charge_moved(const protocol::ReferenceIdentity& reference, const MovedEntry& entry) {
    moved_ledger_.add(entry.block, entry.order, reference, {1}, charged_to(entry.mover));
}

// The entry's `cell_id` is not written, so a change to it alone needs no new record. A missing
// mover is written as `PlayerId{}`, which the restore reads back as none.
protocol::Bytes WorldObjectStore::moved_record(const protocol::ReferenceIdentity& reference, const MovedEntry& entry) {
    return encode_moved_reference_record(reference, entry.cell, {entry.block, entry.mover.value_or(PlayerId{})});
}

// The reference must have no entry yet: overwriting one would lose its slot number and leave its
// old record in the save for good. The charge is the caller's part.
void WorldObjectStore::insert_moved(const protocol::ReferenceIdentity& reference, MovedEntry entry) {
    entry.slot = moved_records_.add(std::make_shared<const protocol::Bytes>(moved_record(reference, entry)));
    reference_cells_.insert_or_assign(reference, std::move(entry));
}

// Rewrites the record in the entry's own slot, so there stays one record per entry however often
// the object moves.
void WorldObjectStore::save_moved(const protocol::ReferenceIdentity& reference, const MovedEntry& entry) {
    moved_records_.set(entry.slot, std::make_shared<const protocol::Bytes>(moved_record(reference, entry)));
}

void WorldObjectStore::bind_restored_actor_cells(const CellAuthorityStore& cells) {
    // The save's local cells mean other cells under a changed load order,
    // which the server cannot tell: an actor is then bound to a cell its
    // players no longer enter, and its roster cannot list it until it is
    // created anew.
    for (auto& [id, entry] : server_actors_) {
        // A cell read from the save or recorded since is kept; only actors without one are bound.
        if (entry.cell_id) continue;
        // The id to look up is the cell the actor walked to, or else the one its identity names.
        const protocol::SyncCellId& name = entry.cell ? *entry.cell : server_references_.at(id).cell;
        if (const protocol::CellId* cell = cells.cell_of(name)) {
            entry.cell_id = *cell;
            // The record is encoded from the entry, so the new cell id has to be set before this
            // call.
            save_actor(id, entry);
        }
    }
}

// Holds the identity, block, creator and local cell id. The cell an actor has walked to is not in
// it: that has a record of its own in `actor_cell_records_`.
protocol::Bytes WorldObjectStore::actor_record(const protocol::ReferenceIdentity& reference, const ActorEntry& entry) {
    return encode_created_actor_record(reference, {entry.block, entry.creator.value_or(PlayerId{})}, entry.cell_id);
}

// Fills both maps, so every actor's id is also found in `server_references_`. The `at(id)` lookups
// elsewhere rely on this and would throw without it.
void WorldObjectStore::insert_actor(const protocol::ReferenceIdentity& reference, ActorEntry entry) {
    entry.slot = actor_records_.add(std::make_shared<const protocol::Bytes>(actor_record(reference, entry)));
    server_actors_.insert_or_assign(reference.id, entry);
    server_references_.insert_or_assign(reference.id, reference);
}

void WorldObjectStore::save_actor(protocol::ServerRefId id, const ActorEntry& entry) {
    actor_records_.set(entry.slot,
                       std::make_shared<const protocol::Bytes>(actor_record(server_references_.at(id), entry)));
}

std::size_t WorldObjectStore::carry_cell(const protocol::SyncCellId& cell, const protocol::CellId& from,
                                         const protocol::CellId& to) {
    std::size_t carried = 0;
    for (auto& [id, entry] : server_actors_) {
        const protocol::SyncCellId& named = entry.cell ? *entry.cell : server_references_.at(id).cell;
        // Both the id and the local cell must match: an actor recorded under the same id in
        // another local cell stays there. An entry with no local cell never equals `from`, so it
        // is passed over as well.
        if (entry.cell_id != from || named != cell) continue;
        entry.cell_id = to;
        save_actor(id, entry);
        ++carried;
    }
    // A moved reference's record holds its id alone: only what it means
    // here changes.
    for (auto& [reference, entry] : reference_cells_) {
        if (entry.cell_id != from || entry.cell != cell) continue;
        entry.cell_id = to;
        ++carried;
    }
    return carried;
}

// A player without an entry has a count of zero, which is how `count_down` leaves it.
std::size_t WorldObjectStore::count_in(const Counts& counts, protocol::PlayerId player) {
    const auto it = counts.find(player);
    return it == counts.end() ? 0 : it->second;
}

void WorldObjectStore::count_down(Counts& counts, protocol::PlayerId player) {
    const auto it = counts.find(player);
    if (it == counts.end()) return;
    // Erasing at zero keeps the map to players who still have something: 2 becomes 1 and stays, 1
    // becomes 0 and goes.
    if (--it->second == 0) counts.erase(it);
}

// With the counter at 2^64 - 2, one call returns that id and steps to 2^64 - 1; the next returns
// 2^64 - 1, sets the flag and leaves the counter there; from then on the result is none. Without
// the flag the largest id would be returned again and again.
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

void WorldObjectStore::add_world_reference(const protocol::ReferenceIdentity& reference) {
    server_references_.insert_or_assign(reference.id, reference);
}

void WorldObjectStore::forget_world_reference(protocol::ServerRefId id) {
    // An actor's identity has to stay, because `save_actor`, `carry_cell` and others fetch it with
    // `at(id)`.
    if (!is_server_actor(id)) server_references_.erase(id);
}

void WorldObjectStore::add_server_actor(const protocol::ReferenceIdentity& reference, protocol::PlayerId creator,
                                        const AddressBlock& block, const protocol::CellId* cell) {
    // An actor already known keeps its first creator and block, and is not charged a second time.
    if (server_actors_.contains(reference.id)) return;
    const std::optional<protocol::CellId> cell_id =
        cell == nullptr ? std::nullopt : std::optional<protocol::CellId>(*cell);
    // The 0 is a placeholder for the record's slot, which `insert_actor` fills in its own copy.
    const ActorEntry entry{creator, block, 0, std::nullopt, std::nullopt, cell_id};
    insert_actor(reference, entry);
    charge_actor(reference.id, entry);
}

// The id's value serves as the order, and ids are handed out rising, so a lower id counts as
// older. `make_room_for_actor` removes the charge with the same block, order and creator.
void WorldObjectStore::charge_actor(protocol::ServerRefId id, const ActorEntry& entry) {
    actor_ledger_.add(entry.block, id.value, id, {1}, charged_to(entry.creator));
}

// Only asks: the result lists the actors that would have to go, empty when the new one fits
// already, or says which limit refuses it.
auto WorldObjectStore::actor_room(protocol::PlayerId creator, const AddressBlock& block) const
    -> std::expected<std::vector<ActorLedger::Entry>, ObjectTableRefusal> {
    return object_table_room(actor_ledger_, {block, creator.value, {1}});
}

// Returns none both when the creation is refused and when nobody had to go, so the caller tells
// the two apart with `room_for_actor`. The ledger is asked afresh here, so the victims fit its
// present state.
std::optional<protocol::ReferenceIdentity> WorldObjectStore::make_room_for_actor(protocol::PlayerId creator,
                                                                                 const AddressBlock& block) {
    const auto room = actor_room(creator, block);
    if (!room) return std::nullopt;
    std::optional<protocol::ReferenceIdentity> forgotten;
    for (const ActorLedger::Entry& victim : *room) {
        const auto it = server_actors_.find(victim.key);
        if (it == server_actors_.end()) continue;
        ActorEntry& entry = it->second;
        // Copied before the identity is erased below. The slots and the charge are likewise read
        // through `entry` before its map node goes.
        forgotten = server_references_.at(victim.key);
        actor_cell_records_.clear(entry.cell_slot);
        actor_records_.remove(entry.slot);
        actor_ledger_.remove(entry.block, victim.order, {1}, charged_to(entry.creator));
        server_actors_.erase(it);
        server_references_.erase(victim.key);
    }
    return forgotten;
}

// Asks the same question as `make_room_for_actor` but drops the list of victims, so `Room` also
// covers a table where an older actor must go first.
CreationRoom WorldObjectStore::room_for_actor(protocol::PlayerId creator, const AddressBlock& block) const {
    const auto room = actor_room(creator, block);
    if (room) return CreationRoom::Room;
    switch (room.error()) {
    case ObjectTableRefusal::Table: return CreationRoom::TableFull;
    case ObjectTableRefusal::Player: return CreationRoom::PlayerShareFull;
    case ObjectTableRefusal::Network: return CreationRoom::BlockShareFull;
    }
    return CreationRoom::TableFull;
}

// The pointer refers into the map. It survives the insertion of other ids but not the erasure of
// this one, so it should not be kept across a call that may forget references.
const protocol::ReferenceIdentity* WorldObjectStore::server_reference(protocol::ServerRefId id) const {
    const auto it = server_references_.find(id);
    return it == server_references_.end() ? nullptr : &it->second;
}

// Taking over a held object moves the count along: if A holds two and B none, B grabbing one
// leaves each with one. The stored transform is not touched, so the former holder's stays until
// `record_held_transform` replaces it.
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

// Works as `hold` does, on its own map and counts. Neither ends the other, so a caller turning a
// hold into ownership must also call `release_hold`.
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
    // The count is lowered first, since the owner's id is read from the entry about to be erased.
    count_down(owned_counts_, it->second);
    object_owners_.erase(it);
}

void WorldObjectStore::release_hold(const protocol::ReferenceIdentity& reference) {
    if (const auto it = held_objects_.find(reference); it != held_objects_.end()) {
        count_down(held_counts_, it->second);
        held_objects_.erase(it);
    }
    // Outside the condition, so a transform recorded without a hold is cleared too.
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

// Goes by the hold table, so a transform whose object nobody holds is not listed, nor is a hold
// that has no transform yet.
std::vector<protocol::HeldObjectTransform> WorldObjectStore::held_transforms_of(protocol::PlayerId holder) const {
    std::vector<protocol::HeldObjectTransform> out;
    for (const auto& [reference, who] : held_objects_) {
        if (who != holder) continue;
        if (const protocol::HeldObjectTransform* latest = held_transform_of(reference)) out.push_back(*latest);
    }
    return out;
}

bool WorldObjectStore::is_registered_actor(const protocol::ReferenceIdentity& reference) const {
    if (!reference.is_server_created() || !server_actors_.contains(reference.id)) return false;
    const protocol::ReferenceIdentity* registered = server_reference(reference.id);
    // The whole identity must match, not just the id: a reference that carries an actor's id but
    // names another cell is not that actor. After a true result, `server_actors_.at(reference.id)`
    // cannot throw.
    return registered != nullptr && *registered == reference;
}

bool WorldObjectStore::move_actor(const CellAuthorityStore& cells, const protocol::ReferenceIdentity& reference,
                                  const protocol::SyncCellId& cell) {
    if (!is_registered_actor(reference)) return false;
    ActorEntry& actor = server_actors_.at(reference.id);
    // Home is stored as none. For an actor whose identity names cell X, a move to Y gives Y, and a
    // move back to X gives none.
    const std::optional<protocol::SyncCellId> moved =
        cell == reference.cell ? std::nullopt : std::optional<protocol::SyncCellId>(cell);
    const protocol::CellId* named = cells.cell_of(cell);
    // Looked up before anything is written, so an unknown cell leaves both the entry and its
    // records as they were.
    if (named == nullptr) return false;
    if (actor.cell == moved && actor.cell_id == *named) return false;
    // The two parts are saved in different records: the local cell in the actor's own, the named
    // cell in its cell record. Both flags are taken before the assignments below, which would make
    // them false.
    const bool saved_cell_changed = actor.cell != moved;
    const bool local_cell_changed = actor.cell_id != *named;
    actor.cell = moved;
    actor.cell_id = *named;
    if (local_cell_changed) save_actor(reference.id, actor);
    // Saved as it changes: a restart puts the actor where it stood.
    if (!saved_cell_changed) return true;
    if (moved) {
        actor_cell_records_.put(actor.cell_slot,
                                std::make_shared<const protocol::Bytes>(encode_actor_cell_record(reference.id, cell)));
    } else {
        // Back home the actor needs no cell record, so a restart reads its place from its
        // identity.
        actor_cell_records_.clear(actor.cell_slot);
    }
    return true;
}

const protocol::CellId* WorldObjectStore::moved_cell_id_of(const protocol::ReferenceIdentity& reference) const {
    if (reference.is_server_created()) {
        if (const auto actor = server_actors_.find(reference.id);
            actor != server_actors_.end() && is_registered_actor(reference)) {
            // For a registered actor the search ends here even when no cell is recorded;
            // `reference_cells_` is never asked about it.
            return actor->second.cell_id ? &*actor->second.cell_id : nullptr;
        }
    }
    const auto it = reference_cells_.find(reference);
    return it == reference_cells_.end() || !it->second.cell_id ? nullptr : &*it->second.cell_id;
}

const protocol::SyncCellId* WorldObjectStore::moved_cell_of(const protocol::ReferenceIdentity& reference) const {
    if (reference.is_server_created()) {
        if (const auto actor = server_actors_.find(reference.id);
            actor != server_actors_.end() && is_registered_actor(reference)) {
            // Null here means the actor stands in the cell its identity names.
            return actor->second.cell ? &*actor->second.cell : nullptr;
        }
    }
    const auto it = reference_cells_.find(reference);
    return it == reference_cells_.end() ? nullptr : &it->second.cell;
}

MovedReference WorldObjectStore::move_to_cell(const CellAuthorityStore& cells,
                                              const protocol::ReferenceIdentity& reference,
                                              const protocol::SyncCellId& cell, protocol::PlayerId mover,
                                              const AddressBlock& block) {
    // An actor goes where its roster and its simulator put it; an object
    // report naming it (a thrown or carried "object") moves nothing.
    if (is_registered_actor(reference)) return MovedReference::Unchanged;
    const auto it = reference_cells_.find(reference);
    // Coming home needs no lookup in `cells` and no room in the table; it gives back the slot and
    // the charge.
    if (it != reference_cells_.end() && cell == reference.cell) {
        erase_moved(reference);
        return MovedReference::Moved;
    }
    // Without an entry the reference is where its identity says.
    if (cell == reference.cell) return MovedReference::Unchanged;
    // The callers name cells their checks found; an id naming none would
    // give the entry no cell to mean.
    const protocol::CellId* named = cells.cell_of(cell);
    if (named == nullptr) return MovedReference::Unchanged;
    if (it != reference_cells_.end()) {
        // An entry restored from the save has no cell id, so the first report after a restart
        // counts as a move even within the same cell, and binds the entry to its local cell.
        if (it->second.cell == cell && it->second.cell_id == *named) return MovedReference::Unchanged;
        // Taken before the assignment. The record holds only the id, so a change of the local cell
        // alone is not saved. The entry also stays charged to the player who first moved it, not
        // to `mover`.
        const bool saved_cell_changed = it->second.cell != cell;
        it->second.cell = cell;
        it->second.cell_id = *named;
        // Saved as it changes: a restart finds the object where it lies.
        if (saved_cell_changed) save_moved(reference, it->second);
        return MovedReference::Moved;
    }
    // Only a reference without an entry gets this far, so updating an existing one works even when
    // the table is full.
    const auto room = object_table_room(moved_ledger_, {block, mover.value, {1}});
    if (!room) {
        switch (room.error()) {
        case ObjectTableRefusal::Table: return MovedReference::TableFull;
        case ObjectTableRefusal::Player: return MovedReference::ShareFull;
        case ObjectTableRefusal::Network: return MovedReference::BlockShareFull;
        }
        return MovedReference::TableFull;
    }
    // Victims go before the new entry is added, so the table does not grow past what the ledger
    // allowed. The list is a separate copy, so erasing entries does not disturb the loop.
    for (const MovedLedger::Entry& victim : *room) erase_moved(victim.key);
    MovedEntry entry{cell, *named, mover, block, next_moved_order_++};
    charge_moved(reference, entry);
    insert_moved(reference, std::move(entry));
    return room->empty() ? MovedReference::Moved : MovedReference::MovedMakingRoom;
}

// Does nothing for a reference without an entry, so callers need not check. The record and the
// charge are removed while the entry can still be read, since it holds the slot, block, order and
// mover they need.
void WorldObjectStore::erase_moved(const protocol::ReferenceIdentity& reference) {
    const auto it = reference_cells_.find(reference);
    if (it == reference_cells_.end()) return;
    moved_records_.remove(it->second.slot);
    moved_ledger_.remove(it->second.block, it->second.order, {1}, charged_to(it->second.mover));
    reference_cells_.erase(it);
}

// Each step does nothing when its table lacks the reference, so this works for an object that was
// only held, only owned or only moved.
void WorldObjectStore::forget_reference(const protocol::ReferenceIdentity& reference) {
    release_hold(reference);
    clear_owner(reference);
    erase_moved(reference);
}

// Objects the player moved keep their entries and stay charged to that player; only ownership and
// holds end. An object both owned and held appears in both lists.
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
        // Comes after the transform is copied, because it erases the entry `latest` points to.
        release_hold(reference);
    }
    return released;
}

// The shares are whole-number sixteenths of the sizes: a table of 32 gives each player 2, and a
// size under 16 gives 0.
void WorldObjectStore::set_bounds(const ObjectTableBounds& bounds) {
    actor_ledger_.set_policy(
        object_table_policy<protocol::ServerRefId>(bounds.created_actors, bounds.created_actors_per_player()));
    moved_ledger_.set_policy(object_table_policy<protocol::ReferenceIdentity>(bounds.moved_references,
                                                                              bounds.moved_references_per_player()));
}

}  // namespace vyr::server
