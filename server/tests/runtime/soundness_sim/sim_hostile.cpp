// The hostile players: every message valid on the wire, aimed at the honest
// players' cells, references, chests and actors, under made-up cells that
// carry real portable ids, with other players' ids, retries and floods.
#include <fmt/format.h>

#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;
using protocol::ServerResponse;

}  // namespace

void Simulation::hostile_step(Player& h) {
    const std::size_t roll = pick(100);
    if (roll < 22) return hostile_cells(h);
    if (roll < 44) return hostile_reports(h);
    if (roll < 64) return hostile_containers(h);
    if (roll < 76) return hostile_creations(h);
    if (roll < 96) return hostile_actors(h);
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
    const auto apply = [&](const RequestAnswer& answer) {
        if (const auto* t = answer.response.get_if<ServerResponse::ContainerTransaction>()) {
            if (t->result.status == protocol::ContainerTransactionStatus::Committed) {
                model_.apply_committed(t->result.snapshot);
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
        h.last_transaction = t;
        apply(request(h, "trade", R{R::ContainerTransaction{t}}));
        break;
    }
    case 1:
        if (!h.last_transaction) return;
        log(fmt::format("x{} retries op {}", h.key, h.last_transaction->operation_id));
        apply(request(h, "trade", R{R::ContainerTransaction{*h.last_transaction}}));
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
        protocol::ActorTransform t;
        t.authority = h.id;
        t.cell = cell;
        t.reference = a.reference;
        t.sequence = ++h.transform_sequence + 1'000;
        send(h, "transform", t);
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

}  // namespace vyr::server::soundness_sim
