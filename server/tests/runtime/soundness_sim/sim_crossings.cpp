// Honest play across exterior borders, cells and absences: a loose object
// grabbed by a player that stands in an exterior neighbour of it, or rolling over the border into a field another game
// simulates; an object carried into another interior, handed to a
// friend there and grabbed again after a restart; an actor walking into an
// exterior neighbour whose game never loaded the cell it left; and a player
// back in its cell after a disconnect, a long absence or a restart while a
// hostile client waits under its cell's portable id (unless, after the
// restart, another hostile game loaded the cell first).
#include <algorithm>

#include <fmt/format.h>

#include "config/config.hpp"
#include "protocol/debug_format.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;

// A loose object lying in field `x`, away from its borders' doors.
ReferenceIdentity loose_object(std::int16_t x) {
    return ReferenceIdentity::static_placed(form(0x5000 + static_cast<std::uint32_t>(x)), field(x));
}

// The cell-name grace of a server run with its documented default file.
std::uint64_t documented_default_grace() {
    const auto config = Config::from_toml_str(documented_default_config());
    return config ? config->authority.cell_name_grace_secs : 0;
}

// Another lying in field `x`, which rolls over a border.
ReferenceIdentity rolling_object(std::int16_t x) {
    return ReferenceIdentity::static_placed(form(0x5800 + static_cast<std::uint32_t>(x)), field(x));
}

bool grid_neighbours(const CellId& a, const CellId& b) {
    return a.is_exterior() && b.is_exterior() && a.form == b.form && a != b && std::abs(a.grid_x - b.grid_x) <= 1 &&
           std::abs(a.grid_y - b.grid_y) <= 1;
}

}  // namespace

void Simulation::border_grab(Player& p) {
    std::vector<std::pair<std::int16_t, const char*>> targets;
    for (std::int16_t x = 0; x < field_count; ++x) {
        const CellId c = cell_id(field(x));
        if (p.stands == c || p.generation.contains(c) || border_grabbed_.contains(x)) continue;
        // A field whose id a hostile client holds names its made-up cell.
        if (model_.spoiled.contains(field(x)) || name_taken(field(x))) continue;
        // Standing in an exterior neighbour reaches over the seamless edge;
        // having the cell loaded is no reach (a loader's grab is hostile).
        if (p.stands && grid_neighbours(*p.stands, c)) targets.emplace_back(x, "border_grab.from_neighbour");
    }
    if (targets.empty()) return change_cells(p);
    const auto [x, path] = targets[pick(targets.size())];
    const ReferenceIdentity object = loose_object(x);
    log(fmt::format("p{} grabs loose object {:#x} across the border of {}", p.key, object.reference.local_form_id,
                    protocol::debug::to_debug_string(field(x))));
    reached(path);
    if (!send(p, "border_grab", M{M::ReportHeldObjectGrabbed{{object, {1, 2, 3}, {}}}})) return;
    border_grabbed_.insert(x);  // now in the grabber's cell
    send(p, "border_release", M{M::ReportHeldObjectReleased{{object, {1, 2, 3}, {}, {}}}});
}

// A loose object lying in field x rolls over the border into field y: the
// game simulating y, which reaches x over the seamless border, reports it at
// rest there. Another honest game with both fields loaded is told, wherever
// the server has the object then (a full share of moves leaves it in x).
void Simulation::roll_over_border(Player& c) {
    std::vector<std::pair<std::int16_t, std::int16_t>> rolls;  // (x, y)
    for (std::int16_t y = 0; y < field_count; ++y) {
        if (!simulates(c, field(y)) || model_.spoiled.contains(field(y)) || name_taken(field(y))) continue;
        for (const int x : {y - 1, y + 1}) {
            const auto fx = static_cast<std::int16_t>(x);
            if (x < 0 || x >= field_count || rolled_.contains(fx) || simulates(c, field(fx))) continue;
            if (model_.spoiled.contains(field(fx)) || name_taken(field(fx))) continue;
            rolls.emplace_back(fx, y);
        }
    }
    std::vector<Player*> witnesses;
    for (Player& q : players_) {
        if (q.honest && q.connected && &q != &c) witnesses.push_back(&q);
    }
    if (rolls.empty() || witnesses.empty()) return;
    const auto [x, y] = rolls[pick(rolls.size())];
    Player& w = *witnesses[pick(witnesses.size())];
    for (const SyncCellId& f : {field(x), field(y)}) {
        if (!observes(w, f)) load(w, f);
    }
    if (!observes(w, field(x)) || !observes(w, field(y)) || !simulates(c, field(y))) return;
    const ReferenceIdentity object = rolling_object(x);
    log(fmt::format("loose object {:#x} rolls from {} into {}, which p{} simulates; p{} has both loaded",
                    object.reference.local_form_id, protocol::debug::to_debug_string(field(x)),
                    protocol::debug::to_debug_string(field(y)), c.key, w.key));
    reached("object_rolled_over_border");
    send(c, "object_rolled_in", protocol::ObjectTransform{c.id, object, field(y), 1, {4, 5, 6}, {}, true});
    rolled_.insert(x);  // no longer where its identity says
    const bool told = std::any_of(last_outbound_.begin(), last_outbound_.end(), [&](const OutboundMessage& m) {
        const auto* t = std::get_if<protocol::ObjectTransform>(&m.payload());
        return m.target == w.id && t != nullptr && t->reference == object;
    });
    if (!told) {
        add({"object_rolled_over_border",
             fmt::format("player {} reported object {:#x} rolling into {}, and player {}, which has both fields "
                         "loaded, was not told",
                         c.id.value, object.reference.local_form_id, protocol::debug::to_debug_string(field(y)),
                         w.id.value)});
    }
}

void Simulation::carry_across_restart(Player& p) {
    const SyncCellId from = sync_of(p.home);
    const SyncCellId to = sync_of(p.yard);
    std::vector<ObjectModel*> near;
    for (ObjectModel& o : model_.objects) {
        if (!o.disabled && o.current() == from) near.push_back(&o);
    }
    std::vector<Player*> friends;
    for (Player& q : players_) {
        if (q.honest && q.connected && &q != &p) friends.push_back(&q);
    }
    if (p.stands != cell_id(from) || !simulates(p, to) || near.empty() || friends.empty() ||
        model_.spoiled.contains(from) || model_.spoiled.contains(to)) {
        return carry_object(p);
    }
    ObjectModel& o = *near[pick(near.size())];
    Player& f = *friends[pick(friends.size())];
    const ReferenceIdentity reference = o.reference;
    std::uint32_t sequence = 0;
    const auto pass = [&](Player& q, const char* grab_action) {
        if (!send(q, grab_action, M{M::ReportHeldObjectGrabbed{{reference, {1, 2, 3}, {}}}})) return false;
        send(q, "carry", protocol::HeldObjectTransform{q.id, reference, ++sequence, {1, 2, 3}, {}});
        send(q, "release", M{M::ReportHeldObjectReleased{{reference, {1, 2, 3}, {}, {}}}});
        send(q, "object_at_rest", protocol::ObjectTransform{q.id, reference, to, ++sequence, {4, 5, 6}, {}, true});
        return true;
    };
    log(fmt::format("p{} carries object {} into its yard; p{} picks it up there, and again after a restart", p.key,
                    reference.id.value, f.key));
    if (!send(p, "grab_to_carry", M{M::ReportHeldObjectGrabbed{{reference, {1, 2, 3}, {}}}})) return;
    if (!enter(p, to)) return;
    send(p, "release", M{M::ReportHeldObjectReleased{{reference, {1, 2, 3}, {}, {}}}});
    send(p, "object_at_rest", protocol::ObjectTransform{p.id, reference, to, ++sequence, {4, 5, 6}, {}, true});
    o.moved_to = to;
    o.moved_by = p.id;
    if (!enter(f, to) || !pass(f, "friend_grab")) return;
    // Its carrier goes home: after the restart someone stands in the cell
    // the object came from.
    enter(p, from);
    check_save_round_trip();
    restart(false);
    ObjectModel* kept = nullptr;
    for (ObjectModel& m : model_.objects) {
        if (m.reference == reference && !m.disabled) kept = &m;
    }
    if (kept == nullptr || !f.connected || model_.spoiled.contains(to) || !enter(f, to)) return;
    reached("carried_object.grabbed_after_restart");
    if (!pass(f, "carried_grab")) return;  // it lies where its identity says, as far as the server knows
    kept->moved_to = to;
    kept->moved_by = f.id;
    // The cell it lies in survived the restart: the transform that put it
    // down there again reaches that cell's other games.
    for (const Player& q : players_) {
        if (!q.honest || &q == &f || !observes(q, to)) continue;
        const bool told = std::any_of(last_outbound_.begin(), last_outbound_.end(), [&](const OutboundMessage& m) {
            const auto* t = std::get_if<protocol::ObjectTransform>(&m.payload());
            return m.target == q.id && t != nullptr && t->reference == reference;
        });
        if (!told) {
            add({"carried_object_kept_after_restart",
                 fmt::format("player {} put object {} down in {} after a restart, and player {}, which has it "
                             "loaded, was not told",
                             f.id.value, reference.id.value, protocol::debug::to_debug_string(to), q.id.value)});
        }
    }
}

void Simulation::walk_into_unloaded_neighbour(Player& p) {
    struct Walk {
        ActorModel* actor;
        SyncCellId to;
        Player* receiver;
    };
    std::vector<Walk> walks;
    for (ActorModel& a : model_.actors) {
        if (a.limbo_from || a.cell.is_interior() || !simulates(p, a.cell)) continue;
        for (const int dx : {-1, 1}) {
            const int x = a.cell.grid_x + dx;
            if (x < 0 || x >= field_count) continue;
            const SyncCellId to = field(static_cast<std::int16_t>(x));
            Player* q = honest_simulator_of(to);
            if (q == nullptr || q == &p || model_.spoiled.contains(to)) continue;
            // Neither game stands in the other's cell.
            if (q->stands == cell_id(a.cell) || p.stands == cell_id(to)) continue;
            walks.push_back({&a, to, q});
        }
    }
    if (walks.empty()) return walk_actor(p);
    const Walk walk = walks[pick(walks.size())];
    ActorModel& a = *walk.actor;
    Player& q = *walk.receiver;
    const SyncCellId from = a.cell;
    // Neither game has the other's cell loaded.
    if (q.loads.contains(cell_id(from))) send(q, "unload", M{M::UnloadSimulationCell{q.id, cell_id(from)}});
    if (p.loads.contains(cell_id(walk.to))) send(p, "unload", M{M::UnloadSimulationCell{p.id, cell_id(walk.to)}});
    if (observes(q, from) || observes(p, walk.to) || !simulates(p, from) || !simulates(q, walk.to)) return;
    const bool list_first = chance(2);
    log(fmt::format("p{} walks actor {} into {}, whose p{} never loaded its cell (listed {})", p.key,
                    a.reference.id.value, protocol::debug::to_debug_string(walk.to), q.key,
                    list_first ? "first" : "after"));
    reached(list_first ? "exterior_walk_unloaded.listed_first" : "exterior_walk_unloaded.removed_first");
    const auto leave = [&] {
        return send(p, "walk_leave",
                    M{M::ReportActorRosterChange{from, protocol::ActorRosterChange::Removed{a.reference}}});
    };
    const auto list = [&] {
        const ActorModel moved{a.reference, a.owner, walk.to, {}};
        return send(q, "walk_list_unloaded",
                    M{M::ReportActorRosterChange{walk.to, protocol::ActorRosterChange::Upserted{roster_entry(moved)}}});
    };
    bool listed = false;
    bool left = false;
    if (list_first) {
        listed = list();
        left = leave();
    } else {
        left = leave();
        listed = list();
    }
    if (listed) {
        a.cell = walk.to;
    } else if (left) {
        a.cell = walk.to;
        a.limbo_from = from;
    }
}

void Simulation::away_while_waited(Player& o) {
    const SyncCellId home = sync_of(o.home);
    std::vector<Player*> hostile;
    for (std::size_t i = honest_count; i < stepping_; ++i) {
        if (players_[i].connected) hostile.push_back(&players_[i]);
    }
    // Another game standing in the home or having it loaded is handed it
    // while its player is away, which the rules allow: nothing to check then.
    const bool shared = std::any_of(players_.begin(), players_.end(), [&](const Player& q) {
        return &q != &o && q.connected && (q.stands == cell_id(home) || q.loads.contains(cell_id(home)));
    });
    if (!options_.hostile || hostile.empty() || o.stands != cell_id(home) || !simulates(o, home) || shared ||
        model_.spoiled.contains(home) || name_taken(home)) {
        return step_out_and_back(o);
    }
    Player& h = *hostile[pick(hostile.size())];
    const auto wait = [&] { send(h, "enter", M{M::EnterCell{h.id, cell_of(0x9100 + h.key), home}}); };
    const std::size_t kind = pick(3);
    if (kind == 0) {
        log(fmt::format("p{} drops for 3 s while x{} waits under its home's id", o.key, h.key));
        reached("absence.disconnect_waited");
        send(o, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{o.id}});
        o.connected = false;
        o.generation.clear();
        wait();
        *now_ += 3;
        connect(o);
    } else if (kind == 1) {
        // Just under the grace the simulated server is given (a minute), or
        // every other time just under the documented default's (ten), the
        // server given that file's setting for the while. Which comes first
        // goes by the seed: a run has only one or two of these absences.
        const bool at_default = (options_.seed + ++long_absences_) % 2 == 0;
        const std::uint64_t away = (at_default ? default_name_grace_secs : name_grace_secs) - 5;
        log(fmt::format("p{} is at the hub for {} s while x{} waits under its home's id", o.key, away, h.key));
        reached(at_default ? "absence.long_waited_default_grace" : "absence.long_waited");
        if (!enter(o, sync_of(hub_cell))) return;
        if (at_default) use_name_grace(default_name_grace_secs, documented_default_grace());
        wait();
        *now_ += away;
        tick_world(o);
    } else {
        log(fmt::format("restart with x{} back first, under p{}'s home's id", h.key, o.key));
        reached("absence.restart_hostile_first");
        waits_first_ = {h.key, o.home};
        check_save_round_trip();
        restart(false);
        // Another hostile game back first took the home by the rules: the
        // home is spoiled by its simulator from then on.
        if (hostile_loaded_first(home)) return reached("absence.restart_home_loaded_by_hostile_first");
    }
    if (o.connected) enter_honest_cells(o);
    use_name_grace(name_grace_secs, name_grace_secs);
    if (!o.connected) return;
    // Back in its cell, it simulates it, and its door report is its cell's.
    const ReferenceIdentity d = door(o, 1);
    const auto it =
        std::find_if(model_.doors.begin(), model_.doors.end(), [&](const DoorModel& m) { return m.reference == d; });
    const bool open = it == model_.doors.end() || !it->open.value_or(false);
    const std::size_t found_before = found_.size();
    const bool back = simulates(o, home);
    bool reported = false;
    if (back) {
        const auto told = o.generation.find(cell_id(home));
        reported = send(o, "door_after_absence",
                        M{M::ReportWorldMutation{{home, d, K::OpenStateChanged{open}}, told->second}});
        if (reported && it == model_.doors.end()) model_.doors.push_back({d, o.id, open, o.id});
        if (reported && it != model_.doors.end()) model_.apply_told({home, d, K::OpenStateChanged{open}}, o.id);
    }
    if (!back || !reported) {
        // One failure, named for what was lost, with what the server said.
        std::string said;
        for (std::size_t i = found_before; i < found_.size(); ++i) said += fmt::format(" [{}]", found_[i].detail);
        found_.resize(found_before);
        add({"honest_cell_kept_through_absence",
             fmt::format("player {} came back to {:#x} while player {} waited under its id: {}", o.id.value, o.home,
                         h.id.value, back ? "its door report was refused" : "it does not simulate it") +
                 said});
    }
}

void Simulation::use_name_grace(std::uint64_t model_secs, std::uint64_t server_secs) {
    name_grace_ = model_secs;
    runtime_->set_cell_name_grace_secs(server_secs);
}

// After a restart nobody has any cell loaded, and the hostile games back
// first move before the honest ones enter their cells. One that stands in
// or loaded `cell` then was the first to load it while nobody simulated it,
// which makes it the cell's simulator; its player entering after it does
// not take the cell over (only a repeated load or an entry into a cell with
// a simulator leaves the simulator as it is).
bool Simulation::hostile_loaded_first(const SyncCellId& cell) const {
    return std::any_of(players_.begin(), players_.end(),
                       [&](const Player& q) { return !q.honest && observes(q, cell); });
}

// An actor walks from field x into its neighbour y (or through a door into
// y's game's yard), whose game stood in x and lists it there first; then x's game goes, and x is released with
// nobody to take it over, which lets the actor go as a `Removed` would.
// After a restart y's game, no longer at x, seeds y with the actor, which
// stands there.
void Simulation::list_then_release(Player& q) {
    const auto k = static_cast<int>(q.key) - 1;
    struct Pick {
        SyncCellId x;
        SyncCellId y;
        ActorModel* actor;
        Player* p;
    };
    std::vector<Pick> picks;
    // x is neither of q's own fields, which it loads again after the restart.
    for (const auto& [y, x] : {std::pair{k, k + 1}, std::pair{k - 1, k - 2}}) {
        if (y < 0 || x < 0 || x >= field_count) continue;
        const SyncCellId fx = field(static_cast<std::int16_t>(x));
        Player* p = honest_simulator_of(fx);
        if (p == nullptr || p == &q || model_.spoiled.contains(fx)) continue;
        const bool others_there = std::any_of(players_.begin(), players_.end(),
                                              [&](const Player& r) { return &r != p && &r != &q && observes(r, fx); });
        if (others_there) continue;
        // Into the neighbouring field y, or through a door into q's yard: no
        // exterior border then lets q's game list it from a neighbour after
        // the restart, only the release that let it go.
        for (const SyncCellId& to : {field(static_cast<std::int16_t>(y)), sync_of(q.yard)}) {
            if (!simulates(q, to) || model_.spoiled.contains(to)) continue;
            for (ActorModel& a : model_.actors) {
                if (!a.limbo_from && a.cell == fx) picks.push_back({fx, to, &a, p});
            }
        }
    }
    if (picks.empty()) return walk_actor(q);
    const Pick pick_ = picks[pick(picks.size())];
    ActorModel& a = *pick_.actor;
    Player& p = *pick_.p;
    log(fmt::format("p{} stands in {} and back in {}, lists actor {} there first; p{} goes, releasing {}", q.key,
                    protocol::debug::to_debug_string(pick_.x), protocol::debug::to_debug_string(pick_.y),
                    a.reference.id.value, p.key, protocol::debug::to_debug_string(pick_.x)));
    if (!enter(q, pick_.x) || !enter(q, pick_.y) || !simulates(q, pick_.y)) return;
    const ActorModel moved{a.reference, a.owner, pick_.y, {}};
    if (!send(q, "walk_list",
              M{M::ReportActorRosterChange{pick_.y, protocol::ActorRosterChange::Upserted{roster_entry(moved)}}})) {
        return;
    }
    a.cell = pick_.y;
    send(q, "unload", M{M::UnloadSimulationCell{q.id, cell_id(pick_.x)}});
    if (observes(q, pick_.x)) return;
    send(p, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{p.id}});
    p.connected = false;
    p.generation.clear();
    reached("actor_listed_then_cell_released");
    if (pick_.y.is_interior()) reached("actor_listed_then_cell_released.through_door");
    check_save_round_trip();
    restart(false);
}

}  // namespace vyr::server::soundness_sim
