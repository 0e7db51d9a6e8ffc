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
//   cell is in use (someone stands in it, has loaded it or simulates it) or
//   a present player claims it. Meanwhile a report naming another cell by
//   the id is refused (`LearnedCell::Held`): the reporter's reports under the
//   id then name the cell others use it for, which it neither stands in nor
//   simulates. So no number of keys moves an id away from the cell its
//   present players use, and no private alias of a made-up cell reaches the
//   records of the real one. An id moves to the cell a report names once its
//   cell is left.
// - A refused report is remembered as the reporter's wait for the id, while
//   it uses the cell it named (one wait per cell, like a claim). When the id
//   is released (nobody claims or pins it and its cell is out of use), it
//   goes to the cell of the first wait whose player still uses it, and every
//   wait for that cell becomes a claim: players who entered a cell while
//   someone elsewhere held its id need not report it again once that one
//   leaves. Waits for another cell stay waiting. An id in use never moves.
// - A stored record that names a cell by its id (a moved reference's or an
//   actor's current cell) pins the id: while pinned it is neither forgotten
//   nor moved, so the record keeps meaning the cell it was stored for. Pins
//   are not saved, and neither are the records that make them: after a
//   restart every reference is again in the cell its identity names and no
//   id is pinned.
// - A cell's name in relays is the id most of its present claimants use;
//   a tie goes to the simulator's id, then to the first learnt.
// - Ids nobody claims (a player's earlier ids, those of cells left) are kept
//   up to `max_unclaimed_names_per_cell` a cell, and the table forgets the
//   least recently learnt of them when full. Such an id is safe to forget:
//   no present player reports it, and the next report naming it learns it
//   again.
// What one player pins is one id for each cell it uses (1 + 256). An address
// block pins 4 players' worth (block_shares.hpp), and beyond that each of its
// players pins the id of the cell it stands in (one more a player), so
// players behind one address always keep the names of the cells they stand
// in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/authority_rules.hpp"
#include "session/core/block_shares.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/player_retention.hpp"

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
// one player are 14 KiB. A wait is a player, a cell and a block (40 bytes)
// in the id's list and a 32-byte node in the player's map: about 100 bytes,
// 26 KiB for a player waiting on every cell it uses, plus the id's list
// (about 130 bytes, and a copy of a long plug-in name) for each id waited
// on.
inline constexpr std::size_t max_known_cells = 131'072;
// Ids pinned at once by stored records. The records are bounded
// (`max_moved_references` moved references and `max_created_actors` actors,
// 131,072 in all), but many share an id: an honest world has objects moved
// into some hundreds of cells. Half the id table keeps the other half for the
// ids present players claim and report; a record that would pin one id more
// is not kept (the reference stays where it was recorded).
inline constexpr std::size_t max_pinned_cells = max_known_cells / 2;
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
// Ids one player pins: one for the cell it stands in and each it has loaded.
inline constexpr std::size_t max_claimed_names_per_player = 1 + 256;

// What became of a portable id a player reported.
enum class LearnedCell : std::uint8_t {
    Known,      // learnt now, or known before under this cell
    ShareFull,  // learnt, but the reporter's address block pins as many ids as it may
    TableFull,  // `max_known_cells` ids, none of them forgettable: not learnt
    Held,       // the id names another cell in use: not learnt for this one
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
    // What the address block pins.
    std::uint64_t names_pinned_by(const AddressBlock& block) const { return name_blocks_.held(block); }
    // Whether anyone stands in the cell, has loaded it or simulates it.
    bool in_use(const protocol::CellId& cell) const;
    // Drops the player's claim on the cell, and its wait, unless it stands in
    // or has loaded it (after a refused load).
    void settle_claim(protocol::PlayerId player, const protocol::CellId& cell);
    // The id the player's refused report named the cell by, while it waits
    // for it (see above); null when it waits for none.
    const protocol::SyncCellId* awaited_by(protocol::PlayerId player, const protocol::CellId& cell) const;

    // ---- Ids stored records name -------------------------------------------
    // Pins the id for one more stored record (see above). False, and nothing
    // pinned, for an id not known (a record naming it would name no cell) or
    // one more than `max_pinned_cells` ids.
    [[nodiscard]] bool pin(const protocol::SyncCellId& sync_cell);
    // Ends one record's pin; the last may hand the id over to waiting players.
    void unpin(const protocol::SyncCellId& sync_cell);
    std::uint32_t pins_of(const protocol::SyncCellId& sync_cell) const;
    std::size_t pinned_cell_count() const { return pinned_cells_; }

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
    // Releasing a cell may release its ids too; the caller hands them over
    // (`hand_over_released`) once it has cleared what the cell's simulator
    // kept under them, so none of it passes to the cell that takes an id.
    std::optional<CellAuthority> release(const protocol::CellId& cell);
    // Hands each id released since to the players waiting for it (see
    // above), and returns each id handed over with the player now claiming
    // it. The other operations that may release an id end with it.
    std::vector<std::pair<protocol::SyncCellId, protocol::PlayerId>> hand_over_released();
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
    struct KnownCell {
        protocol::CellId cell;                                    // what the id names
        std::uint32_t claimants = 0;                              // present players naming the cell by it
        std::uint32_t pins = 0;                                   // stored records naming the cell by it
        std::list<const protocol::SyncCellId*>::iterator learnt;  // place in `learn_order_`
    };
    struct CellNames {
        NameList names;  // first learnt first
        const protocol::SyncCellId* preferred = nullptr;
    };
    // A player's claims: one id per cell, each naming that cell.
    struct PlayerNames {
        AddressBlock block;  // charged for each claim, recorded at the first
        std::unordered_map<protocol::CellId, const protocol::SyncCellId*> by_cell;
        std::optional<protocol::CellId> beyond_share;  // the cell claimed past the block's share
    };
    using KnownCells = std::unordered_map<protocol::SyncCellId, KnownCell>;

    // A refused report's player, the cell it named and the block it would be
    // charged to once claimed.
    struct Wait {
        protocol::PlayerId player;
        protocol::CellId cell;
        AddressBlock block;
    };
    // Each player's waits, by cell; the ids point to the keys of `waits_`.
    using PlayerWaits = std::unordered_map<protocol::CellId, const protocol::SyncCellId*>;

    // Whether the id may not move away from the cell it names.
    bool held(const KnownCell& entry) const { return kept(entry) || in_use(entry.cell); }
    // Whether the id may not be forgotten.
    static bool kept(const KnownCell& entry) { return entry.claimants != 0 || entry.pins != 0; }
    LearnedCell learn_claim(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell,
                            protocol::PlayerId reporter, const AddressBlock& block, CellUse use);
    void wait_for(const protocol::SyncCellId& sync_cell, protocol::PlayerId player, const protocol::CellId& cell,
                  const AddressBlock& block);
    void stop_waiting(protocol::PlayerId player, const protocol::CellId& cell);
    // Notes that the id may have been released, for `hand_over_released`.
    void note_release(const protocol::SyncCellId& sync_cell);
    void note_release_of_cell(const protocol::CellId& cell);
    void hand_over(const protocol::SyncCellId& sync_cell);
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
    BlockShares name_blocks_{max_claimed_names_per_player};
    std::unordered_map<protocol::PlayerId, CellSet> loaded_cells_;
    std::unordered_map<protocol::CellId, PlayerSet> cell_loaders_;
    std::unordered_map<protocol::CellId, CellAuthority> cell_authorities_;
    std::uint64_t next_authority_generation_ = 1;
    CellSet stranded_cells_;
    std::optional<std::uint64_t> last_stall_sweep_secs_;
    std::unordered_map<protocol::PlayerId, WorldLiveness> world_liveness_;
    StallRules rules_;
    // Ids with at least one pin.
    std::size_t pinned_cells_ = 0;
    // Waits by id, first refused first, and by player.
    std::unordered_map<protocol::SyncCellId, std::vector<Wait>> waits_;
    std::unordered_map<protocol::PlayerId, PlayerWaits> player_waits_;
    // Ids that may have been released since the last hand-over.
    std::vector<protocol::SyncCellId> released_;
    bool handing_over_ = false;
    std::vector<std::pair<protocol::SyncCellId, protocol::PlayerId>> handed_over_;
};

}  // namespace vyr::server
