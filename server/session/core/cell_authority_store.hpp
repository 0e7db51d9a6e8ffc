// Cells and who simulates them: the players standing in each cell, the cells
// each player's game has loaded, the simulator of each loaded cell, and the
// world-liveness records that decide when a simulator has stopped.
//
// The store keeps the records consistent (a load is always mirrored by a
// loader entry, an empty set is never kept); numbering events and telling the
// players stays with `Session`.
//
// Portable cell ids (`SyncCellId`) are learnt from the players' cell reports.
// Reports name references and rosters by these ids, and what is recorded
// under an id is shared by everyone who names a cell by it. So an id means
// one cell for everyone at a time: a report is checked against the cell its
// id names, the one its records are filed under, whoever sends it.
// - A player names each cell it stands in or has loaded by one id, the last
//   it reported for it (its claim).
// - An id names the cell it was learnt for, and keeps naming it while that
//   cell is in use (someone stands in it, has loaded it or simulates it)
//   and for the grace after (`name_grace_secs`), counted from the cell's
//   last use whether or not its players stay connected and across a
//   restart: a disconnect is not a departure, and a game restart, a load
//   screen or a trip elsewhere brings the player back under the same id.
//   Meanwhile a report naming another cell by the id is not learnt
//   (`LearnedCell::Held`): the reporter's reports under the id then name
//   the cell others use it for, which it neither stands in nor simulates.
//   One reporter is the exception: the player whose game last simulated the
//   cell under the id, naming another cell by it while nobody uses the
//   cell, is that player back with another load order (a plug-in added
//   ahead renumbers every local cell), not a squatter. Its report moves the
//   id at once (`LearnedCell::Moved`), and the caller carries what was
//   recorded for the old cell under the id to the new one. A player that
//   only stood in the cell has no such right, else it could take the id
//   from its simulator the same way.
//   So no number of keys moves an id away from the cell its players use,
//   and no private alias of a made-up cell reaches the records of the real
//   one. Such a report waits: once the id's cell is out of use and its
//   grace has passed, the id moves to the cell of the oldest report still
//   waiting (`hand_over_waiting_names`, every tick), so a player refused
//   while a griefer's cell held the id gets it a grace after the griefer
//   left, without reporting again. A wait lasts while its player uses its
//   cell, like any claim. Once its cell is out of use and past its grace,
//   the next report naming the id for another cell moves it there.
// - A save keeps, for each cell in use or in its grace, the id its last
//   simulator named it by and that simulator (`saved_cell_names`); a
//   restart puts those back (`restore_cell_names`) as ids of cells out of
//   use since the restart, so a client back first cannot take the id of a
//   cell whose players are not back yet. The save holds local cells, which
//   mean other cells under a changed load order: the last simulator's
//   report moves the id then as before the restart. A cell coming into use
//   under an id the save does not hold for it yet is a change the save
//   must take (`durable_changes`), so a restart right after an entry keeps
//   the entered cell's id.
// - Stored records that name a cell (a moved reference's or an actor's
//   current cell) keep the cell they were stored for beside its id, so an
//   id moving never changes what a record means and no record holds an id
//   in place; only an id moving with its last simulator (`Moved`) carries
//   the records under it to the new cell. An actor's record saves its cell too, and a restart puts it
//   back as it was; a moved reference's record saves the id alone, read
//   back under the ids the save put back.
// - A cell's name in relays is the id most of its present claimants use;
//   a tie goes to the simulator's id, then to the first learnt.
// - Ids nobody claims (a player's earlier ids, those of cells left) are kept
//   up to `max_unclaimed_names_per_cell` a cell, and the table forgets the
//   least recently learnt of them when full. Such an id is safe to forget:
//   no present player reports it, and the next report naming it learns it
//   again. Past the cell's few, the first learnt goes, but never the id its
//   last simulator named it by while the cell is in use or in its grace:
//   other keys naming the cell anew cannot push out the id its player walks
//   back in under. That id also counts as learnt when its cell goes out of
//   use, so a full table forgets every id learnt before it first: keys
//   flooding the table must bring a whole table's worth of new ids within
//   the grace to take it from a player who stepped out.
// What one player's claims keep is one id for each cell it uses (1 + 256).
// An address block, and each network it sits in, keeps 4 players' worth
// (block_networks.hpp), and beyond that each of its players keeps the id of
// the cell it stands in (one more a player), so players behind one address
// always keep the names of the cells they stand in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/authority_rules.hpp"
#include "session/core/cell_name_record.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/share_ledger.hpp"

namespace vyr::server {

// Portable cell ids kept at once. The host game has tens of thousands of
// cells (its largest worldspace some 4,000 exterior cells, each worldspace
// and interior besides), so an honest server names fewer than this in its
// whole life; and ids nobody claims make room for new ones anyway. Memory:
// an id with its cell, its place in the learning order and in its cell's
// list is about 250 bytes, plus up to 272 more for a plug-in name longer than
// the 15 bytes stored inline (names are at most 256 bytes): 131,072 x 250 B
// = 32 MiB typical, 131,072 x 522 B = 66 MiB at worst. A claim is a cell and
// a pointer to its id in the player's map, a 32-byte node, 48 with its
// allocation header, and a bucket of 8: about 56 bytes, so the 257 claims of
// one player are 14 KiB. Only claimed ids are kept from forgetting, and the
// claims of an address block are bounded (below), so a few addresses never
// fill the table with ids nobody may forget.
inline constexpr std::size_t max_known_cells = 131'072;
// Ids nobody claims kept per cell. Players of one load order report one id
// per cell; a second comes only from a player whose load order names the
// cell differently. Claimed ids do not count: a player's names never crowd
// out another's.
inline constexpr std::size_t max_unclaimed_names_per_cell = 4;
// Cells one player's game may have loaded for simulation at once. A game
// keeps at most an 11 x 11 grid of exterior cells loaded (121) beside its
// interior; 256 leaves room for the neighbours a transition keeps loaded
// until the game unloads them.
inline constexpr std::size_t max_loaded_cells_per_player = 256;
// Least recently learnt ids looked at to find one to forget. Ids of cells in
// use go to the back of the order, so the next search starts past them;
// searching at most this many keeps the cost of a new id constant even when
// every id is in use (then the new id is refused).
inline constexpr std::size_t known_cell_eviction_search = 64;
// Ids one player claims: one for the cell it stands in and each it has loaded.
inline constexpr std::size_t max_claimed_names_per_player = 1 + 256;
// How long an id stays with its cell once nobody uses the cell, unless the
// operator sets another (`[authority] cell_name_grace_secs`). What a player
// is away for and still expects its cell's name back: a door out and back
// in (seconds), a load screen on a slow disk (a minute or two), a game
// restart after a crash or a dropped connection (two to five minutes:
// quitting, starting the game, loading the save, joining again), a trip to
// a shop and back (several minutes). Ten minutes covers these with room to
// spare. An id is contested only between a real cell and one a client made
// up, so the grace delays nothing honest players of one load order do. The
// price: a client first under an id (a griefer naming a made-up cell by a
// real cell's id before the real cell's players arrive) keeps it as long
// after it leaves, disconnected or not, and the real cell's players wait
// that long for their cell's name.
inline constexpr std::uint64_t default_cell_name_grace_secs = 10 * 60;

// What became of a portable id a player reported.
enum class LearnedCell : std::uint8_t {
    Known,      // learnt now, or known before under this cell
    ShareFull,  // learnt, but the reporter's address block claims as many ids as it may
    TableFull,  // `max_known_cells` ids, none of them forgettable: not learnt
    Held,       // the id names another cell in use: not learnt for this one, the report waits
    Moved,      // learnt, moved from the cell its reporter last simulated under it (see above)
};

// Whether a player reporting a cell's id stands in it or has only loaded it.
enum class CellUse : std::uint8_t { Loads, StandsIn };

class CellAuthorityStore {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // The learning order and the reverse index point into the id table, so
    // a copy would point into the original: the store moves, never copies.
    CellAuthorityStore() = default;
    CellAuthorityStore(const CellAuthorityStore&) = delete;
    CellAuthorityStore& operator=(const CellAuthorityStore&) = delete;
    CellAuthorityStore(CellAuthorityStore&&) noexcept = default;
    CellAuthorityStore& operator=(CellAuthorityStore&&) noexcept = default;

    // ---- Portable cell ids -------------------------------------------------
    // Learns the id as the reporter's name of the cell (see above); the
    // reporter's `block` is charged for the claim.
    LearnedCell learn_sync_cell(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell,
                                protocol::PlayerId reporter, const AddressBlock& block, CellUse use = CellUse::Loads);
    // Learns the id for nobody in particular (in-process callers): it names
    // the cell unless the cell it names is held (see above).
    LearnedCell learn_sync_cell(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell);
    // The cell the id names, for everyone: what a report naming the id is
    // checked against and filed under. Null for a portable id never learnt
    // (or forgotten, see above).
    const protocol::CellId* cell_of(const protocol::SyncCellId& sync_cell) const;
    // The id the player names the cell by; null when it reported none.
    const protocol::SyncCellId* named_by(protocol::PlayerId player, const protocol::CellId& cell) const;
    // The cell's name in relays (see above), found without a walk. Null when
    // it has none.
    const protocol::SyncCellId* first_sync_cell_of(const protocol::CellId& cell) const;
    std::optional<protocol::SyncCellId> sync_cell_of(const protocol::CellId& cell) const;
    // The ids naming the cell, first learnt first.
    const std::vector<const protocol::SyncCellId*>& sync_cells_of(const protocol::CellId& cell) const;
    // Whether some portable id learnt for the cell satisfies `pred`.
    template <class Pred>
    bool any_sync_cell_of(const protocol::CellId& cell, Pred&& pred) const {
        for (const protocol::SyncCellId* sync_cell : sync_cells_of(cell)) {
            if (pred(*sync_cell)) return true;
        }
        return false;
    }
    std::size_t known_cell_count() const { return sync_cells_.size(); }
    // Moves each id whose cell is out of use and past its grace to the cell
    // of its oldest waiting report (see above); returns the ids moved with
    // their new cells.
    std::vector<std::pair<protocol::SyncCellId, protocol::CellId>> hand_over_waiting_names();
    // The store's clock, for the grace of ids (the session's). The cells a
    // save put back start their grace on it.
    void set_clock(std::function<std::uint64_t()> clock);
    std::uint64_t name_grace_secs() const { return name_grace_secs_; }
    // Which cells out of use the saves taken so far held hung on the grace
    // they were taken under: after a change, each such cell coming into use
    // again counts as a change the save must take.
    void set_name_grace_secs(std::uint64_t secs);
    // For each cell in use or in its grace, the id its last simulator named
    // it by (its name in relays when it had no simulator): what a save keeps.
    std::vector<CellNameRecord> saved_cell_names() const;
    // Learns the saved ids for nobody in particular, each cell out of use
    // from now on: in its grace. Run before any player reports.
    void restore_cell_names(const std::vector<CellNameRecord>& records);
    // Moves whenever a cell comes into use under an id, or with a
    // simulator, that the save does not hold for it yet: what
    // `saved_cell_names` gives then is to be written before anyone hears of
    // it. Cells going out of use, and their grace running out, change
    // nothing a restart needs.
    std::uint64_t durable_changes() const { return name_changes_; }
    // What the address block claims.
    std::uint64_t names_pinned_by(const AddressBlock& block) const { return name_blocks_.held(block); }
    // Whether anyone stands in the cell, has loaded it or simulates it.
    bool in_use(const protocol::CellId& cell) const;
    // Drops the player's claim on the cell unless it stands in or has loaded
    // it (after a refused load).
    void settle_claim(protocol::PlayerId player, const protocol::CellId& cell);

    // ---- Standing in cells ---------------------------------------------------
    // Ascending id order; empty for a cell nobody stands in.
    const PlayerSet& members(const protocol::CellId& cell) const;
    // Whether the store keeps a member set for the cell.
    bool occupied(const protocol::CellId& cell) const { return cell_members_.contains(cell); }
    // The members after the addition.
    const PlayerSet& add_member(const protocol::CellId& cell, protocol::PlayerId player);
    // The number of members left.
    std::size_t remove_member(const protocol::CellId& cell, protocol::PlayerId player);

    // ---- Simulation loads ----------------------------------------------------
    // Whether the player has loaded the cell, or may load one more.
    bool may_load(protocol::PlayerId player, const protocol::CellId& cell) const;
    // Whether the player had not loaded the cell before.
    bool add_load(protocol::PlayerId player, const protocol::CellId& cell);
    void remove_load(protocol::PlayerId player, const protocol::CellId& cell);
    // Null when the player has loaded nothing.
    const CellSet* loads_of(protocol::PlayerId player) const;
    // Null when nobody has loaded the cell.
    const PlayerSet* loaders_of(const protocol::CellId& cell) const;
    // Standing in the cell or having loaded it.
    bool observes(protocol::PlayerId player, const protocol::CellId& cell) const;

    // ---- Authority -----------------------------------------------------------
    const CellAuthority* authority_of(const protocol::CellId& cell) const;
    // Records `simulator` under the next generation, which it returns.
    std::uint64_t assign(const protocol::CellId& cell, protocol::PlayerId simulator);
    // An id of the released cell may move to another cell with the next
    // report naming it, so the caller clears what the cell's simulator kept
    // under its ids before it handles another report.
    std::optional<CellAuthority> release(const protocol::CellId& cell);
    std::size_t cells_held_by(protocol::PlayerId player) const;
    // Whether the cell was not stranded already.
    bool strand(const protocol::CellId& cell) { return stranded_cells_.insert(cell).second; }
    bool is_stranded(const protocol::CellId& cell) const { return stranded_cells_.contains(cell); }
    // The first loader, in ascending id order, that may take the cell over.
    std::optional<protocol::PlayerId> first_eligible_loader(const protocol::CellId& cell, std::uint64_t now,
                                                            std::optional<protocol::PlayerId> passed_over = {}) const;

    // ---- World liveness ------------------------------------------------------
    StallRules stall_rules() const { return rules_; }
    void set_stall_rules(StallRules rules) { rules_ = rules; }
    void begin_world_liveness(protocol::PlayerId player, std::uint64_t now);
    void record_world_tick(protocol::PlayerId player, std::uint32_t world_tick, std::uint64_t now);
    void declare_world_pause(protocol::PlayerId player, bool paused, WorldPauseReason reason, std::uint64_t now);
    // Null when the player has no record.
    const WorldLiveness* liveness_of(protocol::PlayerId player) const;
    bool world_stalled(protocol::PlayerId player, std::uint64_t now) const;
    bool eligible_for_stall_takeover(protocol::PlayerId player, std::uint64_t now) const;

    // A sweep runs at most once per clock second and never with stall
    // detection off; false when this one should not run.
    bool begin_stall_sweep(std::uint64_t now);
    std::optional<std::uint64_t> last_stall_sweep_secs() const { return last_stall_sweep_secs_; }
    // Flags (once) every world that has newly stopped.
    void report_stopped_worlds(std::uint64_t now);
    // The simulated cells whose simulator's world has stopped, in cell order.
    std::vector<std::pair<protocol::CellId, protocol::PlayerId>> stalled_authorities(std::uint64_t now) const;

    // Drops the liveness record and any load left. The leave and unload steps
    // of a disconnect end the loads first, since they tell the players.
    void forget_player(protocol::PlayerId player);
    // Whether anything is kept for the player.
    bool holds_player(protocol::PlayerId player) const;

private:
    using NameList = std::vector<const protocol::SyncCellId*>;
    // A report naming the id for another cell than the one it names.
    struct Wait {
        protocol::PlayerId player;
        protocol::CellId cell;
    };
    struct KnownCell {
        protocol::CellId cell;                                    // what the id names
        std::uint32_t claimants = 0;                              // present players naming the cell by it
        std::list<const protocol::SyncCellId*>::iterator learnt;  // place in `learn_order_`
        std::vector<Wait> waiting{};                              // oldest first
    };
    struct CellNames {
        NameList names;  // first learnt first
        const protocol::SyncCellId* preferred = nullptr;
        const protocol::SyncCellId* simulators = nullptr;  // the id its last simulator named it by
        std::optional<protocol::PlayerId> simulator;       // that simulator, where known
        std::optional<std::uint64_t> unused_since;         // when the cell last went out of use
        bool restored = false;                             // put back by a restart, not used since
        // The name and simulator last counted as a change for the save (see
        // `durable_changes`); none once the cell came into use out of its
        // grace, as the save then no longer holds it.
        const protocol::SyncCellId* saved = nullptr;
        std::optional<protocol::PlayerId> saved_simulator;
    };
    // A player's claims: one id per cell, each naming that cell or waiting
    // for it.
    struct PlayerNames {
        AddressBlock block;  // charged for each claim, recorded at the first
        std::unordered_map<protocol::CellId, const protocol::SyncCellId*> by_cell;
        std::optional<protocol::CellId> beyond_share;  // the cell claimed past the block's share
    };
    using KnownCells = std::unordered_map<protocol::SyncCellId, KnownCell>;

    // Whether the id may not move away from the cell it names.
    bool held(const KnownCell& entry) const {
        return entry.claimants != 0 || in_use(entry.cell) || in_grace(entry.cell);
    }
    bool in_grace(const protocol::CellId& cell) const;
    // Whether the reporter last simulated the id's cell under the id and
    // nobody uses that cell now (see above).
    bool returns_to(const KnownCell& entry, const protocol::SyncCellId* name, protocol::PlayerId reporter) const;
    // Counts a change for the save when the cell is in use under a name or
    // simulator the save does not hold; `was_kept`: the cell was in use or
    // in its grace before the change that brought this.
    void note_saved_name(const protocol::CellId& cell, bool was_kept = true);
    // Records the moment the cell went out of use, if it did.
    void note_use_ended(const protocol::CellId& cell);
    // Whether the id may not be forgotten.
    static bool kept(const KnownCell& entry) { return entry.claimants != 0 || !entry.waiting.empty(); }
    void add_wait(protocol::PlayerId player, const AddressBlock& block, const protocol::CellId& cell,
                  KnownCells::iterator known);
    // Finds or adds the id, moving it to `cell` (the caller checked it is
    // not held); the end when the table is full of claimed ids.
    KnownCells::iterator find_or_add(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell);
    void add_claim(protocol::PlayerId player, const AddressBlock& block, KnownCells::iterator known);
    void drop_claim(protocol::PlayerId player, const protocol::CellId& cell);
    void list_name(const protocol::CellId& cell, const protocol::SyncCellId* name);
    void unlist_name(const protocol::CellId& cell, const protocol::SyncCellId* name);
    void choose_name(const protocol::CellId& cell);
    // Forgets the cell's oldest unclaimed ids beyond its bound.
    void trim_unclaimed(const protocol::CellId& cell);
    // Forgets one id nobody claims; false when the search found none.
    bool forget_unused_sync_cell();
    void forget(KnownCells::iterator known);

    std::unordered_map<protocol::CellId, PlayerSet> cell_members_;
    // The keys of `sync_cells_` are pointed to from `learn_order_`,
    // `cell_names_` and `player_names_`: nodes of an unordered map do not
    // move.
    KnownCells sync_cells_;
    // Least recently learnt first.
    std::list<const protocol::SyncCellId*> learn_order_;
    std::unordered_map<protocol::CellId, CellNames> cell_names_;
    std::unordered_map<protocol::PlayerId, PlayerNames> player_names_;
    // What each block and network claims: counted beside, never given up.
    using NameShares = ShareLedger<protocol::PlayerId>;
    NameShares name_blocks_{NameShares::counting({max_claimed_names_per_player})};
    // Ids with waiting reports.
    std::vector<const protocol::SyncCellId*> contested_;
    std::function<std::uint64_t()> clock_ = [] { return std::uint64_t{0}; };
    std::uint64_t name_grace_secs_ = default_cell_name_grace_secs;
    std::uint64_t name_changes_ = 0;
    std::unordered_map<protocol::PlayerId, CellSet> loaded_cells_;
    std::unordered_map<protocol::CellId, PlayerSet> cell_loaders_;
    std::unordered_map<protocol::CellId, CellAuthority> cell_authorities_;
    std::uint64_t next_authority_generation_ = 1;
    CellSet stranded_cells_;
    std::optional<std::uint64_t> last_stall_sweep_secs_;
    std::unordered_map<protocol::PlayerId, WorldLiveness> world_liveness_;
    StallRules rules_;
};

}  // namespace vyr::server
