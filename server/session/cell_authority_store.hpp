// Cells and who simulates them: the players standing in each cell, the cells
// each player's game has loaded, the simulator of each loaded cell, and the
// world-liveness records that decide when a simulator has stopped.
//
// The store keeps the records consistent (a load is always mirrored by a
// loader entry, an empty set is never kept); numbering events and telling the
// players stays with `Session`.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/identifiers.hpp"
#include "session/authority.hpp"
#include "session/id_sets.hpp"

namespace vyr::server {

class CellAuthorityStore {
public:
    // ---- Portable cell ids -------------------------------------------------
    void learn_sync_cell(const protocol::SyncCellId& sync_cell, const protocol::CellId& cell);
    // Null for a portable id never learnt.
    const protocol::CellId* cell_of(const protocol::SyncCellId& sync_cell) const;
    // Any one portable id learnt for the cell.
    std::optional<protocol::SyncCellId> sync_cell_of(const protocol::CellId& cell) const;
    // Whether some portable id learnt for the cell satisfies `pred`.
    template <class Pred>
    bool any_sync_cell_of(const protocol::CellId& cell, Pred&& pred) const {
        for (const auto& [sync_cell, mapped] : sync_cells_) {
            if (mapped == cell && pred(sync_cell)) return true;
        }
        return false;
    }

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
    std::unordered_map<protocol::CellId, PlayerSet> cell_members_;
    std::unordered_map<protocol::SyncCellId, protocol::CellId> sync_cells_;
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
