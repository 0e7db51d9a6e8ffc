// How honest players move: they step out through a door and back, change
// cells, leave, disconnect and come back, load and unload their neighbours'
// cells, carry and throw objects, and stall. Cells change hands by the
// rules (the simulator leaves, unloads or stalls and a loader takes over),
// and every player's game knows only what it is told: the cells it
// simulates come from `CellAuthorityAssigned` and `CellAuthorityReleased`.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

using Ev = protocol::ServerEvent;
using protocol::AuthorityReason;

// Walking into a neighbouring exterior cell keeps the one left loaded.
bool keeps_loaded(const CellId& from, const CellId& to) {
    return from.is_exterior() && to.is_exterior() && from.form == to.form && std::abs(from.grid_x - to.grid_x) <= 1 &&
           std::abs(from.grid_y - to.grid_y) <= 1;
}

// Stall detection while a stall is played out; off otherwise, as a server
// whose players all tick.
constexpr std::uint64_t stall_seconds = 10;

}  // namespace

// The honest players' homes and yards and the hub: the cells whose records
// the model checks.
std::vector<SyncCellId> Simulation::honest_cells() const {
    std::vector<SyncCellId> cells;
    for (std::size_t i = 0; i < honest_count; ++i) {
        cells.push_back(sync_of(players_[i].home));
        cells.push_back(sync_of(players_[i].yard));
    }
    cells.push_back(sync_of(hub_cell));
    return cells;
}

bool Simulation::is_honest(PlayerId id) const {
    return id.value != 0 &&
           std::any_of(players_.begin(), players_.end(), [&](const Player& p) { return p.honest && p.id == id; });
}

bool Simulation::simulates(const Player& p, const SyncCellId& cell) const {
    return p.connected && p.generation.contains(cell_id(cell));
}

bool Simulation::observes(const Player& p, const SyncCellId& cell) const {
    const CellId c = cell_id(cell);
    return p.connected && (p.stands == c || p.loads.contains(c));
}

// What its game may act on: a cell it stands in or simulates, or one over
// an exterior border of the cell it stands in; a cell it only loads is not.
bool Simulation::reaches(const Player& p, const SyncCellId& cell) const {
    if (!p.connected) return false;
    const CellId c = cell_id(cell);
    if (simulates(p, cell) || p.stands == c) return true;
    return p.stands && c.is_exterior() && p.stands->is_exterior() && c.form == p.stands->form &&
           std::abs(c.grid_x - p.stands->grid_x) <= 1 && std::abs(c.grid_y - p.stands->grid_y) <= 1;
}

Player* Simulation::honest_simulator_of(const SyncCellId& cell) {
    for (Player& p : players_) {
        if (p.honest && simulates(p, cell)) return &p;
    }
    return nullptr;
}

void Simulation::forget_whereabouts(Player& p) {
    p.stands.reset();
    p.loads.clear();
    p.to_seed.clear();
    p.named.clear();
    p.leases.clear();
}

bool Simulation::name_taken_refusal(const std::string& detail) const {
    if (detail.find("NotCellAuthority") == std::string::npos && detail.find("PlayerNotInCell") == std::string::npos &&
        detail.find("UnknownCell") == std::string::npos && detail.find("UnsupportedReference") == std::string::npos &&
        detail.find("HeldObjectGrabRejected") == std::string::npos) {
        return false;
    }
    // An object made while a hostile cell held its cell's id was recorded
    // in that hostile cell, and stays there when the id comes back: it is
    // part of the spoiled cell. So is a placed object the hostile cell's
    // simulator moved there. Any other placed object of the cell is where
    // its identity says, and the cell's simulator acts on it again once the
    // id is back.
    if (acting_reference_ && model_.spoiled.contains(acting_reference_->cell)) {
        if (acting_reference_->is_server_created()) return true;
        const CellId* recorded = runtime_->session().world_objects.moved_cell_id_of(*acting_reference_);
        if (recorded != nullptr && *recorded != cell_id(acting_reference_->cell)) return true;
    }
    // An object carried or thrown into a cell whose id a hostile cell held
    // lies in that hostile cell.
    for (const ObjectModel& o : model_.objects) {
        if (acting_reference_ && o.reference == *acting_reference_ && o.moved_to &&
            (name_taken(*o.moved_to) || model_.spoiled.contains(*o.moved_to))) {
            return true;
        }
    }
    // Else only a taken id of the cell the command names, or of the
    // reference's own cell, excuses it; a command naming no cell is excused
    // by any honest cell's taken id.
    if (named_cell_) return name_taken(*named_cell_) || (acting_reference_ && name_taken(acting_reference_->cell));
    const std::vector<SyncCellId> honest = honest_cells();
    return std::any_of(honest.begin(), honest.end(), [&](const SyncCellId& c) { return name_taken(c); });
}

bool Simulation::name_taken(const SyncCellId& honest_cell) const {
    const auto state = names_.find(honest_cell);
    return state != names_.end() && state->second.holder && *state->second.holder != cell_id(honest_cell);
}

// The server's own cell rules, for whoever sent the command.
void Simulation::follow_cells(const RuntimeCommand& command) {
    if (const auto* gone = command.get_if<RuntimeCommand::DisconnectPlayer>()) {
        if (Player* p = by_id(gone->player_id)) {
            forget_whereabouts(*p);
            p->connected = false;  // before the names it used are handed on
        }
        return;
    }
    const auto* client = command.get_if<ClientCommand>();
    const auto* message = client == nullptr ? nullptr : std::get_if<protocol::ReliableClientMessage>(&client->body);
    if (message == nullptr) return;
    if (const auto* e = message->get_if<M::EnterCell>()) {
        Player* p = by_id(e->player_id);
        if (p == nullptr) return;
        // Entering the cell it stands in again may give it another name.
        if (p->stands && *p->stands != e->cell_id) p->left = *p->stands;
        if (p->stands && *p->stands != e->cell_id && !keeps_loaded(*p->stands, e->cell_id)) {
            p->loads.erase(*p->stands);
            p->named.erase(*p->stands);
        }
        p->stands = e->cell_id;
        p->loads.insert(e->cell_id);
        drop_leases_left(*p);
        if (e->sync_cell_id) name_cell(*p, e->cell_id, *e->sync_cell_id);
    } else if (const auto* l = message->get_if<M::LeaveCell>()) {
        if (Player* p = by_id(l->player_id)) {
            if (p->stands) p->left = *p->stands;
            forget_whereabouts(*p);
        }
    } else if (const auto* load = message->get_if<M::LoadSimulationCell>()) {
        Player* p = by_id(load->player_id);
        if (p == nullptr) return;
        p->loads.insert(load->cell_id);
        if (load->sync_cell_id) name_cell(*p, load->cell_id, *load->sync_cell_id);
    } else if (const auto* unload = message->get_if<M::UnloadSimulationCell>()) {
        Player* p = by_id(unload->player_id);
        if (p == nullptr) return;
        p->loads.erase(unload->cell_id);
        if (p->stands != unload->cell_id) p->named.erase(unload->cell_id);
        drop_leases_left(*p);
    } else if (const auto* report = message->get_if<M::ReportWorldMutation>()) {
        if (Player* p = by_id(client->actor)) apply_accepted_report(*p, report->mutation);
    } else if (const auto* seed = message->get_if<M::SeedActorRoster>()) {
        for (const protocol::ActorRosterEntry& entry : seed->snapshot.entries) {
            note_listed_by_name(client->actor, entry.reference);
        }
    } else if (const auto* change = message->get_if<M::ReportActorRosterChange>()) {
        if (const auto* listed = change->change.get_if<protocol::ActorRosterChange::Upserted>()) {
            note_listed_by_name(client->actor, listed->entry.reference);
        }
    } else if (const auto* seen = message->get_if<M::ReportReferenceStateObserved>()) {
        // What the cell's simulator sees is its report; anyone else's
        // observation only asks the simulator or is corrected.
        const protocol::ReferenceStateObservation& o = seen->observation;
        Player* p = by_id(client->actor);
        if (p != nullptr && simulates(*p, o.reference.cell)) {
            apply_accepted_report(*p, {o.cell, o.reference, o.observed.to_mutation_kind()});
        }
    }
}

// A restored actor that never moved stands in the cell its identity's id
// names now: while a hostile player holds that id, the server reads it as
// standing in the hostile's cell, whose simulator may then list it in a
// cell of its own (part of the open fault of a kept name).
void Simulation::note_listed_by_name(PlayerId lister, const ReferenceIdentity& reference) {
    if (is_honest(lister)) return;
    for (const ActorModel& a : model_.actors) {
        if (a.reference == reference && name_taken(a.cell)) listed_by_name_.insert(reference);
    }
}

// Names players give cells: the server's rule for which cell an id names is
// followed in sim_names.cpp; a hostile player naming a cell of its own by an
// honest cell's id is noted, so that its records there are told apart.
void Simulation::name_cell(Player& p, const CellId& cell, const SyncCellId& name) {
    learn_name(p, cell, name);
    p.named[cell] = name;
    if (cell != cell_id(name) && !p.honest) {
        model_.aliased_by[name].insert(p.id);
        note_alias_simulators(cell);
    }
}

// Whoever simulates a cell a hostile player names by an honest cell's id
// files its records under that id.
void Simulation::note_alias_simulators(const CellId& cell) {
    for (const Player& q : players_) {
        const auto named = q.named.find(cell);
        if (q.honest || !q.connected || named == q.named.end() || cell_id(named->second) == cell) continue;
        for (const Player& r : players_) {
            if (r.connected && r.generation.contains(cell)) model_.aliased_by[named->second].insert(r.id);
        }
    }
}

// An accepted report on an honest door or object by a player the server has
// at its real cell (a name given to another cell reaches nothing): the
// record the honest players read back.
void Simulation::apply_accepted_report(const Player& p, const protocol::WorldMutation& m) {
    for (const DoorModel& d : model_.doors) {
        if (d.reference == m.reference && observes(p, d.reference.cell)) return model_.apply_told(m, p.id);
    }
    for (const ObjectModel& o : model_.objects) {
        if (o.reference == m.reference && observes(p, o.current())) return model_.apply_told(m, p.id);
    }
}

// A change an honest player's game shows: told of a door or object of a cell
// it has loaded.
bool Simulation::told_of_honest_change(PlayerId target, const protocol::WorldMutation& m) const {
    const auto it = std::find_if(players_.begin(), players_.end(),
                                 [&](const Player& p) { return p.honest && p.connected && p.id == target; });
    if (it == players_.end()) return false;
    for (const DoorModel& d : model_.doors) {
        if (d.reference == m.reference) return observes(*it, d.reference.cell);
    }
    for (const ObjectModel& o : model_.objects) {
        if (o.reference == m.reference) return observes(*it, o.current());
    }
    return false;
}

void Simulation::follow_authority(const OutboundMessage& m) {
    const protocol::CommittedEvent* e = m.event();
    Player* target = by_id(m.target);
    if (const auto* r = e->event.get_if<Ev::CellAuthorityReleased>()) {
        if (target != nullptr) target->generation.erase(r->cell_id);
        roster_kept_.erase(sync_for(r->cell_id));
        if (is_honest(m.target) && counted_authority_.insert({r->generation, true}).second) {
            reached("authority_released");
        }
        return;
    }
    const auto* a = e->event.get_if<Ev::CellAuthorityAssigned>();
    const SyncCellId cell = sync_for(a->cell_id);
    model_.simulated_by[cell].insert(a->simulator);
    if (target != nullptr && a->simulator == m.target) {
        last_simulator_[a->cell_id] = a->simulator;
        target->generation[a->cell_id] = a->generation;
        note_alias_simulators(a->cell_id);
        if (target->honest) target->to_seed.insert(cell);
    } else if (target != nullptr) {
        target->generation.erase(a->cell_id);
    }
    if (!counted_authority_.insert({a->generation, false}).second) return;
    const std::vector<SyncCellId> honest = honest_cells();
    const bool honest_cell = std::find(honest.begin(), honest.end(), cell) != honest.end() ||
                             (!cell.is_interior() && cell.form == form(field_worldspace));
    if (!is_honest(a->simulator)) {
        // The rules gave a hostile player an honest cell: it may spoil it.
        if (!honest_cell) return;
        reached("hostile_given_honest_cell");
        model_.spoiled.insert(cell);
        spoil_pending_ = true;  // the actors go once the step is over (sim_driver.cpp)
        return;
    }
    if (a->reason == AuthorityReason::PreviousSimulatorLeft ||
        a->reason == AuthorityReason::PreviousSimulatorUnloadedCell ||
        a->reason == AuthorityReason::PreviousSimulatorStalled ||
        a->reason == AuthorityReason::PreviousSimulatorDeclaredPause) {
        roster_kept_.insert(cell);
    } else {
        roster_kept_.erase(cell);
    }
    switch (a->reason) {
    case AuthorityReason::PreviousSimulatorLeft: reached("hand_over.leave"); break;
    case AuthorityReason::PreviousSimulatorUnloadedCell: reached("hand_over.unload"); break;
    case AuthorityReason::PreviousSimulatorStalled:
    case AuthorityReason::PreviousSimulatorDeclaredPause: reached("hand_over.stall"); break;
    default: break;
    }
}

// The simulator of a spoiled cell may kill the actors standing there,
// which empties their pockets.
void Simulation::settle_spoiled() {
    for (const ReferenceIdentity& taken : std::exchange(taken_actors_, {})) {
        const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{taken.id};
        std::erase_if(model_.chests, [&](const ChestModel& c) { return c.container == pockets; });
        std::erase_if(model_.actors, [&](const ActorModel& a) { return a.reference == taken; });
    }
    if (!std::exchange(spoil_pending_, false)) return;
    forget_spoiled_actors();
}

void Simulation::forget_spoiled_actors() {
    const auto spoiled = [&](const ActorModel& actor) { return model_.spoiled.contains(actor.cell); };
    for (const ActorModel& actor : model_.actors) {
        if (!spoiled(actor)) continue;
        const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{actor.reference.id};
        std::erase_if(model_.chests, [&](const ChestModel& c) { return c.container == pockets; });
    }
    std::erase_if(model_.actors, spoiled);
}

void Simulation::settle_honest() {
    for (Player& p : players_) {
        if (!p.honest || !p.connected || p.to_seed.empty()) continue;
        std::vector<SyncCellId> cells(p.to_seed.begin(), p.to_seed.end());
        p.to_seed.clear();
        std::shuffle(cells.begin(), cells.end(), rng_);
        for (const SyncCellId& cell : cells) {
            if (simulates(p, cell) && !model_.spoiled.contains(cell)) seed_roster(p, cell);
        }
    }
}

// After a restart the honest players come back first, or the hostile ones
// do (and may load the honest cells before them, which the rules allow).
void Simulation::rejoin_after_restart() {
    counted_authority_.clear();
    roster_kept_.clear();
    // Moved references are saved: each object lies where the file has it.
    const bool hostile_first = waits_first_ || chance(3);
    if (const auto first = std::exchange(waits_first_, std::nullopt)) {
        for (Player& h : players_) {
            if (h.key != first->first) continue;
            connect(h);
            if (h.connected) {
                send(h, "enter", M{M::EnterCell{h.id, cell_of(0x9100 + h.key), sync_of(first->second)}});
            }
        }
    }
    const auto hostile = [&] {
        for (Player& p : players_) {
            if (p.honest || p.filler || p.co_user || p.connected || !chance(2)) continue;
            connect(p);
            if (hostile_first && chance(2)) hostile_cells(p);
        }
    };
    if (hostile_first) hostile();
    for (Player& p : players_) {
        if (p.honest) connect(p);
    }
    for (Player& p : players_) {
        if (p.honest) enter_honest_cells(p);
    }
    if (hostile_first) {
        reached("reconnect_after_restart.hostile_first");
    } else {
        hostile();
    }
    reached("reconnect_after_restart");
}

bool Simulation::enter(Player& p, const SyncCellId& cell) {
    const std::optional<CellId> before = p.stands;
    const bool entered = send(p, "enter", M{M::EnterCell{p.id, cell_id(cell), cell}});
    if (entered && before && *before != cell_id(cell)) reached("cell_changed");
    return entered;
}

void Simulation::load(Player& p, const SyncCellId& cell) {
    send(p, "load", M{M::LoadSimulationCell{p.id, cell_id(cell), cell}});
}

void Simulation::honest_move(Player& p) {
    // The reach moves come on top of the others; an absence keeps its share
    // beside them, as its rarest path (one at the default grace) needs it.
    switch (pick(options_.reach_mends ? 17 : 13)) {
    case 0:
    case 1: return step_out_and_back(p);
    case 2: return change_cells(p);
    case 3: return leave_and_disconnect(p);
    case 4:
    case 5: return neighbour_cells(p);
    case 6: return carry_object(p);
    case 7: border_grab(p); return roll_over_border(p);
    case 8: return carry_across_restart(p);
    case 9: return walk_into_unloaded_neighbour(p);
    case 10: return away_while_waited(p);
    case 11: return list_then_release(p);
    case 12: return stall(p);
    case 13: return carry_through_doors(p);
    case 14: return change_load_order(p);
    case 15: return chance(3) ? enter_then_killed(p) : carry_through_doors(p);
    default: return away_while_waited(p);
    }
}

// Out through the home's door onto the porch, and back in a later step;
// a player that left its cell or went elsewhere comes home.
void Simulation::step_out_and_back(Player& p) {
    const CellId home = cell_of(p.home);
    if (!p.stands) {
        log(fmt::format("p{} comes home", p.key));
        return enter_honest_cells(p);
    }
    if (*p.stands == home) {
        log(fmt::format("p{} steps out onto the porch", p.key));
        enter(p, sync_of(porch_cell));
        return;
    }
    const bool from_porch = *p.stands == cell_of(porch_cell);
    log(fmt::format("p{} goes back in", p.key));
    if (enter(p, sync_of(p.home)) && from_porch) reached("door_reentered");
}

// Into a neighbour's home, the hub, the porch or a field.
void Simulation::change_cells(Player& p) {
    std::vector<SyncCellId> cells = {sync_of(hub_cell), sync_of(porch_cell)};
    for (std::size_t i = 0; i < honest_count; ++i) cells.push_back(sync_of(players_[i].home));
    for (std::int16_t x = 0; x < field_count; ++x) cells.push_back(field(x));
    const SyncCellId to = cells[pick(cells.size())];
    log(fmt::format("p{} goes to {}", p.key, protocol::debug::to_debug_string(to)));
    enter(p, to);
}

void Simulation::leave_and_disconnect(Player& p) {
    if (chance(2)) {
        log(fmt::format("p{} leaves its cell", p.key));
        if (send(p, "leave", M{M::LeaveCell{p.id}})) reached("left_cell");
        return;
    }
    log(fmt::format("p{} disconnects", p.key));
    send(p, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{p.id}});
    p.connected = false;
    p.generation.clear();
}

// A neighbour's cell loaded (a home or yard it looks into, the porch, a
// field of its grid), or one unloaded again.
void Simulation::neighbour_cells(Player& p) {
    std::vector<CellId> loaded;
    for (const CellId& c : p.loads) {
        if (c != p.stands) loaded.push_back(c);
    }
    if (!loaded.empty() && chance(2)) {
        const CellId c = loaded[pick(loaded.size())];
        log(fmt::format("p{} unloads {}", p.key, protocol::debug::to_debug_string(sync_for(c))));
        if (send(p, "unload", M{M::UnloadSimulationCell{p.id, c}})) reached("neighbour_unloaded");
        return;
    }
    std::vector<SyncCellId> cells = honest_cells();
    cells.push_back(sync_of(porch_cell));
    for (std::int16_t x = 0; x < field_count; ++x) cells.push_back(field(x));
    // Its game loads the cell an actor it saw walk off into went to.
    for (const ActorModel& a : model_.actors) {
        if (a.limbo_from && observes(p, *a.limbo_from) && chance(2)) cells = {a.cell};
    }
    std::erase_if(cells, [&](const SyncCellId& c) { return observes(p, c); });
    if (cells.empty()) return;
    const SyncCellId c = cells[pick(cells.size())];
    log(fmt::format("p{} loads {}", p.key, protocol::debug::to_debug_string(c)));
    if (send(p, "load", M{M::LoadSimulationCell{p.id, cell_id(c), c}})) reached("neighbour_loaded");
}

// It picks up an object where it stands and carries it through a door into
// another cell, or throws it so that it comes to rest in a cell another
// (or its own) game simulates, which reports it there.
void Simulation::carry_object(Player& p) {
    if (!p.stands) return;
    const SyncCellId here = sync_for(*p.stands);
    std::vector<ObjectModel*> near;
    for (ObjectModel& o : model_.objects) {
        if (!o.disabled && o.current() == here) near.push_back(&o);
    }
    if (near.empty()) return;
    ObjectModel& o = *near[pick(near.size())];
    std::uint32_t sequence = 0;
    const auto held = [&] {
        send(p, "carry", protocol::HeldObjectTransform{p.id, o.reference, ++sequence, {1, 2, 3}, {}});
    };
    const auto at_rest = [&](Player& sender, const SyncCellId& cell) {
        protocol::ObjectTransform t{sender.id, o.reference, cell, ++sequence, {4, 5, 6}, {}, true};
        send(sender, "object_at_rest", t);
    };
    log(fmt::format("p{} picks up object {}", p.key, o.reference.id.value));
    if (!send(p, "grab", M{M::ReportHeldObjectGrabbed{{o.reference, {1, 2, 3}, {}}}})) return;
    held();
    const auto landed = [&](const SyncCellId& cell, const Player& mover) {
        o.moved_to = cell == o.reference.cell ? std::nullopt : std::optional(cell);
        o.moved_by = mover.id;
    };
    if (chance(2)) {
        std::vector<SyncCellId> cells = {sync_of(hub_cell), sync_of(porch_cell), sync_of(p.home)};
        std::erase(cells, here);
        const SyncCellId to = cells[pick(cells.size())];
        log(fmt::format("p{} carries it into {}", p.key, protocol::debug::to_debug_string(to)));
        const bool went = enter(p, to);
        held();
        send(p, "release", M{M::ReportHeldObjectReleased{{o.reference, {1, 2, 3}, {}, {}}}});
        at_rest(p, to);
        landed(went ? to : here, p);
        check_object_lies(p, o);
        if (went) reached("object_carried");
        return;
    }
    send(p, "throw", M{M::ReportHeldObjectReleased{{o.reference, {1, 2, 3}, {}, {0, 300, 100}}}});
    at_rest(p, here);
    landed(here, p);
    // At rest, the object is its cell's again: the game simulating the cell
    // it lies in reports it rolling on into a cell another (or its own)
    // game simulates.
    Player* roller = honest_simulator_of(here);
    if (roller == nullptr) return;
    std::vector<std::pair<Player*, SyncCellId>> catchers;
    for (Player& q : players_) {
        if (!q.honest || !q.connected) continue;
        for (const auto& [cell, generation] : q.generation) {
            // An object's cell changes through a transform only to an
            // exterior grid neighbour of the cell it lies in.
            const bool neighbour = cell.is_exterior() && p.stands->is_exterior() && cell.form == p.stands->form &&
                                   std::abs(cell.grid_x - p.stands->grid_x) <= 1 &&
                                   std::abs(cell.grid_y - p.stands->grid_y) <= 1;
            if (!neighbour) continue;
            if (cell != *p.stands && (cell.is_exterior() || cell.form.value < 0x900)) {
                catchers.emplace_back(&q, sync_for(cell));
            }
        }
    }
    if (catchers.empty()) return;
    auto [catcher, cell] = catchers[pick(catchers.size())];
    log(fmt::format("p{} throws it and p{} reports it in {}, simulated by p{}", p.key, roller->key,
                    protocol::debug::to_debug_string(cell), catcher->key));
    at_rest(*roller, cell);
    landed(cell, *roller);
    check_object_lies(*roller, o);
    reached("object_thrown_into_other_cell");
}

void Simulation::check_object_lies(const Player& sender, const ObjectModel& o) {
    // Past its own share of moved references the server does not follow
    // where it puts objects: they stay where they were, for its peers.
    const auto moved = std::count_if(model_.objects.begin(), model_.objects.end(), [&](const ObjectModel& m) {
        return m.moved_to && !m.disabled && m.moved_by == sender.id;
    });
    if (static_cast<std::size_t>(moved) > small_bounds().objects.moved_references_per_player()) {
        reached("bound.moved_share_full.honest");
        return;
    }
    // An object of a spoiled cell lies where the hostile cell that held the
    // id had it.
    if (model_.spoiled.contains(o.reference.cell) || model_.spoiled.contains(o.current())) return;
    for (const Player& q : players_) {
        if (!q.honest || &q == &sender || !observes(q, o.current())) continue;
        const bool told = std::any_of(last_outbound_.begin(), last_outbound_.end(), [&](const OutboundMessage& m) {
            const auto* t = std::get_if<protocol::ObjectTransform>(&m.payload());
            return m.target == q.id && t != nullptr && t->reference == o.reference;
        });
        if (told) continue;
        add({"object_lies_where_carried",
             fmt::format("player {} put object {} down in {}, and player {}, which has it loaded, was not told",
                         sender.id.value, o.reference.id.value, protocol::debug::to_debug_string(o.current()),
                         q.id.value)});
    }
}

// One world stops ticking while the others tick on: the stall sweep hands
// its cells to the loaders that tick. The others tick twice, a stall period
// and a second apart, so that a world that stalled before is out of its
// probation; then stall detection is on for a stall period.
void Simulation::stall(Player& p) {
    std::vector<Player*> tickers;
    for (Player& q : players_) {
        if (q.honest && q.connected && q.stands && &q != &p) tickers.push_back(&q);
    }
    if (tickers.empty() || p.generation.empty()) return;
    log(fmt::format("p{}'s world stops", p.key));
    for (Player* q : tickers) tick_world(*q);
    *now_ += stall_seconds + 1;
    for (Player* q : tickers) tick_world(*q);
    runtime_->set_stall_rules(stall_seconds, false);
    *now_ += stall_seconds;
    tick_world(*tickers[pick(tickers.size())]);
    runtime_->set_stall_rules(0, false);
    reached("stall_played");
}

void Simulation::tick_world(Player& p) {
    protocol::PlayerSnapshot s;
    s.player_id = p.id;
    s.cell_id = *p.stands;
    s.movement.sequence = protocol::SnapshotSequence{++p.snapshot_sequence};
    s.animation.sequence = s.movement.sequence;
    s.world_tick = ++p.world_tick;
    send(p, "snapshot", s);
}

}  // namespace vyr::server::soundness_sim
