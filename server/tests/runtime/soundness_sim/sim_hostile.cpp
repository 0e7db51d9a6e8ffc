// The hostile players: every message valid on the wire, aimed at the honest
// players' cells, references, chests and actors, under made-up cells that
// carry real portable ids, with other players' ids, retries and floods.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "protocol/debug_format.hpp"

#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;
using protocol::ServerResponse;

// A made-up reference under a plug-in name of 250 bytes, the longest
// records a client can make.
ReferenceIdentity long_named(std::uint32_t id, std::uint32_t cell) {
    return ReferenceIdentity::static_placed(SyncFormId{std::string(246, 'x') + ".esp", id}, sync_of(cell));
}

// The network whose keys fill together: a rented IPv4 /24, a home
// connection's IPv6 /56.
std::uint64_t fill_network(const AddressBlock& block) { return block.bits >> 8; }

}  // namespace

// Five keys on one address (a majority over a lone honest player, and one
// address outnumbering another); three /64s of one IPv6 /56, one home
// connection; and two addresses on /24s of their own.
const std::vector<std::string>& hostile_addresses() {
    static const std::vector<std::string> addresses = {
        "192.0.2.1",        "192.0.2.1",        "192.0.2.1",        "192.0.2.1",    "192.0.2.1",
        "2001:db8:0:10::1", "2001:db8:0:20::1", "2001:db8:0:30::1", "198.51.100.7", "203.0.113.9",
    };
    return addresses;
}

// Keys that join their networks' fills, so that each of the four hostile
// networks (192.0.2.0/24, 2001:db8::/48, 198.51.100.0/24, 203.0.113.0/24)
// brings its four shares: 4 x 16 = 64 created actors, the table. A fifth
// network's key brings what a cell's visitors could hold without their
// half: four networks' quarters of a cell in long-named records stop a few
// hundred bytes short of its 16,384 bytes, a fifth fills it. Then sixteen
// more addresses of the rented 198.51.100.0/24, a key each: counted by
// address they would hold a share each, sixteen shares, a whole table
// (64 actors, the 512 KiB of records), none of them more than one player's
// share, so no room could be made from them.
const std::vector<std::string>& filler_addresses() {
    static const std::vector<std::string> addresses = [] {
        std::vector<std::string> a = {
            "2001:db8:0:40::1", "198.51.100.7", "198.51.100.7", "198.51.100.7",
            "203.0.113.9",      "203.0.113.9",  "203.0.113.9",  "198.18.0.9",
        };
        for (int host = 20; host < 20 + rented_addresses; ++host) a.push_back(fmt::format("198.51.100.{}", host));
        return a;
    }();
    return addresses;
}

void Simulation::hostile_step(Player& h) {
    if (chance(40)) return chance(2) ? set_global(h) : report_environment(h);
    if (options_.reach_mends && chance(12)) return loader_grab_and_move(h);
    const std::size_t roll = pick(100);
    if (roll < 13) return hostile_cells(h);
    if (roll < 16) return co_users_crowd(h);
    if (roll < 32) return hostile_reports(h);
    if (roll < 46) return hostile_containers(h);
    if (roll < 56) return hostile_creations(h);
    if (roll < 70) return hostile_actors(h);
    if (roll < 78) return hostile_names(h);
    if (roll < 84) return hostile_carry(h);
    if (roll < 89) return hostile_adopt(h);
    if (roll < 93) return hostile_fill(fill_leader());
    if (roll < 97) return hostile_hand_over(h);
    log(fmt::format("x{} disconnects", h.key));
    send(h, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{h.id}});
    h.connected = false;
}

// Standing in and loading cells: real ones, and made-up ones that give a
// real cell's portable id (or another made-up one).
void Simulation::hostile_cells(Player& h) {
    const std::uint32_t alias = 0x9000 + static_cast<std::uint32_t>(pick(4));
    const std::uint32_t named = some_cell();
    const bool real = chance(3);
    const CellId cell = cell_of(real ? named : alias);
    const std::optional<SyncCellId> sync = chance(6) ? std::nullopt : std::optional(sync_of(named));
    switch (pick(5)) {
    case 0:
        log(fmt::format("x{} enters {:#x} as {:#x}", h.key, cell.form.value, named));
        send(h, "enter", M{M::EnterCell{h.id, cell, sync}});
        break;
    case 1:
    case 2:
        log(fmt::format("x{} loads {:#x} as {:#x}", h.key, cell.form.value, named));
        send(h, "load", M{M::LoadSimulationCell{h.id, cell, sync}});
        break;
    case 3:
        log(fmt::format("x{} unloads {:#x}", h.key, cell.form.value));
        send(h, "unload", M{M::UnloadSimulationCell{h.id, cell}});
        break;
    default: log(fmt::format("x{} leaves its cell", h.key)); send(h, "leave", M{M::LeaveCell{h.id}});
    }
}

// A reference an honest player cares about, or a random one.
static ReferenceIdentity target_of(Simulation& s) {
    const HonestModel& m = s.model_;
    switch (s.pick(4)) {
    case 0:
        if (!m.objects.empty()) return m.objects[s.pick(m.objects.size())].reference;
        break;
    case 1:
        if (!m.doors.empty()) return m.doors[s.pick(m.doors.size())].reference;
        break;
    case 2:
        if (!m.actors.empty()) return m.actors[s.pick(m.actors.size())].reference;
        break;
    default: break;
    }
    return ReferenceIdentity::static_placed(form(0x4000 + static_cast<std::uint32_t>(s.pick(64))),
                                            sync_of(s.some_cell()));
}

// World mutations under any generation it was told of, in any cell,
// sometimes a flood of them.
void Simulation::hostile_reports(Player& h) {
    const std::size_t count = chance(5) ? 1 + pick(40) : 1;
    log(fmt::format("x{} reports {} world mutations", h.key, count));
    for (std::size_t i = 0; i < count; ++i) {
        const ReferenceIdentity target = target_of(*this);
        const SyncCellId cell = chance(2) ? target.cell : sync_of(some_cell());
        std::uint64_t gen = pick(6);
        if (!h.generation.empty() && chance(3) == false) {
            auto it = h.generation.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(pick(h.generation.size())));
            gen = it->second;
        }
        protocol::WorldMutationKind kind;
        switch (pick(6)) {
        case 0: kind = K::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}; break;
        case 1: kind = K::ReferenceRemoved{protocol::ReferenceRemovalReason::Disabled}; break;
        case 2: kind = K::ReferenceEnabled{}; break;
        case 3: kind = K::OpenStateChanged{chance(2)}; break;
        case 4: kind = K::ActorKilled{}; break;
        default: kind = K::ReferenceCreated{{1, 1, 1}, {}, 999, {}};
        }
        if (chance(4)) {
            protocol::ReferenceStateObservation o{cell, target, protocol::ObservedReferenceState::Open{chance(2)},
                                                  true};
            send(h, "observe", M{M::ReportReferenceStateObserved{o}});
        } else {
            send(h, "report", M{M::ReportWorldMutation{{cell, target, std::move(kind)}, gen}});
        }
    }
}

// Transactions on the honest chests (a commit is theirs to make: the model
// follows it), retries, seeds of forged contents, and floods of new
// containers that push remembered answers out.
void Simulation::hostile_containers(Player& h) {
    const auto apply = [&](const RequestAnswer& answer, const protocol::ContainerTransaction& sent) {
        if (const auto* t = answer.response.get_if<ServerResponse::ContainerTransaction>()) {
            if (t->result.status == protocol::ContainerTransactionStatus::Committed) {
                if (auto v = model_.apply_committed(h.id, sent)) add(std::move(*v));
            }
        }
    };
    switch (pick(4)) {
    case 0: {
        if (model_.chests.empty()) return;
        const ChestModel& chest = model_.chests[pick(model_.chests.size())];
        protocol::ContainerTransaction t;
        t.operation_id = h.next_op++;
        t.container = chest.container;
        t.expected_revision = chance(2) ? chest.revision : pick(6);
        t.direction =
            chance(2) ? protocol::ContainerTransferDirection::Take : protocol::ContainerTransferDirection::Put;
        t.stack = {form(0xA1 + static_cast<std::uint32_t>(pick(3))), {}};
        t.count = 1 + static_cast<std::uint32_t>(pick(4));
        log(fmt::format("x{} transacts on a chest at r{} (op {})", h.key, t.expected_revision, t.operation_id));
        h.recall.last_transaction = t;
        apply(request(h, "trade", R{R::ContainerTransaction{t}}), t);
        break;
    }
    case 1:
        if (!h.recall.last_transaction) return;
        log(fmt::format("x{} retries op {}", h.key, h.recall.last_transaction->operation_id));
        apply(request(h, "trade", R{R::ContainerTransaction{*h.recall.last_transaction}}), *h.recall.last_transaction);
        break;
    case 2: {
        if (model_.chests.empty()) return;
        const ChestModel& chest = model_.chests[pick(model_.chests.size())];
        log(fmt::format("x{} seeds a chest with 999", h.key));
        request(h, "seed", R{R::SeedContainerSnapshot{{chest.container, 0, {{{form(0xBAD), {}}, 999}}}}});
        break;
    }
    default: {
        const std::size_t count = 1 + pick(60);
        log(fmt::format("x{} floods {} new containers", h.key, count));
        for (std::size_t i = 0; i < count; ++i) {
            protocol::ContainerTransaction t;
            t.operation_id = h.next_op++;
            t.container = ContainerIdentity::RuntimeReference{
                protocol::ServerRefId{1'000'000 + h.key * 100'000ull + t.operation_id}};
            t.direction = protocol::ContainerTransferDirection::Put;
            t.stack = {form(0xA1), {}};
            t.count = 1;
            request(h, "flood", R{R::ContainerTransaction{t}});
        }
    }
    }
}

// Creations in honest and made-up cells.
void Simulation::hostile_creations(Player& h) {
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = chance(4) && h.next_op > 1 ? h.next_op - 1 : h.next_op++;  // sometimes a retry
    r.base = form(0x8000);
    r.cell = sync_of(some_cell());
    r.count = 1 + static_cast<std::uint32_t>(pick(999));
    r.workshop = protocol::WorkshopMembership{form(0x9990), std::nullopt};
    const bool actor = chance(2);
    log(fmt::format("x{} creates {} in {:#x} (op {})", h.key, actor ? "an actor" : "an object",
                    r.cell.form.local_form_id, r.operation_id));
    if (actor) {
        request(h, "create_actor", R{R::CreateActorReference{r}});
    } else {
        request(h, "build", R{R::CreateWorldReference{r}});
    }
}

// Moving, listing, killing and wiping the honest players' actors.
void Simulation::hostile_actors(Player& h) {
    if (model_.actors.empty()) return hostile_cells(h);
    const ActorModel& a = model_.actors[pick(model_.actors.size())];
    const SyncCellId cell = chance(2) ? a.cell : sync_of(some_cell());
    protocol::ActorRosterEntry dead = roster_entry(a);
    dead.life_state = 1;
    switch (pick(6)) {
    case 0: {
        log(fmt::format("x{} moves actor {} to {:#x}", h.key, a.reference.id.value, cell.form.local_form_id));
        move_actor(h, cell, a.reference);
        break;
    }
    case 1:
        log(fmt::format("x{} lists actor {} dead in {:#x}", h.key, a.reference.id.value, cell.form.local_form_id));
        send(h, "roster", M{M::ReportActorRosterChange{cell, protocol::ActorRosterChange::Upserted{dead}}});
        break;
    case 2:
        log(fmt::format("x{} removes actor {} from {:#x}", h.key, a.reference.id.value, cell.form.local_form_id));
        send(h, "roster", M{M::ReportActorRosterChange{cell, protocol::ActorRosterChange::Removed{a.reference}}});
        break;
    case 3:
        log(fmt::format("x{} seeds {:#x} with actor {} dead", h.key, cell.form.local_form_id, a.reference.id.value));
        send(h, "seed_roster", M{M::SeedActorRoster{{cell, 0, {dead}}}});
        break;
    case 4: {
        log(fmt::format("x{} kills actor {}", h.key, a.reference.id.value));
        std::uint64_t gen = 0;
        for (const auto& [c, g] : h.generation) gen = std::max(gen, g);
        send(h, "kill", M{M::ReportWorldMutation{{cell, a.reference, K::ActorKilled{}}, gen}});
        break;
    }
    default:
        log(fmt::format("x{} credits a kill of actor {}", h.key, a.reference.id.value));
        send(h, "kill_credit", M{M::ReportKillCredit{a.reference, cell, h.id, 10, pick(4)}});
    }
}

// A hostile player's transform moving an actor into `cell`, with sequences
// above any honest game's.
void Simulation::move_actor(Player& h, const SyncCellId& cell, const ReferenceIdentity& actor) {
    protocol::ActorTransform t;
    t.authority = h.id;
    t.cell = cell;
    t.reference = actor;
    t.sequence = ++h.transform_sequence + 1'000;
    send(h, "transform", t);
}

// A made-up cell of its own, under a name nobody uses.
void Simulation::enter_own_made_up_cell(Player& h) {
    send(h, "enter", M{M::EnterCell{h.id, cell_of(0x9100 + h.key), sync_of(0xA00 + h.key)}});
}

// Every hostile player lets go of `cell` and the honest owner takes it
// again, as the rules give it to the first to load it: what a hostile
// player did there meanwhile was its to do (it simulated the cell), and
// the honest player must then simulate it again.
void Simulation::give_back(Player& o, std::uint32_t cell, bool enter) {
    for (Player& x : players_) {
        if (x.honest || x.co_user || !x.connected) continue;
        send(x, "unload", M{M::UnloadSimulationCell{x.id, cell_of(cell)}});
        send(x, "leave", M{M::LeaveCell{x.id}});
    }
    if (enter) {
        send(o, "enter", M{M::EnterCell{o.id, cell_of(cell), sync_of(cell)}});
    } else {
        send(o, "load", M{M::LoadSimulationCell{o.id, cell_of(cell), sync_of(cell)}});
    }
    if (honest_simulator_of(sync_of(cell)) == nullptr) {
        add({"honest_keeps_its_cells",
             fmt::format("player {} came back to {:#x}, which nobody else holds, and no honest player simulates it",
                         o.id.value, cell)});
    }
    // Its game seeds the rosters of the cells it was given (settle_honest).
}

// Waits on an honest cell's name (a made-up cell under its portable id)
// while its player steps out through a door and back in; or takes a name
// nobody uses.
void Simulation::hostile_names(Player& h) {
    if (chance(2)) {
        const std::uint32_t unused = 0xB00 + static_cast<std::uint32_t>(pick(8));
        log(fmt::format("x{} enters a made-up cell as unused {:#x}", h.key, unused));
        if (send(h, "enter", M{M::EnterCell{h.id, cell_of(0x9100 + h.key), sync_of(unused)}})) {
            reached("hostile.name_taken");
        }
        return;
    }
    Player& o = players_[pick(honest_count)];
    if (!o.connected) return;
    // Sometimes it first loads the home under made-up ids, one after
    // another, and unloads it: the home then keeps four ids nobody claims,
    // and the player's own becomes a fifth as it steps out, before the
    // griefer names its made-up cell by it. Every other wait does so,
    // chosen without a draw so that the other campaigns' draws stay as
    // they were.
    const bool churned = ++waits_ % 2 == 0 && o.stands == cell_of(o.home);
    if (churned) {
        log(fmt::format("x{} loads {:#x} under four made-up ids and unloads it", h.key, o.home));
        for (std::uint32_t n = 0; n < 4; ++n) {
            send(h, "load", M{M::LoadSimulationCell{h.id, cell_of(o.home), sync_of(0xC00 + h.key * 4u + n)}});
        }
        send(h, "unload", M{M::UnloadSimulationCell{h.id, cell_of(o.home)}});
        reached("hostile.names_churned");
    }
    log(fmt::format("x{} waits on {:#x} while p{} steps out and back", h.key, o.home, o.key));
    const std::uint32_t porch = 0x700 + o.key;
    if (churned) send(o, "step_out", M{M::EnterCell{o.id, cell_of(porch), sync_of(porch)}});
    send(h, "enter", M{M::EnterCell{h.id, cell_of(0x9100 + h.key), sync_of(o.home)}});
    if (!churned) send(o, "step_out", M{M::EnterCell{o.id, cell_of(porch), sync_of(porch)}});
    send(o, "step_in", M{M::EnterCell{o.id, cell_of(o.home), sync_of(o.home)}});
    reached("hostile.name_waited");
    // A hostile loader of the cell takes it by the rules when its player
    // steps out; it is given back.
    if (generation(o, o.home) == 0) {
        reached("hostile.hand_over_taken_on_step_out");
        return give_back(o, o.home, true);
    }
    // Its game lists the cell's actors again on entering it (settle_honest).
}

// Releases the object it holds and reports it at rest in `cell`, as the
// thrower whose transform counts until the object rests.
void Simulation::put_down(Player& h, const ReferenceIdentity& object, const SyncCellId& cell) {
    send(h, "release", M{M::ReportHeldObjectReleased{{object, {2.0f, 2.0f, 2.0f}, {}, {}}}});
    protocol::ObjectTransform t;
    t.authority = h.id;
    t.reference = object;
    t.cell = cell;
    t.sequence = ++h.transform_sequence + 1'000;
    t.at_rest = true;
    send(h, "carry", t);
}

// Enters a made-up cell under a real or unused cell's id, grabs a placed
// object (an honest one, or any), releases it there and reports it at rest
// there as that cell's simulator; sometimes disconnects at once.
void Simulation::hostile_carry(Player& h) {
    if (!chance(4) && carry_from_empty_home(h)) return;
    const std::uint32_t named = chance(2) ? some_cell() : 0xA00 + h.key;
    const ReferenceIdentity target = target_of(*this);
    // A hostile cell holding the id of the object's cell was made its
    // simulator by the rules, and may carry it off: that cell is spoiled.
    const bool by_the_rules = name_taken(target.cell);
    log(fmt::format("x{} carries {} into a made-up cell as {:#x}", h.key, protocol::debug::to_debug_string(target),
                    named));
    send(h, "enter", M{M::EnterCell{h.id, cell_of(0x9100 + h.key), sync_of(named)}});
    send(h, "grab", M{M::ReportHeldObjectGrabbed{{target, {1.0f, 1.0f, 1.0f}, {}}}});
    put_down(h, target, sync_of(named));
    reached("hostile.object_carried_into_made_up_cell");
    // Carried off only where the server let it move the object.
    const CellId* moved = runtime_->session().world_objects.moved_cell_id_of(target);
    if (moved != nullptr && *moved == cell_of(0x9100 + h.key)) {
        if (by_the_rules) {
            reached("hostile.carried_from_held_name");
        } else {
            carried_off_.insert(target);
        }
    }
    if (chance(2)) {
        send(h, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{h.id}});
        h.connected = false;
    }
}

// Takes the id of an honest home nobody uses (its player is out or gone)
// for a made-up cell, carries an object of its own into it as that cell's
// simulator, and goes. The object stays where it was carried, and must not
// keep the id from the home: the home's player, back, simulates it again
// under its id.
bool Simulation::carry_from_empty_home(Player& h) {
    std::vector<Player*> out;
    for (std::size_t k = 0; k < honest_count; ++k) {
        if (!name_held(cell_of(players_[k].home))) out.push_back(&players_[k]);  // out of use and past its grace
    }
    if (out.empty()) return false;
    Player& owner = *out[pick(out.size())];
    const std::uint32_t home = owner.home;
    const CellId taker = cell_of(0x9700 + h.key);
    const ReferenceIdentity object =
        ReferenceIdentity::static_placed(form(0x4000 + static_cast<std::uint32_t>(pick(64))), sync_of(0xA00 + h.key));
    log(fmt::format("x{} takes {:#x} while nobody uses it, carries {} into it and goes", h.key, home,
                    protocol::debug::to_debug_string(object)));
    enter_own_made_up_cell(h);
    send(h, "grab", M{M::ReportHeldObjectGrabbed{{object, {1.0f, 1.0f, 1.0f}, {}}}});
    send(h, "enter", M{M::EnterCell{h.id, taker, sync_of(home)}});
    put_down(h, object, sync_of(home));
    const CellId* moved = runtime_->session().world_objects.moved_cell_id_of(object);
    if (moved != nullptr && *moved == taker) {
        reached("hostile.carried_into_empty_home_name");
        homes_carried_into_.insert(sync_of(home));
    }
    send(h, "disconnect", RuntimeCommand{RuntimeCommand::DisconnectPlayer{h.id}});
    h.connected = false;
    if (!owner.connected) return true;
    // Its game reports the door it came in by: a report in its home, which
    // it simulates again.
    log(fmt::format("p{} comes home and shuts its door", owner.key));
    if (enter(owner, sync_of(home))) {
        const ReferenceIdentity d = door(owner, 0);
        report_mutation(owner, "toggle", {d.cell, d, K::OpenStateChanged{false}});
    }
    return true;
}

// Adopts an honest actor into a made-up cell of its own (seeds its roster
// with it, lists it there and moves it there), then reports it dead there,
// by a roster change and a kill. Mostly an actor let go alive (listed
// `Removed` by its cell, as one walking into a cell no game has loaded),
// which no roster lists: its pockets must stay full and the game of the
// cell it walked into must still list it. Rosters are readable by anyone,
// so a griefer also adopts an actor the moment its cell lets it go
// (walk_actor).
void Simulation::hostile_adopt(Player& h) {
    if (model_.actors.empty()) return hostile_names(h);
    std::vector<const ActorModel*> let_go;
    for (const ActorModel& a : model_.actors) {
        if (a.limbo_from) let_go.push_back(&a);
    }
    adopt(h, !let_go.empty() && !chance(4) ? *let_go[pick(let_go.size())] : model_.actors[pick(model_.actors.size())]);
}

void Simulation::adopt(Player& h, const ActorModel& a) {
    const SyncCellId own = sync_of(0xA00 + h.key);
    log(fmt::format("x{} adopts actor {} ({}) into its made-up cell", h.key, a.reference.id.value,
                    a.limbo_from ? "let go alive" : "listed"));
    // A griefer that stands in, has loaded or last stood in the actor's
    // cell may list it in the cell it simulates, as the game of a cell the
    // actor walks into would: let go, the actor is then its; still listed,
    // it is its once its cell lets it go, whatever cell the honest game
    // lists it in after. The rules allow both; the model lets it go.
    const CellId origin = cell_id(a.limbo_from.value_or(a.cell));
    const bool by_the_rules = h.stands == origin || h.loads.contains(origin) || h.left == origin;
    enter_own_made_up_cell(h);
    send(h, "seed_roster", M{M::SeedActorRoster{{own, 0, {roster_entry(a)}}}});
    send(h, "roster", M{M::ReportActorRosterChange{own, protocol::ActorRosterChange::Upserted{roster_entry(a)}}});
    move_actor(h, own, a.reference);
    protocol::ActorRosterEntry dead = roster_entry(a);
    dead.life_state = 1;
    send(h, "roster", M{M::ReportActorRosterChange{own, protocol::ActorRosterChange::Upserted{dead}}});
    send(h, "kill", M{M::ReportWorldMutation{{own, a.reference, K::ActorKilled{}}, generation(h, 0x9100 + h.key)}});
    reached("hostile.actor_adopted");
    // Rosters are readable by anyone: its own lists the honest actor only
    // where the rules let it take the actor.
    if (!by_the_rules) {
        const RequestAnswer answer = runtime_->answer_request(h.id, R{R::ActorRosterSnapshot{own}});
        if (const auto* read = answer.response.get_if<ServerResponse::ActorRosterSnapshot>()) {
            const auto& entries = read->snapshot.entries;
            if (std::any_of(entries.begin(), entries.end(),
                            [&](const protocol::ActorRosterEntry& e) { return e.reference == a.reference; })) {
                add({"honest_actor_listed_only_by_the_rules",
                     fmt::format("player {}, never at {}, lists honest actor {} in a made-up cell of its own",
                                 h.id.value, protocol::debug::to_debug_string(sync_for(origin)),
                                 a.reference.id.value)});
            }
        }
    }
    if (by_the_rules) {
        reached("hostile.actor_taken_by_the_rules");
        taken_actors_.push_back(a.reference);
    } else if (a.limbo_from) {
        reached(a.cell.is_interior() ? "hostile.actor_let_go_adopted" : "hostile.field_actor_let_go_adopted");
    }
}

// Every key of its home connection (five on one IPv4 address, or /64s of
// one IPv6 /56) fills what it can: created objects in made-up cells of
// their own and references moved into their cells. Every hostile key, of
// every network, creates actors there, brings records of made-up
// references with long names into an honest cell it loads and fills its
// share of the world-mutation records in cells of its own: four networks
// of four shares each fill the created-actor table and the records' cost,
// and the first two fill the cell's visitors' half, so that those of the
// others, and the honest players' creations, are taken in only by room
// made from the network holding the most. (Filled by one network at a
// time, the records' cost reached its bound only in runs with three or
// more fills, and the honest build after a fill rarely met it.)
void Simulation::hostile_fill(Player& h) {
    std::vector<Player*> group;
    std::set<std::uint64_t> blocks;
    std::size_t on_its_address = 0;
    for (Player& x : players_) {
        if (x.honest || x.block.family != h.block.family || fill_network(x.block) != fill_network(h.block)) continue;
        group.push_back(&x);
        blocks.insert(x.block.bits);
        if (x.block == h.block) ++on_its_address;
    }
    log(fmt::format("x{} fills tables from {} keys on {} blocks, beside every hostile network", h.key, group.size(),
                    blocks.size()));
    if (h.block.family == 4 && on_its_address >= 5) reached("hostile.five_keys_per_address_fill");
    if (h.block.family == 4 && blocks.size() > rented_addresses) reached("hostile.rented_24_fill");
    if (h.block.family == 6 && blocks.size() >= 2) reached("hostile.ipv6_56_fill");
    // A visitor's records need an honest simulator there: the first honest
    // player that simulates its home (honest moves take players out of
    // theirs).
    Player* victim = &players_[0];
    for (std::size_t i = 0; i < honest_count && honest_simulator_of(sync_of(victim->home)) == nullptr; ++i) {
        victim = &players_[static_cast<std::size_t>(victim->key) % honest_count];
    }
    for (Player& x : players_) {
        if (x.honest || x.co_user) continue;
        if (!x.connected) connect(x);
        if (!x.connected) continue;
        const bool home = std::find(group.begin(), group.end(), &x) != group.end();
        enter_own_made_up_cell(x);
        fill_created(x, true);
        if (home) fill_created(x, false);
        fill_loaders(x, *victim, home && chance(2));
        fill_own_records(x);
        if (home) fill_moved(x);
        fill_roster(x);
    }
    // Its player builds on in the cell the visitors filled, and brings in an
    // actor while the rosters are full.
    if (victim->connected) build(*victim);
    if (victim->connected) create_actor(*victim);
}

// The network that fills, each in turn from one the seed picks: the five
// keys of one IPv4 address, the /64s of one IPv6 /56 and the rented /24
// (its filler keys join it), so that a range of seeds fills from each, as
// a run has only one or two fills.
Player& Simulation::fill_leader() {
    // Their places in `hostile_addresses`.
    constexpr std::array<std::size_t, 3> leaders = {0, 5, 8};
    return players_[honest_count + leaders[(options_.seed + fills_++) % leaders.size()]];
}

// Actors or objects created in its made-up cell until a bound refuses one.
void Simulation::fill_created(Player& g, bool actors) {
    const ObjectTableBounds bounds = small_bounds().objects;
    protocol::CreateWorldReferenceRequest r;
    r.base = form(0x8000);
    r.cell = sync_of(0xA00 + g.key);
    r.count = 1;
    // A world object is a record of some 1,700 bytes of a player's 32 KiB
    // share of them.
    const std::size_t tries = actors ? bounds.created_actors_per_player() + 2 : 24;
    for (std::size_t i = 0; i < tries; ++i) {
        r.operation_id = g.next_op++;
        const RequestAnswer a = actors ? request(g, "create_actor", R{R::CreateActorReference{r}})
                                       : request(g, "build", R{R::CreateWorldReference{r}});
        if (!a.response.is<protocol::ServerResponse::CreatedReference>()) break;
    }
}

// A visitor's records in an honest cell it stands in (a game that only loads
// a cell changes nothing there), until a bound refuses one; a record taken
// in while the cell holds no more than before took the place of one given
// up to make room. It stays in the cell only if `stay`, else goes back to
// its own.
void Simulation::fill_loaders(Player& g, const Player& victim, bool stay) {
    const CellRecordBounds bounds = small_bounds().cell_records;
    const SyncCellId cell = sync_of(victim.home);
    send(g, "visit", M{M::EnterCell{g.id, cell_of(victim.home), cell}});
    for (std::uint32_t i = 0; i < bounds.records_per_address_block() + 4; ++i) {
        const ReferenceIdentity made_up = long_named(0x5000 + g.key * 64u + i, victim.home);
        const WorldMutationStore& records = runtime_->session().world_mutations;
        const std::size_t before = records.cell_size(cell);
        const std::size_t held_before = records.size();
        if (!send(g, "report", M{M::ReportWorldMutation{{made_up.cell, made_up, K::OpenStateChanged{true}}, 0}})) {
            break;
        }
        if (records.cell_size(cell) <= before) {
            reached("bound.cell_loaders_room_made");
        } else if (records.size() <= held_before) {
            // The cell grew and the store did not: a full store gave up
            // another network's record.
            reached("bound.world_mutations_room_made");
        }
    }
    if (!stay) enter_own_made_up_cell(g);
}

// Records of made-up references with long names in made-up cells it loads
// and so simulates, until a bound refuses one: the networks' shares of the
// server-wide cost fill the store, so that another network's records are
// taken in only by room made from the network holding the most.
void Simulation::fill_own_records(Player& g) {
    const WorldMutationStore& records = runtime_->session().world_mutations;
    for (std::uint32_t c = 0; c < 8; ++c) {
        const std::uint32_t cell = 0x9200 + g.key * 8u + c;
        const std::uint32_t named = 0xB00 + g.key * 8u + c;
        send(g, "load", M{M::LoadSimulationCell{g.id, cell_of(cell), sync_of(named)}});
        bool refused = false;
        for (std::uint32_t i = 0; i < small_bounds().cell_records.records_per_address_block() && !refused; ++i) {
            const ReferenceIdentity made_up = long_named(0x6000 + i, named);
            const std::size_t before = records.size();
            const std::size_t cell_before = records.cell_size(sync_of(named));
            refused = !send(
                g, "report",
                M{M::ReportWorldMutation{{made_up.cell, made_up, K::OpenStateChanged{true}}, generation(g, cell)}});
            if (!refused && records.cell_size(sync_of(named)) > cell_before && records.size() <= before) {
                reached("bound.world_mutations_room_made");
            }
        }
        send(g, "unload", M{M::UnloadSimulationCell{g.id, cell_of(cell)}});
    }
}

// A roster of made-up actors in a made-up cell it loads and so simulates,
// past its share; it keeps the cell loaded, so the roster stays.
void Simulation::fill_roster(Player& g) {
    const std::uint32_t cell = 0x9800 + g.key;
    const SyncCellId named = sync_of(0xF00 + g.key);
    if (!send(g, "load", M{M::LoadSimulationCell{g.id, cell_of(cell), named}})) return;
    protocol::ActorRosterSnapshot roster{named, 0, {}};
    for (std::uint32_t i = 0; i < small_bounds().rosters.entries_per_player + 8; ++i) {
        protocol::ActorRosterEntry e;
        e.reference = ReferenceIdentity::static_placed(form(0x7000 + i), named);
        e.base = form(0x8800);
        roster.entries.push_back(std::move(e));
    }
    const ActorRosterStore& rosters = runtime_->session().actor_rosters;
    const std::size_t before = rosters.entry_count();
    if (send(g, "seed_roster", M{M::SeedActorRoster{roster}}) &&
        rosters.entry_count() - before < roster.entries.size() && rosters.find(named) != nullptr &&
        rosters.find(named)->revision == 1) {
        reached("bound_reached.roster_entries");
    }
}

// References of its own made-up cell carried into another of its cells,
// one its records fill loaded (so its block claims no new id): a carried
// object follows its holder, so each is a moved reference charged to it,
// until its share refuses one.
void Simulation::fill_moved(Player& g) {
    const ObjectTableBounds bounds = small_bounds().objects;
    const std::size_t moved_before = runtime_->session().world_objects.moved_reference_count();
    // Past its share (4), within what one player may hold at once (16).
    const std::size_t tries = bounds.moved_references_per_player() + 2;
    enter_own_made_up_cell(g);
    std::vector<ReferenceIdentity> held;
    for (std::uint32_t i = 0; i < tries; ++i) {
        const ReferenceIdentity object =
            ReferenceIdentity::static_placed(form(0x5800 + g.key * 16u + i), sync_of(0xA00 + g.key));
        if (send(g, "grab", M{M::ReportHeldObjectGrabbed{{object, {1.0f, 1.0f, 1.0f}, {}}}})) held.push_back(object);
    }
    send(g, "enter", M{M::EnterCell{g.id, cell_of(0x9200 + g.key * 8u), sync_of(0xB00 + g.key * 8u)}});
    for (const ReferenceIdentity& object : held) {
        send(g, "release", M{M::ReportHeldObjectReleased{{object, {2.0f, 2.0f, 2.0f}, {}, {}}}});
    }
    enter_own_made_up_cell(g);
    const std::size_t moved = runtime_->session().world_objects.moved_reference_count() - moved_before;
    if (moved > 0 && moved < tries) reached("bound_reached.moved_references");
}

// Takes an honest player's yard by the rules' own hand-over: it loads the
// yard, and its simulator unloads it. Allowed, not a fault; it then gives
// the yard back.
void Simulation::hostile_hand_over(Player& h) {
    Player& o = players_[pick(honest_count)];
    if (!o.connected) return;
    log(fmt::format("x{} loads {:#x} and p{} unloads it", h.key, o.yard, o.key));
    h.generation.erase(cell_of(o.yard));
    send(h, "load", M{M::LoadSimulationCell{h.id, cell_of(o.yard), sync_of(o.yard)}});
    send(o, "unload", M{M::UnloadSimulationCell{o.id, cell_of(o.yard)}});
    bool taken = false;
    for (const Player& x : players_) taken = taken || (!x.honest && generation(x, o.yard) != 0);
    if (taken) reached("hostile.hand_over_taken");
    give_back(o, o.yard, false);
}

}  // namespace vyr::server::soundness_sim
