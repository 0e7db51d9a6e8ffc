// Which cell each portable id names, as the server's rule has it: an id
// stays with the cell it names while that cell is in use, and for its grace
// after, whether or not the player who used it last is connected, and across
// a restart for the ids the save kept; a report naming it for another cell
// meanwhile waits, and the oldest wait takes it once the cell is out of use
// and past its grace; only the cell's last simulator, naming another cell by
// its id while nobody uses the cell, moves it at once. A save keeps one id
// a cell, its simulator's. An honest cell's id that comes to
// name a hostile player's cell of its own spoils the honest cell, as a cell
// the rules hand to a hostile player does: that player came first.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "protocol/debug_format.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {

std::set<CellId> Simulation::cells_in_use() const {
    std::set<CellId> cells;
    for (const Player& p : players_) {
        if (!p.connected) continue;
        if (p.stands) cells.insert(*p.stands);
        cells.insert(p.loads.begin(), p.loads.end());
    }
    return cells;
}

bool Simulation::name_held(const CellId& cell) const {
    if (cells_in_use().contains(cell)) return true;
    if (in_use_before_.contains(cell)) return name_grace_ > 0;
    const auto ended = ended_use_.find(cell);
    return ended != ended_use_.end() && *now_ - ended->second.at < name_grace_;
}

void Simulation::learn_name(const Player& p, const CellId& cell, const SyncCellId& name) {
    NameState& state = names_[name];
    const auto earlier = p.named.find(cell);
    const bool waiting = std::find(state.waits.begin(), state.waits.end(), std::pair{p.id, cell}) != state.waits.end();
    if (earlier != p.named.end() && earlier->second == name && (state.holder == cell || waiting)) return;
    // Its earlier name of the cell, waiting or not, is no longer its claim.
    if (earlier != p.named.end()) std::erase(names_[earlier->second].waits, std::pair{p.id, cell});
    if (state.holder && *state.holder != cell && name_held(*state.holder)) {
        // The cell's last simulator back with another local cell for it
        // (another load order) while nobody uses it: the same player, whose
        // report moves the id at once.
        const auto last = simulator_names_.find(*state.holder);
        if (!cells_in_use().contains(*state.holder) && last != simulator_names_.end() &&
            last->second == std::pair{name, p.id}) {
            reached("name.moved_by_returning_simulator");
            return give_name(name, cell);
        }
        if (!cells_in_use().contains(*state.holder)) reached("name.kept_through_grace");
        state.waits.emplace_back(p.id, cell);
        return;
    }
    give_name(name, cell);
}

// The id comes to name the cell, listed after the cell's other ids; the
// cell it named before loses it as its simulator's id.
void Simulation::move_name(const SyncCellId& name, const CellId& cell) {
    NameState& state = names_[name];
    if (state.holder == cell) return;
    if (state.holder) {
        const auto simulators = simulator_names_.find(*state.holder);
        if (simulators != simulator_names_.end() && simulators->second.first == name) {
            simulator_names_.erase(simulators);
        }
    }
    state.holder = cell;
    state.given_at = ++names_given_;
}

void Simulation::give_name(const SyncCellId& name, const CellId& cell) {
    NameState& state = names_[name];
    move_name(name, cell);
    std::erase_if(state.waits, [&](const auto& wait) { return wait.second == cell; });
    if (cell == cell_id(name)) {
        if (homes_carried_into_.erase(name) != 0) reached("name.home_back_after_carry");
        return;
    }
    const std::vector<SyncCellId> honest = honest_cells();
    if (std::find(honest.begin(), honest.end(), name) == honest.end() &&
        (name.is_interior() || name.form != form(field_worldspace))) {
        return;
    }
    reached("hostile.name_held");
    model_.spoiled.insert(name);
    spoil_pending_ = true;
}

// After each tick: cells that went out of use, waits whose players no
// longer use their cells, and the names handed to the oldest waits.
void Simulation::follow_names(const std::set<CellId>& in_use_before, PlayerId actor) {
    const std::set<CellId> in_use = cells_in_use();
    for (const CellId& cell : in_use_before) {
        if (!in_use.contains(cell)) ended_use_[cell] = EndedUse{*now_, actor};
    }
    for (auto& [name, state] : names_) {
        std::erase_if(state.waits, [&](const auto& wait) {
            const Player* p = nullptr;
            for (const Player& q : players_) {
                if (q.id == wait.first) p = &q;
            }
            if (p == nullptr || !p->connected) return true;
            const auto named = p->named.find(wait.second);
            return named == p->named.end() || named->second != name ||
                   !(p->stands == wait.second || p->loads.contains(wait.second));
        });
    }
    for (auto& [name, state] : names_) {
        if (state.waits.empty() || (state.holder && name_held(*state.holder))) continue;
        reached("name.handed_to_waiting_cell");
        give_name(name, state.waits.front().second);
    }
    follow_simulator_names();
}

// A cell's simulator naming it by an id that names it makes that id the
// cell's simulator's id, kept after the simulator goes for as long as the
// id names the cell.
void Simulation::follow_simulator_names() {
    for (const Player& q : players_) {
        if (!q.connected) continue;
        for (const auto& [cell, generation] : q.generation) {
            const auto named = q.named.find(cell);
            if (named == q.named.end()) continue;
            const auto state = names_.find(named->second);
            if (state != names_.end() && state->second.holder == cell) simulator_names_[cell] = {named->second, q.id};
        }
    }
}

std::size_t Simulation::claimants(const SyncCellId& name, const CellId& cell) const {
    return static_cast<std::size_t>(std::count_if(players_.begin(), players_.end(), [&](const Player& q) {
        const auto named = q.named.find(cell);
        return q.connected && named != q.named.end() && named->second == name;
    }));
}

void Simulation::restore_names(const std::vector<CellNameRecord>& kept) {
    for (const CellNameRecord& record : kept) {
        names_[record.name].holder = record.cell;
        names_[record.name].given_at = ++names_given_;
        simulator_names_[record.cell] = {record.name, record.simulator};
        ended_use_[record.cell] = EndedUse{*now_, PlayerId{}};
    }
}

// A save keeps one id a cell in use or in its grace: the one its last
// simulator named it by while that id names it, else the one most present
// players name it by, the first given it on a tie. Ids a hostile player
// gave the cell later never displace its simulator's.
std::vector<CellNameRecord> Simulation::names_to_keep() const {
    struct Best {
        std::size_t claimants = 0;
        std::uint64_t given_at = 0;
        SyncCellId name;
    };
    std::map<CellId, Best> best;
    for (const auto& [name, state] : names_) {
        if (!state.holder || !name_held(*state.holder)) continue;
        const CellId& cell = *state.holder;
        const auto simulators = simulator_names_.find(cell);
        const bool simulators_name = simulators != simulator_names_.end() && simulators->second.first == name;
        const std::size_t count = simulators_name ? SIZE_MAX : claimants(name, cell);
        const auto [kept, first] = best.try_emplace(cell, Best{count, state.given_at, name});
        if (!first && (count > kept->second.claimants ||
                       (count == kept->second.claimants && state.given_at < kept->second.given_at))) {
            kept->second = Best{count, state.given_at, name};
        }
    }
    std::vector<CellNameRecord> out;
    for (const auto& [cell, kept] : best) {
        const auto simulators = simulator_names_.find(cell);
        const bool simulators_name = simulators != simulator_names_.end() && simulators->second.first == kept.name;
        out.push_back({kept.name, cell, simulators_name ? simulators->second.second : PlayerId{}});
    }
    return out;
}

// The id a save would keep for a cell in use that the latest take does not
// hold: the tick that made it so must have asked for a save, or a save must
// be due, else a kill forgets it and a client back first takes it. (Other
// ids of the cell are not kept by any save.)
void Simulation::check_new_names_saved() {
    if (version_ > taken_version_) return;
    const std::set<CellId> in_use = cells_in_use();
    for (const CellNameRecord& r : names_to_keep()) {
        if (!in_use.contains(r.cell) || taken_names_.contains({r.name, r.cell})) continue;
        add({"cell_name_asks_save",
             fmt::format("{} came to name cell {} and no save was asked for", protocol::debug::to_debug_string(r.name),
                         protocol::debug::to_debug_string(r.cell))});
        taken_names_.emplace(r.name, r.cell);  // once
    }
}

// The save holds the ids the model's take held, no other.
void Simulation::check_names_kept(const std::vector<CellNameRecord>& saved) {
    std::set<std::pair<SyncCellId, CellId>> held;
    std::set<std::pair<SyncCellId, CellId>> kept;
    for (const CellNameRecord& r : saved) held.emplace(r.name, r.cell);
    for (const CellNameRecord& r : written_names_) kept.emplace(r.name, r.cell);
    if (held == kept) return;
    std::string detail;
    for (const auto& [name, cell] : kept) {
        if (!held.contains({name, cell})) detail += fmt::format(" lost {:?}->{:?};", name, cell);
    }
    for (const auto& [name, cell] : held) {
        if (!kept.contains({name, cell})) detail += fmt::format(" extra {:?}->{:?};", name, cell);
    }
    add({"cell_names_kept_by_save", "the save's ids differ from the model's:" + detail});
}

void Simulation::forget_names() {
    names_.clear();
    simulator_names_.clear();
    homes_carried_into_.clear();
    ended_use_.clear();
}

}  // namespace vyr::server::soundness_sim
