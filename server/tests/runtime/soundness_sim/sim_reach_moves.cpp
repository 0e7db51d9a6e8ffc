// Reach and carry across cells (sim_open_faults.cpp's `reach_mends_landed`
// turns these moves on): a carry through two doors with no held-object
// datagram between them, a grab and a move from a cell only loaded, a game
// whose load order changed returning to its cell under the same id, and a
// kill right after a player entered a cell. The model expects what the rules
// say: a carried object follows its holder from the grab until release; a
// client reaches a cell by standing in it or simulating it (over an exterior
// edge, from a grid neighbour), and an object's cell changes through a
// transform only to an exterior grid neighbour; the last simulator of a cell
// under an id, back with another local cell for it while nobody else uses it,
// takes the id at once with the cell's actors.
#include <fmt/format.h>

#include "protocol/debug_format.hpp"
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

using protocol::Vec3;
using Ev = protocol::ServerEvent;

// A local cell the same interior has when one more plug-in loads ahead of
// the one that defines it.
CellId shifted(std::uint32_t cell) { return CellId::interior(protocol::FormId{0x01000000u | cell}); }

}  // namespace

ObjectModel* Simulation::loose_object_in(const SyncCellId& cell) {
    std::vector<ObjectModel*> near;
    for (ObjectModel& o : model_.objects) {
        if (!o.disabled && o.current() == cell && !model_.spoiled.contains(o.reference.cell) &&
            !model_.spoiled.contains(o.current())) {
            near.push_back(&o);
        }
    }
    return near.empty() ? nullptr : near[pick(near.size())];
}

// Where the server records the object now: its moved cell, or the cell its
// identity names when it records none. A moved cell restored from a save is
// known by its id alone until a game names it again.
void Simulation::check_object_recorded(const ObjectModel& o, const char* check) {
    const auto moved = std::count_if(model_.objects.begin(), model_.objects.end(), [&](const ObjectModel& m) {
        return m.moved_to && !m.disabled && m.moved_by == o.moved_by;
    });
    if (static_cast<std::size_t>(moved) > small_bounds().objects.moved_references_per_player()) return;
    const WorldObjectStore& objects = runtime_->session().world_objects;
    const SyncCellId* named = objects.moved_cell_of(o.reference);
    const CellId* local = objects.moved_cell_id_of(o.reference);
    const SyncCellId held_name = named != nullptr ? *named : o.reference.cell;
    const CellId held = local != nullptr ? *local : cell_id(held_name);
    if (held == cell_id(o.current())) return;
    add({check, fmt::format("object {} is recorded in {:?}; the model has it in {:?}", o.reference.id.value, held,
                            cell_id(o.current()))});
}

// The game simulating the cell the object lies in grabs it (never refused
// for what another client did) and puts it down: in its hands the object is
// where its player stands, which for a game simulating the cell from
// another one is that other cell.
void Simulation::regrab_by_simulator(ObjectModel& o) {
    Player* s = honest_simulator_of(o.current());
    if (s == nullptr || !s->stands) return;
    log(fmt::format("p{} grabs object {} in its cell", s->key, o.reference.id.value));
    if (!send(*s, "grab", M{M::ReportHeldObjectGrabbed{{o.reference, {1, 2, 3}, {}}}})) return;
    const SyncCellId stands = sync_for(*s->stands);
    send(*s, "release", M{M::ReportHeldObjectReleased{{o.reference, {1, 2, 3}, {}, {}}}});
    send(*s, "object_at_rest", protocol::ObjectTransform{s->id, o.reference, stands, 1u << 20, {4, 5, 6}, {}, true});
    // While a hostile cell holds the id of the cell it stands in, the server
    // knows that cell by no id, and the object stays where it lay.
    const SyncCellId at = name_taken(stands) ? o.current() : stands;
    o.moved_to = at == o.reference.cell ? std::nullopt : std::optional(at);
    o.moved_by = s->id;
    check_object_recorded(o, "carry_follows_holder");
    reached("reach.simulator_regrabbed");
}

// Grabbed in A, carried into B and on into C with no held-object datagram
// while it stood in B, released and put down in C.
void Simulation::carry_through_doors(Player& p) {
    if (!p.stands) return;
    const SyncCellId a = sync_for(*p.stands);
    ObjectModel* found = loose_object_in(a);
    if (found == nullptr) return;
    ObjectModel& o = *found;
    std::vector<SyncCellId> cells = {sync_of(hub_cell), sync_of(porch_cell), sync_of(p.home)};
    std::erase(cells, a);
    if (cells.size() < 2) return;
    const std::size_t first = pick(cells.size());
    const SyncCellId b = cells[first];
    const SyncCellId c = cells[1 - std::min<std::size_t>(first, 1)];
    log(fmt::format("p{} carries object {} through {} into {}", p.key, o.reference.id.value,
                    protocol::debug::to_debug_string(b), protocol::debug::to_debug_string(c)));
    if (!send(p, "grab", M{M::ReportHeldObjectGrabbed{{o.reference, {1, 2, 3}, {}}}})) return;
    if (chance(2)) send(p, "carry", protocol::HeldObjectTransform{p.id, o.reference, 1, {1, 2, 3}, {}});
    SyncCellId at = a;
    if (enter(p, b)) {
        at = b;
        if (enter(p, c)) at = c;
    }
    if (at == c && chance(2)) send(p, "carry", protocol::HeldObjectTransform{p.id, o.reference, 2, {1, 2, 3}, {}});
    send(p, "release", M{M::ReportHeldObjectReleased{{o.reference, {1, 2, 3}, {}, {}}}});
    send(p, "object_at_rest", protocol::ObjectTransform{p.id, o.reference, at, 3, {4, 5, 6}, {}, true});
    o.moved_to = at == o.reference.cell ? std::nullopt : std::optional(at);
    o.moved_by = p.id;
    check_object_lies(p, o);
    check_object_recorded(o, "carry_follows_holder");
    if (at != c) return;
    reached("carry.two_doors_without_datagram");
    regrab_by_simulator(o);
}

// A hostile client standing in a made-up cell loads an honest cell and
// grabs an object there and flies it off, puts it down in its own cell with
// one at-rest transform, or reports it taken away and knocks it: none of it
// reaches the object.
void Simulation::loader_grab_and_move(Player& h) {
    const std::vector<SyncCellId> honest = honest_cells();
    const SyncCellId r = honest[pick(honest.size())];
    if (!r.is_interior() || model_.spoiled.contains(r) || honest_simulator_of(r) == nullptr) return;
    ObjectModel* found = loose_object_in(r);
    if (found == nullptr) return;
    ObjectModel& o = *found;
    enter_own_made_up_cell(h);
    if (h.stands == cell_id(r) || !send(h, "load", M{M::LoadSimulationCell{h.id, cell_id(r), r}})) return;
    if (simulates(h, r)) return;  // the rules gave it the cell: it reaches it
    const SyncCellId own = sync_of(0xA00 + h.key);
    // The three in turn, from one the seed picks: a run takes only one or
    // two of these moves, and a range of seeds must take each of them.
    const std::size_t what = (options_.seed + loader_moves_++) % 3;
    if (what == 2) {
        // A report of the object's removal and a knock: neither reaches it,
        // nor its simulator's game.
        log(fmt::format("x{} takes object {} of {:?} away and knocks it, which it only loads", h.key,
                        o.reference.id.value, r));
        reached("reach.loader_report");
        const protocol::WorldMutation removal{
            o.reference.cell, o.reference,
            protocol::world_mutation_kind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}};
        if (send(h, "loader_report", M{M::ReportWorldMutation{removal, 0}})) {
            add({"loader_cannot_report", fmt::format("x{} took object {} of {:?} out from a cell it only loads", h.key,
                                                     o.reference.id.value, r)});
        }
        send(h, "loader_knock", M{M::ReportObjectDisturbed{{o.reference, o.current(), {1, 2, 3}, {0, 0, 9}}}});
        const bool passed_on = std::any_of(last_outbound_.begin(), last_outbound_.end(), [&](const OutboundMessage& m) {
            return m.event() != nullptr && m.event()->event.get_if<Ev::SimulateObjectDisturbance>() != nullptr;
        });
        if (passed_on) {
            add({"loader_cannot_report", fmt::format("x{}'s knock on object {} of {:?}, which it only loads, went to "
                                                     "the cell's simulator",
                                                     h.key, o.reference.id.value, r)});
        }
    } else if (what == 1) {
        log(fmt::format("x{} grabs object {} of {:?}, which it only loads", h.key, o.reference.id.value, r));
        reached("reach.loader_grab");
        if (send(h, "loader_grab", M{M::ReportHeldObjectGrabbed{{o.reference, {1, 2, 3}, {}}}})) {
            add({"loader_cannot_grab", fmt::format("x{} grabbed object {} of {:?} from a cell it only loads", h.key,
                                                   o.reference.id.value, r)});
        }
        send(h, "carry", protocol::HeldObjectTransform{h.id, o.reference, 1, {9999, 9999, 9999}, {}});
    } else {
        log(fmt::format("x{} puts object {} of {:?} down in its own cell", h.key, o.reference.id.value, r));
        reached("reach.loader_move");
        send(h, "loader_move", protocol::ObjectTransform{h.id, o.reference, own, 1, {9999, 9999, 9999}, {}, true});
        check_object_recorded(o, "loader_cannot_move");
    }
    send(h, "unload", M{M::UnloadSimulationCell{h.id, cell_id(r)}});
    regrab_by_simulator(o);
}

// The player's game starts again with one more plug-in ahead: its home is
// now another local cell under the same id. It comes back, enters it,
// reports a door and seeds its roster, then goes back to the old load
// order (so that the rest of the run keeps local and portable ids alike).
void Simulation::change_load_order(Player& p) {
    if (!p.connected || p.stands != cell_of(p.home) || !simulates(p, sync_of(p.home))) return;
    for (const Player& q : players_) {
        if (&q != &p && q.connected && (q.stands == cell_of(p.home) || q.loads.contains(cell_of(p.home)))) return;
    }
    const SyncCellId home = sync_of(p.home);
    for (const CellId local : {shifted(p.home), cell_of(p.home)}) {
        log(fmt::format("p{} comes back with its home as local cell {:#x}", p.key, local.form.value));
        send(p, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{p.id}});
        p.connected = false;
        p.generation.clear();
        connect(p);
        if (!p.connected || !send(p, "enter", M{M::EnterCell{p.id, local, home}})) return;
        const auto generation = p.generation.find(local);
        if (generation == p.generation.end()) {
            add({"returning_simulator_keeps_id",
                 fmt::format("p{} was not given its home back as {:#x}", p.key, local.form.value)});
            return;
        }
        // Where the model's rules move the id to the cell it now stands in,
        // the server's id must name that cell too: a game given the cell
        // under no id has its reports there refused.
        const auto name = names_.find(home);
        const CellId* named = runtime_->session().cells.cell_of(home);
        if (name != names_.end() && name->second.holder == local && (named == nullptr || *named != local)) {
            add({"returning_simulator_keeps_id",
                 fmt::format("p{} came back with its home as {:#x}, and its id names {}", p.key, local.form.value,
                             named == nullptr ? "no cell" : fmt::format("{:#x}", named->form.value))});
        }
        const ReferenceIdentity d = door(p, static_cast<std::uint32_t>(pick(4)));
        const bool open = chance(2);
        const bool reported =
            send(p, "door_after_load_order",
                 M{M::ReportWorldMutation{{home, d, protocol::world_mutation_kind::OpenStateChanged{open}},
                                          generation->second}});
        // The model has the player at its home's local cell of the old load
        // order, so the report is applied here: the id names the cell it
        // stands in now.
        const bool known =
            std::any_of(model_.doors.begin(), model_.doors.end(), [&](const DoorModel& m) { return m.reference == d; });
        if (reported && known)
            model_.apply_told({home, d, protocol::world_mutation_kind::OpenStateChanged{open}}, p.id);
        if (reported && !known) model_.doors.push_back({d, p.id, open, p.id});
        p.to_seed.erase(sync_for(local));
        seed_roster(p, home);
        p.to_seed.erase(home);
        reached(local == cell_of(p.home) ? "load_order.back" : "load_order.changed");
    }
}

// The player enters a cell and the server is killed at once: the id it
// entered under was saved, and the player has it back.
void Simulation::enter_then_killed(Player& p) {
    if (!p.connected) return;
    const std::vector<SyncCellId> cells = {sync_of(p.yard), sync_of(hub_cell), sync_of(porch_cell)};
    const SyncCellId to = cells[pick(cells.size())];
    if (p.stands == cell_id(to) || !enter(p, to)) return;
    write_saves(0);
    log("kill right after an entry");
    reached("kill_after_entry");
    restart(true);
}

}  // namespace vyr::server::soundness_sim
