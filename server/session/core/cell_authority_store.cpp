/*
 * Maps the ids that players report to cells, and tracks who stands in, loads and simulates a cell.
 * A report enters through learn_sync_cell, which drops the player's earlier name for the cell,
 * places the id and counts a claim, or a wait while another cell holds the id. Leaving or
 * unloading settles claims again, and hand_over_waiting_names moves freed ids to waiting cells.
 * The indexes share pointers to the keys of sync_cells_ and compare them by address, so an id must
 * be unlinked before its entry is erased. Changes of use update the maps first, because choosing
 * and trimming names read them.
 */
#include "session/core/cell_authority_store.hpp"

#include <algorithm>
#include <utility>

#include "session/core/session_clock.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

// Empty results that members and sync_cells_of return by reference for a cell they have no entry
// for, so asking does not create one.
const PlayerSet no_players;
const std::vector<const protocol::SyncCellId*> no_names;

// Gives a pointer to the stored value, or null when the key is absent. The pointer dies with the
// entry, so callers copy what they need before a call that may erase it.
template <class Map, class Key>
auto* find_in(Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Known means the id names the cell with the player's claim counted. Moved means the same, but the
// id's last simulator brought it from another cell. Held means the player's name for the cell
// waits, or that a report without a claim was turned away. ShareFull means the id is known but no
// claim was added, and TableFull that there was no room. The player's earlier name for the cell is
// gone in the last two cases.
LearnedCell CellAuthorityStore::learn_sync_cell(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell,
                                                protocol::PlayerId reporter, const AddressBlock& block, CellUse use) {
    const auto returning = [&] {
        const auto known = sync_cells_.find(sync_cell);
        return known != sync_cells_.end() && known->second.cell != cell &&
               returns_to(known->second, &known->first, reporter);
    };
    // Read before drop_claim, which may forget the id. The id is then added afresh, and the result
    // must still say Moved.
    const bool moves = returning();
    if (const auto* mine = find_in(player_names_, reporter)) {
        if (const auto* named = find_in(mine->by_cell, cell); named != nullptr && **named == sync_cell) {
            const auto known = sync_cells_.find(sync_cell);
            // by_cell holds claims and waits alike. What tells them apart is whether the id
            // currently names that same cell: if it does the entry is a claim, otherwise it is a
            // wait.
            if (known->second.cell == cell) {
                // A repeated report refreshes the id's place in the learning order. Splicing moves
                // the list node itself, so the iterator kept in the entry stays valid.
                learn_order_.splice(learn_order_.end(), learn_order_, known->second.learnt);
                return LearnedCell::Known;
            }
            if (!moves) return LearnedCell::Held;  // still waiting
            // A wait of its last simulator: the drop below ends it.
        }
    }
    // The player's earlier name of the cell is no longer its claim. Dropping
    // it may forget ids, so the id is looked up afterwards.
    drop_claim(reporter, cell);
    // A player's claims are charged to the block recorded with its first.
    // Past the block's share only the cell it stands in is claimed: one
    // claim a player, its earlier one beyond the share given up.
    const auto share_allows = [&] {
        // Looked up on each call, because a drop may have erased the player's record. The block
        // passed in then counts instead of the recorded one.
        const PlayerNames* mine = find_in(player_names_, reporter);
        return !name_blocks_.full({mine != nullptr ? mine->block : block, 0, {1}});
    };
    if (!share_allows()) {
        // A cell the player does not stand in is learnt without a claim, so nothing is charged to
        // the block. Held and TableFull pass through unchanged.
        if (use != CellUse::StandsIn) {
            const LearnedCell learnt = learn_sync_cell(sync_cell, cell);
            return learnt == LearnedCell::Known ? LearnedCell::ShareFull : learnt;
        }
        if (const PlayerNames* mine = find_in(player_names_, reporter); mine != nullptr && mine->beyond_share) {
            const protocol::CellId earlier = *mine->beyond_share;  // the drop erases it
            drop_claim(reporter, earlier);
        }
    }
    // Asked again because dropping the earlier claim released a charge. If the block is still
    // full, the new claim becomes the player's one beyond the share.
    const bool beyond_share = !share_allows();
    // The lookup has to be fresh, since the drops above may have erased the entry. A held id is
    // left where it is unless its last simulator is bringing it along.
    if (const auto known = sync_cells_.find(sync_cell);
        known != sync_cells_.end() && known->second.cell != cell && held(known->second) && !returning()) {
        add_wait(reporter, block, cell, known);
        if (beyond_share) player_names_.find(reporter)->second.beyond_share = cell;
        return LearnedCell::Held;
    }
    const auto known = find_or_add(sync_cell, cell);
    if (known == sync_cells_.end()) return LearnedCell::TableFull;
    // The claim is counted before trim_unclaimed runs, so the trim sees the id with its new
    // claimant.
    add_claim(reporter, block, known);
    if (beyond_share) player_names_.find(reporter)->second.beyond_share = cell;
    trim_unclaimed(cell);
    return moves ? LearnedCell::Moved : LearnedCell::Known;
}

// True when the reporter was the last simulator to name the id's present cell by this id and
// nobody stands in, loads or simulates that cell now. The cell's grace does not stop its own
// simulator from taking the id along. A cell with no recorded simulator matches no reporter.
bool CellAuthorityStore::returns_to(const KnownCell& entry, const protocol::SyncCellId* name,
                                    protocol::PlayerId reporter) const {
    const auto* names = find_in(cell_names_, entry.cell);
    return names != nullptr && names->simulators == name && names->simulator == reporter && !in_use(entry.cell);
}

// Counts a change in what saved_cell_names would write for a cell in use. `was_kept` tells whether
// the cell was in use or in its grace before the present use began.
void CellAuthorityStore::note_saved_name(const protocol::CellId& cell, bool was_kept) {
    const auto names = cell_names_.find(cell);
    if (names == cell_names_.end()) return;
    CellNames& entry = names->second;
    // A cell outside both use and grace is left out of a save, so its old record cannot be relied
    // on. Clearing it makes the comparison below count the name again, even if it is the same one.
    if (!was_kept) {
        entry.saved = nullptr;
        entry.saved_simulator.reset();
    }
    if (!in_use(cell)) return;
    const protocol::SyncCellId* name = entry.simulators != nullptr ? entry.simulators : entry.preferred;
    const std::optional<protocol::PlayerId> simulator =
        entry.simulators != nullptr ? entry.simulator : std::optional<protocol::PlayerId>{};
    // The record carries both the name and the simulator, so the same name under a new simulator
    // is a change too.
    if (name == nullptr || (name == entry.saved && simulator == entry.saved_simulator)) return;
    entry.saved = name;
    entry.saved_simulator = simulator;
    ++name_changes_;
}

// Learns an id without a claimant, for a player past the share or for a restored save. A held id
// is refused outright here, as there is no player to record a wait for.
LearnedCell CellAuthorityStore::learn_sync_cell(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell) {
    if (const auto known = sync_cells_.find(sync_cell);
        known != sync_cells_.end() && known->second.cell != cell && held(known->second)) {
        return LearnedCell::Held;
    }
    if (find_or_add(sync_cell, cell) == sync_cells_.end()) return LearnedCell::TableFull;
    trim_unclaimed(cell);
    return LearnedCell::Known;
}

// Returns the id's entry, now naming `cell`, or end() when the table is full and the search found
// nothing to forget. An id that named another cell is moved without checking whether it is held,
// so callers check first.
CellAuthorityStore::KnownCells::iterator CellAuthorityStore::find_or_add(const protocol::SyncCellId& sync_cell,
                                                                         const protocol::CellId& cell) {
    if (const auto known = sync_cells_.find(sync_cell); known != sync_cells_.end()) {
        learn_order_.splice(learn_order_.end(), learn_order_, known->second.learnt);
        if (known->second.cell != cell) {
            // Taken off the old cell's list while the entry still names that cell, since
            // unlist_name finds the list by it.
            unlist_name(known->second.cell, &known->first);
            known->second.cell = cell;
            list_name(cell, &known->first);
            // Reports waiting for the cell now name it.
            std::erase_if(known->second.waiting, [&](const Wait& w) {
                if (w.cell != cell) return false;
                // With waits for A, A and B, a move to A adds two claimants and leaves the wait
                // for B, so the id stays in contested_.
                ++known->second.claimants;
                return true;
            });
            if (known->second.waiting.empty()) std::erase(contested_, &known->first);
            // list_name chose before the waits were turned into claims, so the choice is made
            // again with the new count.
            choose_name(cell);
        }
        return known;
    }
    if (sync_cells_.size() >= max_known_cells && !forget_unused_sync_cell()) return sync_cells_.end();
    const auto added = sync_cells_.emplace(sync_cell, KnownCell{cell, 0, {}}).first;
    // The order list points at the key inside the map, so the node can be made only after the
    // entry exists.
    added->second.learnt = learn_order_.insert(learn_order_.end(), &added->first);
    list_name(cell, &added->first);
    return added;
}

// A wait takes a place in by_cell and is charged to the block like a claim, but adds no claimant,
// so it has no weight in choose_name.
void CellAuthorityStore::add_wait(protocol::PlayerId player, const AddressBlock& block, const protocol::CellId& cell,
                                  KnownCells::iterator known) {
    // An existing record keeps its block, even if this report came from another, so that
    // drop_claim releases the charge from the block it was put on.
    PlayerNames& mine = player_names_.try_emplace(player, PlayerNames{block, {}, {}}).first->second;
    mine.by_cell.emplace(cell, &known->first);
    name_blocks_.charge(mine.block, {1}, std::nullopt);
    // contested_ lists an id once, from its first wait until its last one goes.
    if (known->second.waiting.empty()) contested_.push_back(&known->first);
    known->second.waiting.push_back(Wait{player, cell});
}

// The claim goes to the cell the entry names at this moment, so find_or_add must have moved the id
// already.
void CellAuthorityStore::add_claim(protocol::PlayerId player, const AddressBlock& block, KnownCells::iterator known) {
    const protocol::SyncCellId* name = &known->first;
    PlayerNames& mine = player_names_.try_emplace(player, PlayerNames{block, {}, {}}).first->second;
    // emplace would leave an earlier name for the cell in place while the charge below is still
    // added. The caller therefore drops that name first.
    mine.by_cell.emplace(known->second.cell, name);
    name_blocks_.charge(mine.block, {1}, std::nullopt);
    ++known->second.claimants;
    choose_name(known->second.cell);
}

// Ends the player's claim or wait for the cell, and does nothing if there is none. The id itself
// may be forgotten on the way, so pointers and iterators to it must not be used afterwards.
void CellAuthorityStore::drop_claim(protocol::PlayerId player, const protocol::CellId& cell) {
    const auto mine = player_names_.find(player);
    if (mine == player_names_.end()) return;
    const auto named = mine->second.by_cell.find(cell);
    if (named == mine->second.by_cell.end()) return;
    const protocol::SyncCellId* name = named->second;
    mine->second.by_cell.erase(named);
    if (mine->second.beyond_share == cell) mine->second.beyond_share.reset();
    // Released before the player's record can be erased, because the block is read from that
    // record.
    name_blocks_.release(mine->second.block, {1}, std::nullopt);
    if (mine->second.by_cell.empty()) player_names_.erase(mine);

    KnownCell& entry = sync_cells_.find(*name)->second;
    if (entry.cell != cell) {  // a wait
        std::erase_if(entry.waiting, [&](const Wait& w) { return w.player == player && w.cell == cell; });
        if (entry.waiting.empty()) std::erase(contested_, name);
        trim_unclaimed(entry.cell);  // may forget the id itself
        return;
    }
    --entry.claimants;
    // The name is chosen again with the lower count before trimming, which spares the simulator's
    // name that choose_name records.
    choose_name(cell);
    trim_unclaimed(cell);  // may forget the id itself
}

// Moves contested ids that are no longer held to their oldest waiting cell and returns the pairs
// that changed. Waits of A, B, A give the id to A with two claims, and B goes on waiting.
std::vector<std::pair<protocol::SyncCellId, protocol::CellId>> CellAuthorityStore::hand_over_waiting_names() {
    std::vector<std::pair<protocol::SyncCellId, protocol::CellId>> moved;
    const std::vector<const protocol::SyncCellId*> contested = contested_;  // moves change the list
    for (const protocol::SyncCellId* name : contested) {
        // The copied pointers stay good throughout: moving one id forgets none and leaves the
        // waits of the others alone, so the list of waits read below is not empty.
        const auto known = sync_cells_.find(*name);
        if (held(known->second)) continue;
        // The oldest wait's cell takes the id; the waits for that cell become
        // its claims, the others go on waiting.
        const protocol::CellId cell = known->second.waiting.front().cell;
        find_or_add(*name, cell);
        moved.emplace_back(*name, cell);
    }
    return moved;
}

// The stamp is not cleared when a cell comes back into use, so callers test in_use as well. With a
// grace of 60 seconds, a cell unused for 59 is inside and one unused for 60 is outside.
bool CellAuthorityStore::in_grace(const protocol::CellId& cell) const {
    // Counted from the cell's last use alone: its players may have
    // disconnected, or the server restarted, meanwhile.
    const auto* names = find_in(cell_names_, cell);
    return names != nullptr && names->unused_since && secs_since(clock_(), *names->unused_since) < name_grace_secs_;
}

// Has to run after the member, loader or authority is removed. While another use remains it
// returns at once, so the grace starts with the last one.
void CellAuthorityStore::note_use_ended(const protocol::CellId& cell) {
    if (in_use(cell)) return;
    if (const auto names = cell_names_.find(cell); names != cell_names_.end()) {
        names->second.unused_since = clock_();
        names->second.restored = false;
        // The id its player walks back in under goes to the back of the
        // learning order: a full table forgets every id learnt before it
        // first, so keys flooding the table with new ids must push some
        // 131,000 through within the grace to take it, not a single one.
        if (const protocol::SyncCellId* simulators = names->second.simulators)
            learn_order_.splice(learn_order_.end(), learn_order_, sync_cells_.find(*simulators)->second.learnt);
    }
}

// A restored cell whose use has ended since is no longer marked, and keeps the stamp it got then.
void CellAuthorityStore::set_clock(std::function<std::uint64_t()> clock) {
    clock_ = std::move(clock);
    // A session rebuilt from a save gets its clock after the ids are put
    // back: their grace starts on this one.
    for (auto& [cell, names] : cell_names_)
        if (names.restored) names.unused_since = clock_();
}

// The grace decides which unused cells a save includes, so what was noted for them no longer holds
// and their next use counts as a name change. Cells in use are saved whatever the grace is.
void CellAuthorityStore::set_name_grace_secs(std::uint64_t secs) {
    if (secs == name_grace_secs_) return;
    name_grace_secs_ = secs;
    for (auto& [cell, names] : cell_names_) {
        if (in_use(cell)) continue;
        names.saved = nullptr;
        names.saved_simulator.reset();
    }
}

std::vector<CellNameRecord> CellAuthorityStore::saved_cell_names() const {
    // One record a cell in use or in its grace: at most `max_known_cells`.
    std::vector<CellNameRecord> records;
    for (const auto& [cell, names] : cell_names_) {
        if (!in_use(cell) && !in_grace(cell)) continue;
        // This must pick the same name and simulator as note_saved_name, or a changed record would
        // go uncounted.
        const protocol::SyncCellId* name = names.simulators != nullptr ? names.simulators : names.preferred;
        const protocol::PlayerId simulator =
            names.simulators != nullptr ? names.simulator.value_or(protocol::PlayerId{}) : protocol::PlayerId{};
        if (name != nullptr) records.push_back(CellNameRecord{*name, cell, simulator});
    }
    // In cell order, so that a save loads back to one that encodes the same.
    std::ranges::sort(records, {}, &CellNameRecord::cell);
    return records;
}

// Restored ids have no claimants. Recording them as the simulator's name is what lets
// trim_unclaimed spare them during the grace, until players come back and claim them.
void CellAuthorityStore::restore_cell_names(const std::vector<CellNameRecord>& records) {
    // A save holds one record an id and a cell, but a forged one may repeat
    // them: the first record of an id wins, as a second would be held.
    for (const CellNameRecord& record : records) {
        if (learn_sync_cell(record.name, record.cell) != LearnedCell::Known) continue;
        CellNames& names = cell_names_.find(record.cell)->second;
        const protocol::SyncCellId* name = &sync_cells_.find(record.name)->first;
        if (names.simulators == nullptr) {
            names.simulators = name;
            // A zero player stands for no simulator. The name is still kept for the cell, but
            // returns_to will match nobody to it.
            if (record.simulator.value != 0) names.simulator = record.simulator;
        }
        names.unused_since = clock_();
        names.restored = true;
        // The save holds what it put back.
        names.saved = names.simulators;
        names.saved_simulator = names.simulator;
    }
}

void CellAuthorityStore::list_name(const protocol::CellId& cell, const protocol::SyncCellId* name) {
    // New names go to the back, so the list runs from the earliest listed to the latest.
    // choose_name and trim_unclaimed both depend on that order.
    cell_names_[cell].names.push_back(name);
    choose_name(cell);
}

// Clears the simulator's name if it is the one removed. When the last name goes, the cell's whole
// entry goes with it, including its grace stamp and the note of what was saved.
void CellAuthorityStore::unlist_name(const protocol::CellId& cell, const protocol::SyncCellId* name) {
    const auto names = cell_names_.find(cell);
    if (names == cell_names_.end()) return;
    std::erase(names->second.names, name);
    if (names->second.simulators == name) {
        names->second.simulators = nullptr;
        names->second.simulator.reset();
    }
    if (!names->second.names.empty()) return choose_name(cell);
    cell_names_.erase(names);
}

// Records the present simulator's name for the cell, then prefers the name with the most
// claimants. Run it after a change to the claims, the list or the authority.
void CellAuthorityStore::choose_name(const protocol::CellId& cell) {
    const auto names = cell_names_.find(cell);
    if (names == cell_names_.end()) return;
    const CellAuthority* authority = authority_of(cell);
    const protocol::SyncCellId* simulators = authority == nullptr ? nullptr : named_by(authority->simulator, cell);
    // Without a present simulator that names the cell, the earlier value stays. That is how the
    // last simulator's name outlives its authority.
    if (simulators != nullptr) {
        names->second.simulators = simulators;
        names->second.simulator = authority->simulator;
    }
    const protocol::SyncCellId* best = nullptr;
    std::uint32_t most = 0;
    for (const protocol::SyncCellId* name : names->second.names) {
        const std::uint32_t count = sync_cells_.find(*name)->second.claimants;
        // A tie keeps the earlier name unless the later one is the present simulator's. With X at
        // 2, Y at 2 and Z at 1, X wins, but Y does if the simulator names the cell Y.
        if (best == nullptr || count > most || (count == most && name == simulators)) {
            best = name;
            most = count;
        }
    }
    names->second.preferred = best;
    note_saved_name(cell);
}

// Forgets unclaimed names of the cell, earliest listed first, until the limit is met. With a limit
// of 2 and 4 unclaimed names, two rounds run and the two earliest go.
void CellAuthorityStore::trim_unclaimed(const protocol::CellId& cell) {
    const auto names = cell_names_.find(cell);
    if (names == cell_names_.end()) return;
    // The id the cell's last simulator named it by stays while the cell is
    // in use or in its grace, so that keys churning names for a cell they
    // load cannot push out the name its simulator walks back in under.
    const protocol::SyncCellId* simulators = in_use(cell) || in_grace(cell) ? names->second.simulators : nullptr;
    std::size_t unclaimed = 0;
    for (const protocol::SyncCellId* name : names->second.names) {
        if (!kept(sync_cells_.find(*name)->second) && name != simulators) ++unclaimed;
    }
    while (unclaimed > max_unclaimed_names_per_cell) {
        // The list may go with its last name; it is looked up each round.
        const NameList& list = cell_names_.find(cell)->second.names;
        for (const protocol::SyncCellId* name : list) {
            const auto known = sync_cells_.find(*name);
            if (kept(known->second) || name == simulators) continue;
            forget(known);
            // forget has changed the list being walked and may have erased it, so the walk must
            // end here.
            break;
        }
        --unclaimed;
    }
}

// Looks for an id to give up, from the one learnt longest ago, in a bounded number of steps. False
// means that those searched were kept, not that the whole table was.
bool CellAuthorityStore::forget_unused_sync_cell() {
    for (std::size_t searched = 0; searched < known_cell_eviction_search && !learn_order_.empty(); ++searched) {
        const auto known = sync_cells_.find(*learn_order_.front());
        if (kept(known->second)) {
            // Moved to the back so that the next search starts beyond it. With A and B kept and C
            // not, C is forgotten and the order then ends in A, B.
            learn_order_.splice(learn_order_.end(), learn_order_, learn_order_.begin());
            continue;
        }
        forget(known);
        return true;
    }
    return false;
}

// The map entry goes last, because the order iterator, the cell and the key's address are all read
// from it.
void CellAuthorityStore::forget(KnownCells::iterator known) {
    // Only an id nobody claims is forgotten.
    learn_order_.erase(known->second.learnt);
    unlist_name(known->second.cell, &known->first);
    sync_cells_.erase(known);
}

// The pointer leads into the entry: the cell behind it changes when the id moves, and the pointer
// dies when the id is forgotten.
const protocol::CellId* CellAuthorityStore::cell_of(const protocol::SyncCellId& sync_cell) const {
    const auto known = sync_cells_.find(sync_cell);
    return known == sync_cells_.end() ? nullptr : &known->second.cell;
}

const protocol::SyncCellId* CellAuthorityStore::named_by(protocol::PlayerId player,
                                                         const protocol::CellId& cell) const {
    const auto* mine = find_in(player_names_, player);
    if (mine == nullptr) return nullptr;
    const auto* named = find_in(mine->by_cell, cell);
    // A wait names nothing yet.
    return named == nullptr || sync_cells_.find(**named)->second.cell != cell ? nullptr : *named;
}

const std::vector<const protocol::SyncCellId*>& CellAuthorityStore::sync_cells_of(const protocol::CellId& cell) const {
    const auto* names = find_in(cell_names_, cell);
    return names == nullptr ? no_names : names->names;
}

const protocol::SyncCellId* CellAuthorityStore::first_sync_cell_of(const protocol::CellId& cell) const {
    const auto* names = find_in(cell_names_, cell);
    return names == nullptr ? nullptr : names->preferred;
}

// Returns a copy, which stays usable after the id is forgotten, unlike the pointer from
// first_sync_cell_of.
std::optional<protocol::SyncCellId> CellAuthorityStore::sync_cell_of(const protocol::CellId& cell) const {
    const protocol::SyncCellId* first = first_sync_cell_of(cell);
    if (first == nullptr) return std::nullopt;
    return *first;
}

// A player who both stood in and loaded the cell keeps the claim until neither holds. The caller
// must have updated the member or loader maps first.
void CellAuthorityStore::settle_claim(protocol::PlayerId player, const protocol::CellId& cell) {
    if (!observes(player, cell)) drop_claim(player, cell);
}

// Presence of the key is enough because remove_member and remove_load erase a set once it is
// empty. An empty set left behind would keep the cell in use for good.
bool CellAuthorityStore::in_use(const protocol::CellId& cell) const {
    return cell_members_.contains(cell) || cell_loaders_.contains(cell) || cell_authorities_.contains(cell);
}

const PlayerSet& CellAuthorityStore::members(const protocol::CellId& cell) const {
    const PlayerSet* members = find_in(cell_members_, cell);
    return members == nullptr ? no_players : *members;
}

const PlayerSet& CellAuthorityStore::add_member(const protocol::CellId& cell, protocol::PlayerId player) {
    // Read before the player is added, since the cell counts as in use from then on. add_load does
    // the same.
    const bool was_kept = in_use(cell) || in_grace(cell);
    PlayerSet& members = cell_members_[cell];
    members.insert(player);
    note_saved_name(cell, was_kept);
    return members;
}

// Returns how many members are left, and 0 for a cell that had none, in which case no grace is
// started.
std::size_t CellAuthorityStore::remove_member(const protocol::CellId& cell, protocol::PlayerId player) {
    const auto members = cell_members_.find(cell);
    if (members == cell_members_.end()) return 0;
    members->second.erase(player);
    const std::size_t remaining = members->second.size();
    if (remaining == 0) cell_members_.erase(members);
    settle_claim(player, cell);
    note_use_ended(cell);
    return remaining;
}

// A player at the limit may still report a cell it already loads. add_load does not check the
// limit itself, so this is to be asked first.
bool CellAuthorityStore::may_load(protocol::PlayerId player, const protocol::CellId& cell) const {
    const CellSet* loaded = loads_of(player);
    return loaded == nullptr || loaded->size() < max_loaded_cells_per_player || loaded->contains(cell);
}

bool CellAuthorityStore::add_load(protocol::PlayerId player, const protocol::CellId& cell) {
    const bool was_kept = in_use(cell) || in_grace(cell);
    // loaded_cells_ and cell_loaders_ hold the same pairs from both sides and must change
    // together. A repeated load alters neither and returns false.
    const bool newly_loaded = loaded_cells_[player].insert(cell).second;
    cell_loaders_[cell].insert(player);
    note_saved_name(cell, was_kept);
    return newly_loaded;
}

void CellAuthorityStore::remove_load(protocol::PlayerId player, const protocol::CellId& cell) {
    // An unload from a game that never loaded the cell is no use of it: it
    // must not start the grace of an id nobody uses again.
    const auto loaded = loaded_cells_.find(player);
    if (loaded == loaded_cells_.end() || loaded->second.erase(cell) == 0) return;
    if (loaded->second.empty()) loaded_cells_.erase(loaded);
    if (const auto loaders = cell_loaders_.find(cell); loaders != cell_loaders_.end()) {
        loaders->second.erase(player);
        if (loaders->second.empty()) cell_loaders_.erase(loaders);
    }
    settle_claim(player, cell);
    note_use_ended(cell);
}

const CellSet* CellAuthorityStore::loads_of(protocol::PlayerId player) const { return find_in(loaded_cells_, player); }

const PlayerSet* CellAuthorityStore::loaders_of(const protocol::CellId& cell) const {
    return find_in(cell_loaders_, cell);
}

bool CellAuthorityStore::observes(protocol::PlayerId player, const protocol::CellId& cell) const {
    if (members(cell).contains(player)) return true;
    const CellSet* loaded = loads_of(player);
    return loaded != nullptr && loaded->contains(cell);
}

const CellAuthority* CellAuthorityStore::authority_of(const protocol::CellId& cell) const {
    return find_in(cell_authorities_, cell);
}

// Each assignment takes a new generation, even for the same player, so a number from an earlier
// assignment no longer matches. Whether the player observes the cell is not checked here.
std::uint64_t CellAuthorityStore::assign(const protocol::CellId& cell, protocol::PlayerId simulator) {
    const std::uint64_t generation = next_authority_generation_++;
    cell_authorities_.insert_or_assign(cell, CellAuthority{cell, simulator, generation});
    stranded_cells_.erase(cell);
    choose_name(cell);  // a tie goes to the simulator's name
    return generation;
}

std::optional<CellAuthority> CellAuthorityStore::release(const protocol::CellId& cell) {
    const auto it = cell_authorities_.find(cell);
    if (it == cell_authorities_.end()) return std::nullopt;
    // Copied before the erase, as the caller gets the ended authority back.
    const CellAuthority released = it->second;
    cell_authorities_.erase(it);
    stranded_cells_.erase(cell);
    // With the authority gone a tie no longer favours the simulator's name, but the cell still
    // remembers that name for the grace.
    choose_name(cell);
    note_use_ended(cell);
    return released;
}

std::size_t CellAuthorityStore::cells_held_by(protocol::PlayerId player) const {
    return static_cast<std::size_t>(std::count_if(cell_authorities_.begin(), cell_authorities_.end(),
                                                  [player](const auto& kv) { return kv.second.simulator == player; }));
}

// Takes the first loader in the set's order that is eligible. An empty `passed_over` equals no
// loader, so nobody is skipped then.
std::optional<protocol::PlayerId> CellAuthorityStore::first_eligible_loader(
    const protocol::CellId& cell, std::uint64_t now, std::optional<protocol::PlayerId> passed_over) const {
    const PlayerSet* loaders = loaders_of(cell);
    if (loaders == nullptr) return std::nullopt;
    for (const protocol::PlayerId loader : *loaders) {
        if (loader != passed_over && eligible_for_stall_takeover(loader, now)) return loader;
    }
    return std::nullopt;
}

// Ends the player's loads and names. Memberships and authorities are left as they are and must be
// ended through remove_member and release.
void CellAuthorityStore::forget_player(protocol::PlayerId player) {
    world_liveness_.erase(player);
    if (const CellSet* loaded = loads_of(player)) {
        const CellSet cells = *loaded;  // each removal changes the set
        for (const protocol::CellId& cell : cells) remove_load(player, cell);
    }
    // What the player still names: normally nothing, as the leave and unload
    // steps came first.
    if (const auto* mine = find_in(player_names_, player)) {
        // Gathered first, because drop_claim erases from the map being walked and removes the
        // player's record with its last name.
        std::vector<protocol::CellId> named;
        for (const auto& [cell, name] : mine->by_cell) named.push_back(cell);
        for (const protocol::CellId& cell : named) drop_claim(player, cell);
    }
}

// Relies on empty load sets and name records being erased. Memberships and authorities are not
// looked at.
bool CellAuthorityStore::holds_player(protocol::PlayerId player) const {
    return world_liveness_.contains(player) || loaded_cells_.contains(player) || player_names_.contains(player);
}

}  // namespace vyr::server
