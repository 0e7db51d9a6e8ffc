// Which cell each portable id names, as the server's rule has it: an id
// stays with the cell it names while that cell is in use, and for its grace
// after, whether or not the player who used it last is connected, and across
// a restart for the ids the save kept; a report naming it for another cell
// meanwhile waits, and the oldest wait takes it once the cell is out of use
// and past its grace. An honest cell's id that comes to
// name a hostile player's cell of its own spoils the honest cell, as a cell
// the rules hand to a hostile player does: that player came first.
#include <algorithm>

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
        const auto last = last_simulator_.find(*state.holder);
        if (options_.reach_mends && !cells_in_use().contains(*state.holder) && last != last_simulator_.end() &&
            last->second == p.id) {
            reached("name.moved_by_returning_simulator");
            state.holder = cell;
            state.given_at = ++names_given_;
            std::erase_if(state.waits, [&](const auto& wait) { return wait.second == cell; });
            return;
        }
        if (!cells_in_use().contains(*state.holder)) reached("name.kept_through_grace");
        state.waits.emplace_back(p.id, cell);
        return;
    }
    give_name(name, cell);
}

void Simulation::give_name(const SyncCellId& name, const CellId& cell) {
    NameState& state = names_[name];
    state.holder = cell;
    state.given_at = ++names_given_;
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
}

void Simulation::restore_names(const std::vector<CellNameRecord>& kept) {
    for (const CellNameRecord& record : kept) {
        names_[record.name].holder = record.cell;
        names_[record.name].given_at = ++names_given_;
        ended_use_[record.cell] = EndedUse{*now_, PlayerId{}};
    }
}

// A save keeps one id a cell, the one given it last.
std::vector<CellNameRecord> Simulation::names_to_keep() const {
    std::map<CellId, std::pair<std::uint64_t, SyncCellId>> latest;
    for (const auto& [name, state] : names_) {
        if (!state.holder || !name_held(*state.holder)) continue;
        auto& [at, kept] = latest[*state.holder];
        if (state.given_at >= at) {
            at = state.given_at;
            kept = name;
        }
    }
    std::vector<CellNameRecord> out;
    for (const auto& [cell, given] : latest) out.push_back({given.second, cell});
    return out;
}

// An id naming a cell in use that the latest take does not hold: the tick
// that gave it must have asked for a save, or a save must be due, else a
// kill forgets it and a client back first takes it.
void Simulation::check_new_names_saved() {
    if (version_ > taken_version_) return;
    const std::set<CellId> in_use = cells_in_use();
    for (const auto& [name, state] : names_) {
        if (!state.holder || !in_use.contains(*state.holder) || taken_names_.contains({name, *state.holder})) continue;
        add({"cell_name_asks_save",
             fmt::format("{} came to name cell {} and no save was asked for", protocol::debug::to_debug_string(name),
                         protocol::debug::to_debug_string(*state.holder))});
        taken_names_.emplace(name, *state.holder);  // once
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
    homes_carried_into_.clear();
    ended_use_.clear();
}

}  // namespace vyr::server::soundness_sim
