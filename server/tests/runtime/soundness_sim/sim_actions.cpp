// The players of the simulation. An honest player stands in its home cell,
// simulates its yard too, and loads the hub, where the first honest player
// simulates and everyone trades with one chest. Hostile players send any
// valid message: made-up cells under real portable ids, other players'
// references and actors, retries and floods.
#include <algorithm>

#include <fmt/format.h>

#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;
using protocol::ContainerTransferDirection;
using protocol::ServerResponse;

std::uint32_t index_of(const Player& p) { return static_cast<std::uint32_t>(p.key - 1); }

ContainerIdentity chest_in(std::uint32_t form_id, std::uint32_t cell) {
    return ContainerIdentity::StaticReference{ReferenceIdentity::static_placed(form(form_id), sync_of(cell))};
}
ContainerIdentity home_chest(const Player& p) { return chest_in(0x3000 + index_of(p), p.home); }
const ContainerIdentity hub_chest = chest_in(0x3100, hub_cell);

ReferenceIdentity door(const Player& p, std::uint32_t k) {
    return ReferenceIdentity::static_placed(form(0x4000 + index_of(p) * 16 + k), sync_of(p.home));
}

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

void Simulation::enter_honest_cells(Player& p) {
    send(p, "enter", M{M::EnterCell{p.id, cell_of(p.home), sync_of(p.home)}});
    send(p, "load", M{M::LoadSimulationCell{p.id, cell_of(p.yard), sync_of(p.yard)}});
    send(p, "load", M{M::LoadSimulationCell{p.id, cell_of(hub_cell), sync_of(hub_cell)}});
    std::vector<ContainerIdentity> chests = {home_chest(p)};
    if (index_of(p) == 0) chests.push_back(hub_chest);
    for (const ContainerIdentity& chest : chests) {
        if (model_.chest(chest) != nullptr) continue;
        const protocol::ContainerSnapshot seed{chest, 0, {{{form(item(0)), {}}, 5}}};
        const RequestAnswer answer = request(p, "seed_chest", R{R::SeedContainerSnapshot{seed}});
        const auto* seeded = answer.response.get_if<ServerResponse::SeedContainerSnapshot>();
        if (seeded == nullptr) continue;
        if (seeded->result.status != protocol::ContainerSeedStatus::Accepted) {
            refusal(p, "seed_chest", protocol::debug::to_debug_string(seeded->result.status));
        }
        const auto& cell = chest.get_if<ContainerIdentity::StaticReference>()->reference.cell;
        model_.chests.push_back({chest, cell, contents_of(seeded->result.snapshot), seeded->result.snapshot.revision});
        p.known_revision[chest] = seeded->result.snapshot.revision;
    }
    reseed_rosters(p);
}

void Simulation::reseed_rosters(Player& p) {
    // Either cell first: an actor that walked into the yard is listed there
    // whether or not its home cell has a roster yet, as the save keeps the
    // cell it stands in.
    const bool yard_first = chance(2);
    for (const std::uint32_t cell : {yard_first ? p.yard : p.home, yard_first ? p.home : p.yard}) {
        protocol::ActorRosterSnapshot roster{sync_of(cell), 0, {}};
        for (const ActorModel& a : model_.actors) {
            if (a.owner == p.id && a.cell == sync_of(cell)) roster.entries.push_back(roster_entry(a));
        }
        send(p, "seed_roster", M{M::SeedActorRoster{roster}});
    }
}

void Simulation::honest_step(Player& p) {
    const std::size_t roll = pick(100);
    if (roll < 15) return build(p);
    if (roll < 27) return toggle_door(p);
    if (roll < 40) return set_existence(p);
    if (roll < 46) return pick_up(p);
    if (roll < 70) return trade(p);
    if (roll < 78) return create_actor(p);
    if (roll < 90) return walk_actor(p);
    return report_quest(p);
}

void Simulation::report_mutation(Player& p, const char* action, protocol::WorldMutation mutation) {
    const std::uint32_t cell = mutation.cell.form.local_form_id;
    const bool accepted = send(p, action, M{M::ReportWorldMutation{mutation, generation(p, cell)}});
    if (!accepted) return;
    if (const auto* open = mutation.kind.get_if<K::OpenStateChanged>()) {
        auto it = std::find_if(model_.doors.begin(), model_.doors.end(),
                               [&](const DoorModel& d) { return d.reference == mutation.reference; });
        if (it == model_.doors.end()) it = model_.doors.insert(model_.doors.end(), {mutation.reference, p.id, {}});
        it->open = open->open;
    }
    for (ObjectModel& o : model_.objects) {
        if (o.reference != mutation.reference) continue;
        if (mutation.kind.get_if<K::ReferenceRemoved>() != nullptr) o.disabled = true;
        if (mutation.kind.get_if<K::ReferenceEnabled>() != nullptr) o.disabled = false;
    }
}

void Simulation::build(Player& p) {
    const std::uint32_t cell = chance(2) ? p.home : p.yard;
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = p.next_op++;
    r.base = form(0x8000 + static_cast<std::uint32_t>(pick(16)));
    r.cell = sync_of(cell);
    r.position = {static_cast<float>(pick(1000)), static_cast<float>(pick(1000)), 30.0f};
    r.count = 1 + static_cast<std::uint32_t>(pick(100));
    r.workshop = protocol::WorkshopMembership{form(0x9990), form(0x9991)};
    log(fmt::format("p{} builds in {:#x} (op {})", p.key, cell, r.operation_id));
    const RequestAnswer answer = request(p, "build", R{R::CreateWorldReference{r}});
    const auto* created = answer.response.get_if<ServerResponse::CreatedReference>();
    if (created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return;
    model_.objects.push_back({created->reference, p.id, r.count, r.position, false});
}

void Simulation::toggle_door(Player& p) {
    const ReferenceIdentity d = door(p, static_cast<std::uint32_t>(pick(4)));
    const auto it =
        std::find_if(model_.doors.begin(), model_.doors.end(), [&](const DoorModel& m) { return m.reference == d; });
    const bool open = it == model_.doors.end() || !it->open.value_or(false);
    log(fmt::format("p{} sets door {:#x} {}", p.key, d.reference.local_form_id, open ? "open" : "closed"));
    report_mutation(p, "toggle", {d.cell, d, K::OpenStateChanged{open}});
}

void Simulation::set_existence(Player& p) {
    std::vector<ObjectModel*> own;
    for (ObjectModel& o : model_.objects) {
        if (o.owner == p.id) own.push_back(&o);
    }
    if (own.empty()) return build(p);
    const ObjectModel& o = *own[pick(own.size())];
    log(fmt::format("p{} {} object {}", p.key, o.disabled ? "enables" : "disables", o.reference.id.value));
    protocol::WorldMutationKind kind =
        o.disabled ? protocol::WorldMutationKind{K::ReferenceEnabled{}}
                   : protocol::WorldMutationKind{K::ReferenceRemoved{protocol::ReferenceRemovalReason::Disabled}};
    report_mutation(p, "existence", {o.reference.cell, o.reference, std::move(kind)});
}

// Picked-up clutter respawns, so its record is dropped in time: what the
// clients were told of it must keep its sequence number.
void Simulation::pick_up(Player& p) {
    const std::uint32_t n = p.next_clutter++ % 0x100;
    const ReferenceIdentity clutter =
        ReferenceIdentity::static_placed(form(0x6000 + index_of(p) * 0x100 + n), sync_of(p.home));
    log(fmt::format("p{} picks up clutter {:#x}", p.key, clutter.reference.local_form_id));
    report_mutation(p, "pick_up",
                    {clutter.cell, clutter, K::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}});
}

void Simulation::trade(Player& p) {
    if (p.last_transaction && chance(4)) {
        const protocol::ContainerTransaction retry = *p.last_transaction;
        log(fmt::format("p{} retries op {}", p.key, retry.operation_id));
        const RequestAnswer answer = runtime_->answer_request(p.id, R{R::ContainerTransaction{retry}});
        observe(answer.outbound);
        note_save(answer.save);
        const auto* t = answer.response.get_if<ServerResponse::ContainerTransaction>();
        if (t == nullptr) return;
        if (p.last_committed && t->result.status != protocol::ContainerTransactionStatus::Committed) {
            add({"retry_of_commit_answered_committed",
                 fmt::format("player {}'s committed op {} retried: {}", p.id.value, retry.operation_id,
                             protocol::debug::to_debug_string(t->result))});
        }
        if (!p.last_committed && t->result.status == protocol::ContainerTransactionStatus::Committed) {
            model_.apply_committed(t->result.snapshot);
            p.last_committed = true;
        }
        return;
    }
    const ContainerIdentity chest = chance(2) ? home_chest(p) : hub_chest;
    if (model_.chest(chest) == nullptr) return;
    // Opening the chest reads what it holds.
    const RequestAnswer opened = request(p, "open_chest", R{R::ContainerSnapshot{chest}});
    const auto* read = opened.response.get_if<ServerResponse::ContainerSnapshot>();
    if (read == nullptr) return;
    p.known_revision[chest] = read->snapshot.revision;
    const auto contents = contents_of(read->snapshot);
    protocol::ContainerTransaction t;
    t.operation_id = p.next_op++;
    t.container = chest;
    t.expected_revision = p.known_revision[chest];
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
    p.last_transaction = t;
    p.last_committed = r->result.status == protocol::ContainerTransactionStatus::Committed;
    p.known_revision[chest] = std::max(p.known_revision[chest], r->result.snapshot.revision);
    if (p.last_committed) {
        model_.apply_committed(r->result.snapshot);
    } else {
        refusal(p, "trade", protocol::debug::to_debug_string(r->result.status));
    }
}

void Simulation::create_actor(Player& p) {
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = p.next_op++;
    r.base = form(0x8800);
    r.cell = sync_of(p.home);
    r.count = 1;
    log(fmt::format("p{} creates an actor (op {})", p.key, r.operation_id));
    const RequestAnswer answer = request(p, "create_actor", R{R::CreateActorReference{r}});
    const auto* created = answer.response.get_if<ServerResponse::CreatedReference>();
    if (created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return;
    const ActorModel actor{created->reference, p.id, sync_of(p.home)};
    if (send(p, "list_actor",
             M{M::ReportActorRosterChange{actor.cell, protocol::ActorRosterChange::Upserted{roster_entry(actor)}}})) {
        model_.actors.push_back(actor);
    }
}

// The actor walks into the player's other cell: its transforms say where it
// is, the new cell's roster lists it, the old one lets it go.
void Simulation::walk_actor(Player& p) {
    std::vector<ActorModel*> own;
    for (ActorModel& a : model_.actors) {
        if (a.owner == p.id) own.push_back(&a);
    }
    if (own.empty()) return create_actor(p);
    ActorModel& a = *own[pick(own.size())];
    const SyncCellId from = a.cell;
    const SyncCellId to = from == sync_of(p.home) ? sync_of(p.yard) : sync_of(p.home);
    log(fmt::format("p{} walks actor {} to {:#x}", p.key, a.reference.id.value, to.form.local_form_id));
    protocol::ActorTransform transform;
    transform.authority = p.id;
    transform.cell = to;
    transform.reference = a.reference;
    transform.sequence = ++p.transform_sequence;
    transform.position = {5.0f, 5.0f, 0.0f};
    send(p, "walk_transform", transform);
    const ActorModel moved{a.reference, a.owner, to};
    const bool listed = send(
        p, "walk_list", M{M::ReportActorRosterChange{to, protocol::ActorRosterChange::Upserted{roster_entry(moved)}}});
    // A refused listing leaves the actor where it was.
    if (!listed) return;
    send(p, "walk_leave", M{M::ReportActorRosterChange{from, protocol::ActorRosterChange::Removed{a.reference}}});
    a.cell = to;
}

void Simulation::report_quest(Player& p) {
    protocol::QuestProgress q;
    q.quest = form(0x7000 + index_of(p));
    q.editor_id = fmt::format("SimQuest{}", index_of(p));
    q.stage = ++p.quest_stage;
    q.quest_type = 1;
    q.local_sequence = ++p.quest_sequence;
    log(fmt::format("p{} quest stage {}", p.key, q.stage));
    send(p, "quest", M{M::ReportQuestProgress{q}});
}

}  // namespace vyr::server::soundness_sim
