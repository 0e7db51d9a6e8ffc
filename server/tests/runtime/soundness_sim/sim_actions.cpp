// The players of the simulation. An honest player comes home to its home
// cell, loads its yard, the hub (where everyone trades with one chest), its
// field and the field before it, and acts in the cells its game has loaded
// (simulator-only reports in those it was told it simulates); how it moves
// is in sim_moves.cpp. Hostile players send any valid message: made-up
// cells under real portable ids, other players' references and actors,
// retries and floods.
#include <algorithm>

#include <fmt/format.h>

#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

// The transactions before its last that a game may send again.
constexpr std::size_t kept_earlier_transactions = 6;

namespace K = protocol::world_mutation_kind;
using protocol::ContainerTransferDirection;
using protocol::ServerResponse;

std::uint32_t index_of(const Player& p) { return static_cast<std::uint32_t>(p.key - 1); }

ContainerIdentity chest_in(std::uint32_t form_id, std::uint32_t cell) {
    return ContainerIdentity::StaticReference{ReferenceIdentity::static_placed(form(form_id), sync_of(cell))};
}
const ContainerIdentity hub_chest = chest_in(0x3100, hub_cell);

std::uint32_t item(std::uint32_t k) { return 0xA1 + k; }

}  // namespace

std::uint32_t Simulation::some_cell() {
    const std::size_t k = pick(2 * honest_count + 5);
    if (k < honest_count) return players_[k].home;
    if (k < 2 * honest_count) return players_[k - honest_count].yard;
    if (k == 2 * honest_count) return hub_cell;
    return 0x900 + static_cast<std::uint32_t>(pick(4));  // made up
}

protocol::ActorRosterEntry Simulation::roster_entry(const ActorModel& actor) const {
    protocol::ActorRosterEntry e;
    e.reference = actor.reference;
    e.base = actor.reference.base.value_or(form(0x8800));
    e.position = {1.0f, 2.0f, 3.0f};
    return e;
}

// Back home: it stands in its home, loads its yard, the hub and its field
// and the field before it (its game's grid), and seeds its chests. The
// rosters of the cells it is given are seeded after the step.
void Simulation::enter_honest_cells(Player& p) {
    const auto x = static_cast<std::int16_t>(index_of(p));
    enter(p, sync_of(p.home));
    load(p, sync_of(p.yard));
    load(p, sync_of(hub_cell));
    load(p, field(x));
    if (x > 0) load(p, field(static_cast<std::int16_t>(x - 1)));
    std::vector<ContainerIdentity> chests = {home_chest(p)};
    if (index_of(p) == 0) chests.push_back(hub_chest);
    for (const ContainerIdentity& chest : chests) {
        if (model_.chest(chest) != nullptr) continue;
        const protocol::ContainerSnapshot seed{chest, 0, {{{form(item(0)), {}}, 5}}};
        const RequestAnswer answer = request(p, "seed_chest", R{R::SeedContainerSnapshot{seed}});
        const auto* seeded = answer.response.get_if<ServerResponse::SeedContainerSnapshot>();
        if (seeded == nullptr) continue;
        if (seeded->result.status == protocol::ContainerSeedStatus::NotCellAuthority) {
            // Refused under a name a hostile player took (an open fault):
            // seeded again on its next entry.
            refusal(p, "seed_chest", "NotCellAuthority");
            continue;
        }
        if (seeded->result.status != protocol::ContainerSeedStatus::Accepted) {
            refusal(p, "seed_chest", protocol::debug::to_debug_string(seeded->result.status));
        }
        const auto& cell = chest.get_if<ContainerIdentity::StaticReference>()->reference.cell;
        // What it seeded, at the revision the seed starts the chest at.
        const bool accepted = seeded->result.status == protocol::ContainerSeedStatus::Accepted;
        model_.chests.push_back({chest,
                                 cell,
                                 contents_of(accepted ? seed : seeded->result.snapshot),
                                 seeded->result.snapshot.revision,
                                 {}});
        p.recall.known_revision[chest] = seeded->result.snapshot.revision;
    }
}

// A game that is given a cell seeds its roster with the actors it finds
// there (a roster a hand-over kept answers AlreadyExists), then lists an
// actor that walked in while no game had the cell loaded, if it saw it come.
void Simulation::seed_roster(Player& p, const SyncCellId& cell) {
    // A roster handed over with its cell is read back before the game seeds
    // it, so that a roster the server lost is not put back by the seed.
    if (roster_kept_.contains(cell)) {
        std::vector<Violation> missing;
        std::optional<protocol::ActorRosterSnapshot> kept;
        const RequestAnswer answer = runtime_->answer_request(p.id, R{R::ActorRosterSnapshot{cell}});
        if (const auto* read = answer.response.get_if<ServerResponse::ActorRosterSnapshot>()) kept = read->snapshot;
        for (const ActorModel& a : model_.actors) {
            if (a.cell != cell || a.limbo_from) continue;
            check_actor(a, kept.value_or(protocol::ActorRosterSnapshot{cell, 0, {}}), missing);
            reached("roster_read_before_seed");
        }
        for (Violation& v : missing) add({name_taken(cell) ? "honest_name_kept" : v.check, std::move(v.detail)});
    }
    protocol::ActorRosterSnapshot roster{cell, 0, {}};
    for (const ActorModel& a : model_.actors) {
        if (a.cell == cell && !a.limbo_from) roster.entries.push_back(roster_entry(a));
    }
    log(fmt::format("p{} seeds the roster of {} ({} actors)", p.key, protocol::debug::to_debug_string(cell),
                    roster.entries.size()));
    if (!send(p, "seed_roster", M{M::SeedActorRoster{roster}}) && name_taken(cell)) {
        // Refused under a name a hostile player took (an open fault): they
        // are listed again with the cell's next seed.
        for (ActorModel& a : model_.actors) {
            if (a.cell == cell) a.limbo_from = cell;
        }
    }
    list_in_limbo(p, cell);
}

void Simulation::list_in_limbo(Player& p, const SyncCellId& cell) {
    for (ActorModel& a : model_.actors) {
        if (a.cell != cell || !a.limbo_from || !observes(p, *a.limbo_from)) continue;
        log(fmt::format("p{} lists actor {}, which walked in alive", p.key, a.reference.id.value));
        if (send(p, "list_walked_in",
                 M{M::ReportActorRosterChange{cell, protocol::ActorRosterChange::Upserted{roster_entry(a)}}})) {
            a.limbo_from.reset();
            reached("actor_removed_alive_then_listed");
        }
    }
}

void Simulation::honest_step(Player& p) {
    const std::size_t roll = pick(100);
    if (roll < 10) return build(p);
    if (roll < 18) return toggle_door(p);
    if (roll < 27) return set_existence(p);
    if (roll < 31) return pick_up(p);
    if (roll < 46) return trade(p);
    if (roll < 52) return create_actor(p);
    if (roll < 64) return walk_actor(p);
    if (roll < 68) return report_quest(p);
    if (roll < 71) return chance(2) ? set_global(p) : report_environment(p);
    return honest_move(p);
}

void Simulation::report_mutation(Player& p, const char* action, protocol::WorldMutation mutation) {
    const auto told = p.generation.find(cell_id(mutation.cell));
    const std::uint64_t generation = told == p.generation.end() ? 0 : told->second;
    const bool accepted = send(p, action, M{M::ReportWorldMutation{mutation, generation}});
    if (!accepted || mutation.kind.get_if<K::OpenStateChanged>() == nullptr) return;
    const auto it = std::find_if(model_.doors.begin(), model_.doors.end(),
                                 [&](const DoorModel& d) { return d.reference == mutation.reference; });
    if (it == model_.doors.end())
        model_.doors.push_back({mutation.reference, p.id, mutation.kind.get_if<K::OpenStateChanged>()->open});
}

// In its home or yard, whichever its game reaches.
void Simulation::build(Player& p) {
    std::vector<std::uint32_t> cells;
    for (const std::uint32_t c : {p.home, p.yard}) {
        if (reaches(p, sync_of(c))) cells.push_back(c);
    }
    if (cells.empty()) return;
    if (p.recall.last_build && chance(6)) return repeat_build(p);
    build_in(p, cells[pick(cells.size())]);
}

void Simulation::build_in(Player& p, std::uint32_t cell) {
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = p.next_op++;
    r.base = form(0x8000 + static_cast<std::uint32_t>(pick(16)));
    r.cell = sync_of(cell);
    r.position = {static_cast<float>(pick(1000)), static_cast<float>(pick(1000)), 30.0f};
    r.count = 1 + static_cast<std::uint32_t>(pick(100));
    r.workshop = protocol::WorkshopMembership{form(0x9990), form(0x9991)};
    log(fmt::format("p{} builds in {:#x} (op {})", p.key, cell, r.operation_id));
    const std::uint64_t cost_before = runtime_->session().world_mutations.cost();
    const RequestAnswer answer = request(p, "build", R{R::CreateWorldReference{r}});
    const auto* created = answer.response.get_if<ServerResponse::CreatedReference>();
    if (created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return;
    // Its two new records cost more than 2 x 2,400 bytes: past the bound,
    // room was made from another network.
    if (cost_before + 2 * 2'400 > small_bounds().world_mutation_cost) {
        reached("bound.world_mutations_room_made.honest");
    }
    model_.objects.push_back({created->reference, p.id, r.count, r.position, false, {}, {}, {}});
    p.recall.last_build = r;
    p.recall.last_built = created->reference;
    p.recall.last_build_life = life_;
}

// Its game sends its last build again, as one that missed the answer (a
// lost packet, a restart) does: it is answered with the reference it was
// first given, never a second object.
void Simulation::repeat_build(Player& p) {
    const protocol::CreateWorldReferenceRequest r = *p.recall.last_build;
    log(fmt::format("p{} repeats its build (op {})", p.key, r.operation_id));
    if (p.recall.last_build_life != life_) reached("build_repeated_after_restart");
    const RequestAnswer answer = request(p, "build", R{R::CreateWorldReference{r}});
    const auto* created = answer.response.get_if<ServerResponse::CreatedReference>();
    if (created != nullptr && created->reference != *p.recall.last_built) {
        add({"repeated_build_answered_first",
             fmt::format("player {}'s build op {} was answered {} and now {}", p.id.value, r.operation_id,
                         protocol::debug::to_debug_string(*p.recall.last_built),
                         protocol::debug::to_debug_string(created->reference))});
    }
}

// A door of any honest home its game has loaded.
void Simulation::toggle_door(Player& p) {
    std::vector<std::uint32_t> owners;
    for (std::uint32_t i = 0; i < honest_count; ++i) {
        if (reaches(p, sync_of(players_[i].home))) owners.push_back(i);
    }
    if (owners.empty()) return;
    toggle_door_of(p, players_[owners[pick(owners.size())]]);
}

void Simulation::toggle_door_of(Player& p, const Player& owner) {
    const ReferenceIdentity d = door(owner, static_cast<std::uint32_t>(pick(4)));
    const auto it =
        std::find_if(model_.doors.begin(), model_.doors.end(), [&](const DoorModel& m) { return m.reference == d; });
    const bool open = it == model_.doors.end() || !it->open.value_or(false);
    log(fmt::format("p{} sets door {:#x} {}", p.key, d.reference.local_form_id, open ? "open" : "closed"));
    report_mutation(p, "toggle", {d.cell, d, K::OpenStateChanged{open}});
}

// An object its game reaches: one in the world, or one it took out
// (the first remover keeps a reference, so nobody else puts it back).
void Simulation::set_existence(Player& p) {
    std::vector<ObjectModel*> seen;
    for (ObjectModel& o : model_.objects) {
        if (reaches(p, o.current()) && (!o.disabled || o.disabled_by == p.id)) seen.push_back(&o);
    }
    if (seen.empty()) return build(p);
    const ObjectModel& o = *seen[pick(seen.size())];
    log(fmt::format("p{} {} object {}", p.key, o.disabled ? "enables" : "disables", o.reference.id.value));
    protocol::WorldMutationKind kind =
        o.disabled ? protocol::WorldMutationKind{K::ReferenceEnabled{}}
                   : protocol::WorldMutationKind{K::ReferenceRemoved{protocol::ReferenceRemovalReason::Disabled}};
    report_mutation(p, "existence", {o.reference.cell, o.reference, std::move(kind)});
}

// Picked-up clutter respawns, so its record is dropped in time: what the
// clients were told of it must keep its sequence number.
void Simulation::pick_up(Player& p) {
    if (!reaches(p, sync_of(p.home))) return;
    const std::uint32_t n = p.next_clutter++ % 0x100;
    const ReferenceIdentity clutter =
        ReferenceIdentity::static_placed(form(0x6000 + index_of(p) * 0x100 + n), sync_of(p.home));
    log(fmt::format("p{} picks up clutter {:#x}", p.key, clutter.reference.local_form_id));
    report_mutation(p, "pick_up",
                    {clutter.cell, clutter, K::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}});
}

// Its game sends a transaction again, its last or one of the few before
// it, as one that missed the answer does: a committed one is answered
// `Committed` (its first answer, or the fact that it committed once the
// answer was given up to the small answer budgets), never applied twice.
void Simulation::retry_trade(Player& p) {
    auto& earlier = p.recall.earlier_transactions;
    if (!earlier.empty() && !chance(4)) {
        auto& [retry, committed] = earlier[pick(earlier.size())];
        return retry_trade(p, retry, committed);
    }
    retry_trade(p, *p.recall.last_transaction, p.recall.last_committed);
}

void Simulation::retry_trade(Player& p, const protocol::ContainerTransaction& retry, bool& committed) {
    log(fmt::format("p{} retries op {}", p.key, retry.operation_id));
    // Its answer was given up: only the fact that it committed is kept.
    const bool pushed_out =
        committed && runtime_->session().containers.committed_operations().find(p.id, retry.operation_id);
    if (pushed_out) reached("answers.pushed_out_retry");
    const RequestAnswer answer = runtime_->answer_request(p.id, R{R::ContainerTransaction{retry}});
    observe(answer.outbound);
    note_save(answer.save);
    const auto* t = answer.response.get_if<ServerResponse::ContainerTransaction>();
    if (t == nullptr) return;
    if (committed && t->result.status != protocol::ContainerTransactionStatus::Committed) {
        add({"retry_of_commit_answered_committed",
             fmt::format("player {}'s committed op {} retried{}: {}", p.id.value, retry.operation_id,
                         pushed_out ? " after its answer was given up" : "",
                         protocol::debug::to_debug_string(t->result))});
    }
    if (t->result.status == protocol::ContainerTransactionStatus::Committed) {
        if (auto v = model_.apply_committed(p.id, retry)) add(std::move(*v));
        committed = true;
    }
}

// Other users behind the honest player's address (a carrier-grade NAT)
// trade at the hub chest, a put each, until its network holds all the
// answers it may: one of theirs is then not kept. Returns whether that
// happened. None of them is made to give up an answer for another's: an
// answer of the hub chest costs 591 bytes with one stack (512 for its
// tables, 59 for its player, operation, status and the chest's identity and
// revision, 20 a stack), under the 1 KiB a player's answers in a network
// are safe up to (the smaller of the network's 16 KiB / 8 and the server's
// 32 KiB / 32). So each key keeps its one answer, 27 of them hold 15,957
// bytes, and a 28th, even without its snapshot (571 bytes), passes the
// network's 16,384: it gives up its own. `co_users` are a few more, for
// chests of a few stacks.
bool Simulation::co_users_trade(const Player& p) {
    const ContainerStateStore& containers = runtime_->session().containers;
    for (Player& c : players_) {
        if (!c.co_user || c.block != p.block) continue;
        if (!c.connected) connect(c);
        const ChestModel* hub = model_.chest(hub_chest);
        if (!c.connected || hub == nullptr) return false;
        protocol::ContainerTransaction t;
        t.operation_id = c.next_op++;
        t.container = hub_chest;
        t.expected_revision = hub->revision;
        t.direction = ContainerTransferDirection::Put;
        t.stack = {form(item(0)), {}};
        t.count = 1;
        const RequestAnswer answer = request(c, "co_user_trade", R{R::ContainerTransaction{t}});
        const auto* r = answer.response.get_if<ServerResponse::ContainerTransaction>();
        if (r != nullptr && r->result.status == protocol::ContainerTransactionStatus::Committed) {
            if (auto v = model_.apply_committed(c.id, t)) add(std::move(*v));
        }
        if (containers.answers_kept_for(c.id) == 0) return true;
    }
    return false;
}

void Simulation::trade(Player& p) {
    if (p.recall.last_transaction && chance(4)) return retry_trade(p);
    const ContainerStateStore& containers = runtime_->session().containers;
    // While an honest player holds no answer (before its first, or while
    // each goes at once), the co-users behind its address fill its
    // network's answers, and its own is then not kept either: its chest's
    // identity is as long as the hub's, so its answer without its snapshot
    // costs what the co-user's that did not fit cost, and no co-user holds
    // past the 1 KiB that others' answers could make it give. An answer it
    // holds they cannot take: its next one takes that one's room.
    if (options_.hostile && p.block == players_[0].block && containers.answers_kept_for(p.id) == 0) {
        log(fmt::format("p{}'s co-users trade at the hub", p.key));
        if (co_users_trade(p)) reached("answers.co_user_network_full");
    }
    const ContainerIdentity chest = chance(2) ? home_chest(p) : hub_chest;
    const ChestModel* modelled = model_.chest(chest);
    if (modelled == nullptr) return;
    // Opening the chest reads what it holds; a game with the chest open
    // already trades on the revision and contents it was last told of,
    // which another player's commit may have moved past.
    auto contents = modelled->contents;
    if (!p.recall.known_revision.contains(chest) || !chance(3)) {
        const RequestAnswer opened = request(p, "open_chest", R{R::ContainerSnapshot{chest}});
        const auto* read = opened.response.get_if<ServerResponse::ContainerSnapshot>();
        if (read == nullptr) return;
        p.recall.known_revision[chest] = read->snapshot.revision;
        contents = contents_of(read->snapshot);
    }
    protocol::ContainerTransaction t;
    t.operation_id = p.next_op++;
    t.container = chest;
    t.expected_revision = p.recall.known_revision[chest];
    t.direction = ContainerTransferDirection::Put;
    t.stack = {form(item(static_cast<std::uint32_t>(pick(3)))), {}};
    t.count = 1 + static_cast<std::uint32_t>(pick(3));
    if (!contents.empty() && chance(2)) {
        auto it = contents.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(contents.size())));
        t.direction = ContainerTransferDirection::Take;
        t.stack = {form(it->first), {}};
        t.count = 1 + static_cast<std::uint32_t>(pick(std::min<std::uint32_t>(it->second, 3)));
    }
    log(fmt::format("p{} {} {}x{:#x} at r{} (op {})", p.key,
                    t.direction == ContainerTransferDirection::Put ? "puts" : "takes", t.count,
                    t.stack.item.local_form_id, t.expected_revision, t.operation_id));
    const RequestAnswer answer = request(p, "trade", R{R::ContainerTransaction{t}});
    const auto* r = answer.response.get_if<ServerResponse::ContainerTransaction>();
    if (r == nullptr) return;
    if (p.recall.last_transaction) {
        auto& earlier = p.recall.earlier_transactions;
        earlier.emplace_back(*p.recall.last_transaction, p.recall.last_committed);
        if (earlier.size() > kept_earlier_transactions) earlier.erase(earlier.begin());
    }
    p.recall.last_transaction = t;
    p.recall.last_committed = r->result.status == protocol::ContainerTransactionStatus::Committed;
    p.recall.known_revision[chest] = std::max(p.recall.known_revision[chest], r->result.snapshot.revision);
    if (p.recall.last_committed) {
        if (auto v = model_.apply_committed(p.id, t)) add(std::move(*v));
    } else if (lost_chest_race(p, t, r->result.status)) {
        reached("race.chest_moved_on_by_other");
    } else {
        refusal(p, "trade", protocol::debug::to_debug_string(r->result.status));
    }
    // It keeps only its newest answer (sim_bounds.cpp): none kept means
    // this one went at once, to a full network or server, and its game,
    // which missed it, sends it again at once.
    if (containers.answers_kept_for(p.id) != 0) return;
    if (p.recall.last_committed && containers.committed_operations().find(p.id, t.operation_id)) {
        // Others' answers fill its address: its co-users'.
        const std::size_t others = containers.answer_cost_for(p.block);
        const ContainerBounds bounds = small_bounds().containers;
        const bool by_co_users = others + 1'024 > bounds.answer_cost_per_player * players_per_address_block;
        reached(by_co_users ? "answers.co_user_pushed_out" : "answers.not_kept");
    }
    retry_trade(p, t, p.recall.last_committed);
}

// In a cell its game simulates.
void Simulation::create_actor(Player& p) {
    std::vector<SyncCellId> cells;
    for (const SyncCellId& c : honest_cells()) {
        if (simulates(p, c) && !model_.spoiled.contains(c)) cells.push_back(c);
    }
    std::vector<SyncCellId> fields;
    for (std::int16_t x = 0; x < field_count; ++x) {
        if (simulates(p, field(x)) && !model_.spoiled.contains(field(x))) fields.push_back(field(x));
    }
    // Mostly in the fields, where the actors of two games meet.
    if (!fields.empty() && (cells.empty() || !chance(3))) cells = fields;
    if (cells.empty()) return;
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = p.next_op++;
    r.base = form(0x8800);
    r.cell = cells[pick(cells.size())];
    r.count = 1;
    log(fmt::format("p{} creates an actor in {} (op {})", p.key, protocol::debug::to_debug_string(r.cell),
                    r.operation_id));
    const RequestAnswer answer = request(p, "create_actor", R{R::CreateActorReference{r}});
    const auto* created = answer.response.get_if<ServerResponse::CreatedReference>();
    if (created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return;
    const ActorModel actor{created->reference, p.id, r.cell, {}};
    if (!send(p, "list_actor",
              M{M::ReportActorRosterChange{actor.cell, protocol::ActorRosterChange::Upserted{roster_entry(actor)}}})) {
        return;
    }
    model_.actors.push_back(actor);
    // Its pockets: only a death in its own cell's roster empties them.
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{actor.reference.id};
    const protocol::ContainerSnapshot seed{pockets, 0, {{{form(item(1)), {}}, 20}}};
    const RequestAnswer pocket_answer = request(p, "seed_pockets", R{R::SeedContainerSnapshot{seed}});
    const auto* seeded = pocket_answer.response.get_if<ServerResponse::SeedContainerSnapshot>();
    if (seeded == nullptr || seeded->result.status != protocol::ContainerSeedStatus::Accepted) {
        if (seeded != nullptr) {
            refusal(
                p, "seed_pockets",
                fmt::format("{} for actor {} at revision {}", protocol::debug::to_debug_string(seeded->result.status),
                            actor.reference.id.value, seeded->result.snapshot.revision));
        }
        return;
    }
    model_.chests.push_back({pockets, actor.cell, contents_of(seed), seeded->result.snapshot.revision, {}});
}

// An actor of a cell its game simulates walks into a neighbouring cell: a
// grid neighbour, or another cell the same game simulates. The game
// simulating the new cell (which has the old one loaded, as a game has its
// grid's neighbours) lists it, the old one lets it go, in either order, with
// the transforms of both games in between; into a cell no game has loaded
// it goes alive and unlisted until a game loads that cell.
void Simulation::walk_actor(Player& p) {
    std::vector<ActorModel*> mine;
    for (ActorModel& a : model_.actors) {
        if (!a.limbo_from && simulates(p, a.cell)) mine.push_back(&a);
    }
    if (mine.empty()) return create_actor(p);
    ActorModel& a = *mine[pick(mine.size())];
    const SyncCellId from = a.cell;
    std::vector<SyncCellId> targets;
    if (!from.is_interior()) {
        for (const int dx : {-1, 1}) {
            const int x = from.grid_x + dx;
            if (x >= 0 && x < field_count) targets.push_back(field(static_cast<std::int16_t>(x)));
        }
    }
    for (const auto& [cell, generation] : p.generation) {
        const SyncCellId c = sync_for(cell);
        if (c != from && (c.is_interior() ? c.form.local_form_id < 0x900 : true)) targets.push_back(c);
    }
    // Through an interior's door onto the porch, loaded by no game when
    // nobody stands there.
    if (from.is_interior() && from != sync_of(porch_cell)) targets.push_back(sync_of(porch_cell));
    if (targets.empty()) return;
    // Mostly into a cell another game simulates, when there is one.
    std::vector<SyncCellId> shared;
    for (const SyncCellId& c : targets) {
        const Player* other = honest_simulator_of(c);
        if (other != nullptr && other != &p && observes(*other, from)) shared.push_back(c);
    }
    if (!shared.empty() && !chance(3)) targets = shared;
    const SyncCellId to = targets[pick(targets.size())];
    if (model_.spoiled.contains(to)) return;
    Player* receiver = honest_simulator_of(to);
    const auto leave = [&] {
        return send(p, "walk_leave",
                    M{M::ReportActorRosterChange{from, protocol::ActorRosterChange::Removed{a.reference}}});
    };
    if (receiver == nullptr) {
        log(fmt::format("p{} lets actor {} walk into unloaded {}", p.key, a.reference.id.value,
                        protocol::debug::to_debug_string(to)));
        if (leave()) {
            a.cell = to;
            a.limbo_from = from;
            reached("actor_walk.into_unloaded_cell");
            // A griefer reading the roster sees it go and adopts it at once:
            // the first connected one from a random start.
            if (options_.hostile) {
                const std::size_t hostile = stepping_ - honest_count;
                const std::size_t start = pick(hostile);
                for (std::size_t i = 0; i < hostile; ++i) {
                    Player& h = players_[honest_count + (start + i) % hostile];
                    if (!h.connected) continue;
                    adopt(h, a);
                    break;
                }
            }
        }
        return;
    }
    // Its game did not see the actor come.
    if (!observes(*receiver, from)) return;
    const bool list_first = chance(2);
    log(fmt::format("p{} walks actor {} to {} (p{} lists it {})", p.key, a.reference.id.value,
                    protocol::debug::to_debug_string(to), receiver->key, list_first ? "first" : "after"));
    const auto transform = [&](Player& sender) {
        protocol::ActorTransform t;
        t.authority = sender.id;
        t.cell = to;
        t.reference = a.reference;
        t.sequence = ++sender.transform_sequence;
        t.position = {5.0f, 5.0f, 0.0f};
        send(sender, "walk_transform", t);
    };
    const auto list = [&] {
        const ActorModel moved{a.reference, a.owner, to, {}};
        return send(*receiver, "walk_list",
                    M{M::ReportActorRosterChange{to, protocol::ActorRosterChange::Upserted{roster_entry(moved)}}});
    };
    const std::size_t transforms_at = pick(3);
    if (transforms_at == 0) transform(p);
    bool listed = false;
    bool left = false;
    if (list_first) {
        listed = list();
        if (transforms_at == 1) transform(*receiver);
        left = leave();
    } else {
        left = leave();
        if (transforms_at == 1) transform(p);
        listed = list();
    }
    if (transforms_at == 2) transform(*receiver);
    if (listed) {
        a.cell = to;
    } else if (left) {
        a.cell = to;
        a.limbo_from = from;  // refused: the model stops checking it
    }
    if (receiver == &p) {
        reached("actor_walk.same_simulator");
    } else if (listed && left) {
        reached(list_first ? "actor_walk.listed_first" : "actor_walk.removed_first");
    }
}

void Simulation::report_quest(Player& p) {
    protocol::QuestProgress q;
    q.quest = form(0x7000 + index_of(p));
    q.editor_id = fmt::format("SimQuest{}", index_of(p));
    q.stage = ++p.quest_stage;
    q.quest_type = 1;
    q.local_sequence = ++p.quest_sequence;
    log(fmt::format("p{} quest stage {}", p.key, q.stage));
    if (send(p, "quest", M{M::ReportQuestProgress{q}})) model_.quests[{p.id.value, q.quest.local_form_id}] = q.stage;
}

}  // namespace vyr::server::soundness_sim
