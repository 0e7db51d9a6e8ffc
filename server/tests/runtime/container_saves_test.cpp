// What the runtime asks the front end to save around containers: a roster
// death that empties a created actor's pockets changes saved contents, so
// its tick asks for the save file like any durable report.
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;
using protocol::ActorRosterChange;
using protocol::ActorRosterEntry;
using protocol::ContainerIdentity;
using protocol::ContainerSnapshot;
using protocol::ReferenceIdentity;

const CellId workshop = interior(0x10);
const SyncCellId sync_workshop = sync_interior(0x10);

// Fields not set here keep their defaults, so two entries for one reference differ only in life
// state. The base matches the one in the creation request below.
ActorRosterEntry actor(const ReferenceIdentity& reference, std::uint8_t life_state) {
    ActorRosterEntry e;
    e.reference = reference;
    e.base = SyncFormId{"Base.esm", 0x55};
    e.life_state = life_state;
    return e;
}

// The order matters: the player enters the cell, creates the actor, lists it alive, then fills its
// pockets. The alive report is the control for the dead one, since the two messages differ only in
// life state.
TEST(ContainerSaves, ARosterDeathThatEmptiesPocketsAsksForTheSaveFile) {
    constexpr std::uint8_t alive = 0;
    constexpr std::uint8_t dead = 1;
    SessionRuntime runtime;
    ASSERT_TRUE(runtime.connect_player_with_identity(local_key(1), profile("p")).has_value());
    const PlayerId simulator{1};
    runtime.queue(client_command(simulator, M::EnterCell{simulator, workshop, sync_workshop}));
    ASSERT_TRUE(runtime.tick().errors.empty());

    protocol::CreateWorldReferenceRequest request;
    request.operation_id = 1;
    request.base = SyncFormId{"Base.esm", 0x55};
    request.cell = sync_workshop;
    const RequestAnswer made = runtime.answer_request(simulator, R{R::CreateActorReference{request}});
    const auto* created = made.response.get_if<protocol::ServerResponse::CreatedReference>();
    // Stops the test here, because any other response leaves the pointer null and the next line
    // reads through it.
    ASSERT_NE(created, nullptr);
    const ReferenceIdentity spawn = created->reference;
    // Keyed by the id the server handed out, which ties these pockets to the actor in the roster.
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{spawn.id};

    runtime.queue(
        client_command(simulator, M::SeedActorRoster{{.cell = sync_workshop, .entries = {actor(spawn, alive)}}}));
    ASSERT_TRUE(runtime.tick().errors.empty());
    const protocol::ContainerEntry ammo{{SyncFormId{"Base.esm", 0x5}, {}}, 20};
    const RequestAnswer seeded =
        runtime.answer_request(simulator, R{R::SeedContainerSnapshot{ContainerSnapshot{pockets, 0, {ammo}}}});
    // The seed's save request comes back in its own answer, so the ticks measured below start
    // clear of it.
    ASSERT_TRUE(seeded.save);

    // One report and one tick per call, so the returned value belongs to that report alone. EXPECT
    // is used because a fatal ASSERT cannot return from a lambda that yields a value.
    const auto report = [&](std::uint8_t life_state) {
        runtime.queue(client_command(
            simulator,
            M::ReportActorRosterChange{sync_workshop, ActorRosterChange::Upserted{actor(spawn, life_state)}}));
        TickResult result = runtime.tick();
        EXPECT_TRUE(result.errors.empty());
        return result.save;
    };
    // A roster change alone keeps nothing the save file holds.
    EXPECT_EQ(report(alive), SaveAfter::Nothing);
    EXPECT_EQ(report(dead), SaveAfter::SaveFile);
    // The death drops the container's record itself, rather than keeping it with no entries.
    EXPECT_FALSE(runtime.session().containers.holds(pockets));
}

}  // namespace
}  // namespace vyr::server::testing
