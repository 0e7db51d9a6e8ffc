// The cells clients name: the portable id a cell is known by, the bound on
// how many ids are kept and which are forgotten, and the bound on the cells
// one player keeps loaded.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "world_objects_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

SyncCellId numbered(std::uint32_t n) { return SyncCellId::interior(SyncFormId{"Far.esp", n}); }
CellId numbered_cell(std::uint32_t n) { return interior(0x100000 + n); }

// ---- The id a cell is known by --------------------------------------------------

// A held object takes the name its holder gave the cell: keys that name the
// workshop otherwise, however many, do not rename what others carry.
TEST_F(WorldObjectsTest, AHeldObjectTakesItsHoldersNameOfTheCell) {
    const SyncCellId alias = SyncCellId::interior(SyncFormId{"Other.esp", 0x100});
    for (const std::uint64_t id : {7, 8, 9}) {
        admit(id);
        ok(enter_cell_as(session, PlayerId{id}, workshop, alias));
    }
    ok(enter_cell_as(session, PlayerId{2}, workshop, alias));  // 2 stands there already: only the id is learnt
    EXPECT_EQ(*session.cells.first_sync_cell_of(workshop), alias);

    // The vase stands in the workshop, placed under the other name.
    const protocol::ReferenceIdentity vase = placed(0x1B, alias);
    grab(1, vase);
    EXPECT_EQ(reference_cell(session, vase), sync_workshop);
    release(1, vase);
    grab(2, vase);
    EXPECT_EQ(reference_cell(session, vase), alias);
    EXPECT_EQ(*session.cells.cell_of(alias), workshop);
}

// A griefer (9) names a cell by made-up ids, or names it first under the
// cell's real id of another cell, before the cell's players arrive, as after
// every restart (the ids are not saved). The players who then name the
// cell by its real id are heard, named and given their weather all the same.
class CellNamesUnderGriefing : public WorldObjectsTest {
protected:
    const CellId hall = interior(0x700);
    const SyncCellId real = sync_interior(0x700);
    const CellId elsewhere = interior(0x710);
    const CellId porch = interior(0x740);
    const SyncCellId porch_sync = sync_interior(0x740);

    static SyncCellId made_up(std::uint32_t n) { return SyncCellId::interior(SyncFormId{"Fake.esp", n}); }

    void SetUp() override {
        WorldObjectsTest::SetUp();
        for (const std::uint64_t id : {5, 6, 9}) admit(id);
    }
    void load_as(std::uint64_t player, const CellId& cell, const SyncCellId& sync) {
        ok(load_simulation_cell(session, PlayerId{player},
                                {.player_id = PlayerId{player}, .cell_id = cell, .sync_cell_id = sync}));
    }
    // What the cell's other players hear of a player's report naming the
    // cell by `sync`.
    std::string animation_heard(std::uint64_t player, const SyncCellId& sync) {
        advance(1);  // a fresh per-second budget
        return describe(ok(report_reference_animation(
            session, PlayerId{player}, {.reference = placed(0x1C, sync), .cell = sync, .event = "Open"})));
    }
    void expect_the_hall_works(const std::string& label) {
        SCOPED_TRACE(label);
        ASSERT_NE(session.cells.cell_of(real), nullptr);
        EXPECT_EQ(*session.cells.cell_of(real), hall);
        // Reports naming the real id reach the hall.
        EXPECT_THAT(animation_heard(5, real), ::testing::HasSubstr("6:RemoteReferenceAnimation"));
        // Relays name the hall by the id its players use: 5 simulates the
        // porch next door and picks a cup up there.
        const protocol::ReferenceIdentity cup = placed(0x1D, porch_sync);
        load_as(5, porch, porch_sync);
        grab(5, cup);
        EXPECT_EQ(reference_cell(session, cup), real);
        release(5, cup);
        ok(unload_simulation_cell(session, PlayerId{5}, {.player_id = PlayerId{5}, .cell_id = porch}));
        // Its players share the hall's weather.
        const protocol::EnvironmentScope scope = environment_scope_of(real);
        EXPECT_TRUE(session.environment.lease_for(scope).has_value());
        const PlayerSet observers = environment_observers(session, scope);
        EXPECT_TRUE(observers.contains(PlayerId{5}) && observers.contains(PlayerId{6}));
    }
};

TEST_F(CellNamesUnderGriefing, MadeUpIdsDoNotLockOutTheRealId) {
    struct Case {
        const char* label;
        bool loads;   // the griefer loads the hall rather than entering it
        bool leaves;  // and leaves before the players arrive
    };
    for (const Case& c : {Case{"enters and stays", false, false}, Case{"loads and stays", true, false},
                          Case{"enters and leaves", false, true}, Case{"loads and leaves", true, true}}) {
        reset();
        for (std::uint32_t n = 0; n < 2 * max_unclaimed_names_per_cell; ++n) {
            if (c.loads) {
                load_as(9, hall, made_up(n));
            } else {
                ok(enter_cell_as(session, PlayerId{9}, hall, made_up(n)));
            }
        }
        if (c.leaves) {
            ok(leave_cell(session, PlayerId{9}, {.player_id = PlayerId{9}}));
            ok(unload_simulation_cell(session, PlayerId{9}, {.player_id = PlayerId{9}, .cell_id = hall}));
        }
        ok(enter_cell_as(session, PlayerId{5}, hall, real));
        ok(enter_cell_as(session, PlayerId{6}, hall, real));
        expect_the_hall_works(c.label);
        // The hall's simulator is heard under the real id too.
        if (c.leaves) {
            EXPECT_TRUE(
                report_actor_voice_line(
                    session, PlayerId{5},
                    {.actor = placed(0x1E, real), .actor_cell = real, .topic_info = SyncFormId{"Base.esm", 0x77}})
                    .has_value());
        }
    }
}

// Keys standing in another cell under the id of a lone player's hall do not
// take it, however many: the id names the hall for everyone while it is in
// use, so the keys' simulator neither seeds the hall's corpses nor reports
// under its name, and the hall's player seeds as usual.
TEST_F(CellNamesUnderGriefing, AnIdInUseIsNotMovedToAnotherCell) {
    using protocol::ContainerIdentity;
    using protocol::ContainerSnapshot;
    using protocol::ContainerSeedStatus;
    using K = protocol::WorldMutationKind;
    for (const std::uint64_t id : {10, 11}) admit(id);
    ok(enter_cell_as(session, PlayerId{5}, hall, real));
    log::Capture capture("warn");
    for (const std::uint64_t id : {9, 10, 11}) {
        ok(enter_cell_as(session, PlayerId{id}, elsewhere, real));
        load_as(id, interior(0x720), real);
    }
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith("WARN vyr_server: portable cell id not learnt: it names "
                                                        "another cell in use player_id=9")));
    EXPECT_EQ(*session.cells.cell_of(real), hall);
    EXPECT_EQ(*session.cells.first_sync_cell_of(hall), real);
    EXPECT_EQ(session.cells.first_sync_cell_of(elsewhere), nullptr);
    EXPECT_THAT(animation_heard(9, real), ::testing::Not(::testing::HasSubstr("RemoteReferenceAnimation")));

    // The hall's player kills its guard; the guard's corpse is seeded by the
    // hall's simulator alone.
    const protocol::ReferenceIdentity guard = placed(0x6A, real);
    ok(report_world_mutation(session, PlayerId{5},
                             {.mutation = {real, guard, K::ActorKilled{}},
                              .authority_generation = session.cells.authority_of(hall)->generation}));
    const ContainerIdentity corpse = ContainerIdentity::StaticReference{guard};
    const protocol::ContainerEntry forged{{SyncFormId{"Base.esm", 0x5}, {}}, 999};
    const protocol::ContainerEntry honest{{SyncFormId{"Base.esm", 0x5}, {}}, 3};
    EXPECT_EQ(
        seed_container_snapshot_if_absent(session, PlayerId{9}, ContainerSnapshot{corpse, 0, {forged}}).result.status,
        ContainerSeedStatus::HeldForCellAuthority);
    EXPECT_EQ(
        seed_container_snapshot_if_absent(session, PlayerId{5}, ContainerSnapshot{corpse, 0, {honest}}).result.status,
        ContainerSeedStatus::Accepted);

    // Once the hall is left, the id stays with it for its grace, whoever
    // names it otherwise meanwhile; then the oldest report still waiting
    // takes it (9 left `elsewhere`, so its load of 0x720 is the oldest).
    ok(leave_cell(session, PlayerId{5}, {.player_id = PlayerId{5}}));
    ok(enter_cell_as(session, PlayerId{9}, interior(0x730), real));
    advance(default_cell_name_grace_secs - 1);
    ok(hand_over_cell_names(session));
    EXPECT_EQ(*session.cells.cell_of(real), hall);
    advance(1);
    ok(hand_over_cell_names(session));
    EXPECT_EQ(*session.cells.cell_of(real), interior(0x720));
}

// A griefer who names another cell by the hall's id before the hall's
// players arrive keeps it only while it uses that cell and a grace after:
// then the hall's players, waiting since their entry, have it without
// reporting it again.
TEST_F(CellNamesUnderGriefing, AnIdTakenFirstFollowsTheHallOnceLeft) {
    ok(enter_cell_as(session, PlayerId{9}, elsewhere, real));
    ok(enter_cell_as(session, PlayerId{5}, hall, real));
    ok(enter_cell_as(session, PlayerId{6}, hall, real));
    EXPECT_EQ(*session.cells.cell_of(real), elsewhere);
    // The hall's players are not the cell the id names: their reports under
    // it are not filed as the griefer's cell's.
    EXPECT_THAT(animation_heard(5, real), ::testing::Not(::testing::HasSubstr("RemoteReferenceAnimation")));

    ok(leave_cell(session, PlayerId{9}, {.player_id = PlayerId{9}}));
    log::Capture capture("info");
    advance(default_cell_name_grace_secs);
    ok(hand_over_cell_names(session));
    EXPECT_THAT(capture.lines(),
                ::testing::Contains(StartsWith("INFO vyr_server: portable cell id moved to the cell of its oldest "
                                               "waiting report cell=interior:")));
    expect_the_hall_works("after the griefer left");
}

// A griefer (9) holds the hall's id for a made-up cell of its own while the
// hall is empty. Once the griefer goes, the hall's players' next report of
// the id names the hall by it, and what they report under it is heard and
// filed as the hall's; the griefer's roster of its own cell went with that
// cell, and the hall does not inherit it.
TEST_F(CellNamesUnderGriefing, AnIdHeldElsewhereIsTheHallsOnceTheGrieferGoes) {
    namespace E = session_errors;
    using K = protocol::WorldMutationKind;
    const CellId made_up = interior(0x900);
    const protocol::ReferenceIdentity guard = placed(0x6A, real);
    const auto kill_guard = [&] {
        return report_world_mutation(session, PlayerId{5},
                                     {.mutation = {real, guard, K::ActorKilled{}},
                                      .authority_generation = session.cells.authority_of(hall)->generation});
    };
    for (const bool disconnects : {false, true}) {
        SCOPED_TRACE(disconnects ? "the griefer disconnects" : "the griefer leaves its cell");
        reset();
        ok(enter_cell_as(session, PlayerId{9}, made_up, real));
        ok(enter_cell_as(session, PlayerId{5}, hall, real));
        ok(enter_cell_as(session, PlayerId{6}, hall, real));
        ASSERT_EQ(*session.cells.cell_of(real), made_up);
        EXPECT_EQ(kill_guard().error(), (SessionError{E::PlayerNotInCell{PlayerId{5}}}));
        const std::size_t records = session.world_mutations.size();
        protocol::ActorRosterEntry ghost;
        ghost.reference = placed(0x6B, real);
        ghost.base = SyncFormId{"Base.esm", 0x55};
        ASSERT_TRUE(
            seed_actor_roster(session, PlayerId{9}, {.snapshot = {.cell = real, .entries = {ghost}}}).has_value());

        if (disconnects) {
            ok(disconnect_player(session, PlayerId{9}));
        } else {
            ok(leave_cell(session, PlayerId{9}, {.player_id = PlayerId{9}}));
        }
        EXPECT_EQ(session.actor_rosters.find(real), nullptr);
        advance(default_cell_name_grace_secs);
        ok(hand_over_cell_names(session));
        for (const std::uint64_t id : {5, 6}) load_as(id, hall, real);
        ASSERT_NE(session.cells.cell_of(real), nullptr);
        EXPECT_EQ(*session.cells.cell_of(real), hall);
        ok(kill_guard());
        EXPECT_EQ(session.world_mutations.size(), records + 1);
        expect_the_hall_works("after the griefer went");
    }
}

// A lone player (5) stands in the hall under its id, simulates it, created
// an actor there with 20 items in its pockets and seeded the hall's roster.
// A griefer on another address enters a made-up cell under the hall's id,
// which is refused while the hall is in use. The player goes away and comes
// back: through a door and back in, its connection dropped for 3 s, 65 s
// elsewhere while connected, or elsewhere for just under the grace. Nothing
// refused meanwhile takes the id, however often the griefer names it, so
// the player is the hall's simulator under it again and its roster seed,
// door report and chest seed are accepted, while the griefer's reports under
// the id are checked against the hall and refused.
TEST_F(CellNamesUnderGriefing, ALonePlayerAwayForLessThanTheGraceKeepsItsCellsId) {
    using protocol::ContainerIdentity;
    using protocol::ContainerSnapshot;
    using protocol::ContainerSeedStatus;
    using K = protocol::WorldMutationKind;
    namespace E = session_errors;
    const auto roster_entry = [](const protocol::ReferenceIdentity& reference, std::uint8_t life_state) {
        protocol::ActorRosterEntry entry;
        entry.reference = reference;
        entry.base = SyncFormId{"Base.esm", 0x55};
        entry.life_state = life_state;
        return entry;
    };
    const protocol::ContainerEntry ammo{{SyncFormId{"Base.esm", 0x5}, {}}, 20};
    const AddressBlock away = address_block("198.51.100.1");
    // The griefer names other made-up cells by the id, again and again,
    // while time passes: each report waits.
    std::uint32_t made_up = 0x900;
    const auto wait_out = [&](std::uint64_t secs) {
        for (std::uint64_t passed = 0; passed < secs; passed += std::min<std::uint64_t>(10, secs - passed)) {
            ok(enter_cell_as(session, PlayerId{10}, interior(++made_up), real));
            advance(std::min<std::uint64_t>(10, secs - passed));
            ok(hand_over_cell_names(session));
        }
    };
    const auto go_outside = [&] { ok(enter_cell_as(session, PlayerId{5}, exterior(4, 4), sync_exterior(4, 4))); };
    struct Absence {
        const char* label;
        std::function<void()> go;
    };
    const Absence absences[] = {
        {"walks out through a door and back",
         [&] {
             go_outside();
             wait_out(30);
         }},
        {"loses its connection for 3 s",
         [&] {
             ok(disconnect_player(session, PlayerId{5}));
             wait_out(3);
             admit(5);
         }},
        {"is elsewhere for 65 s, connected",
         [&] {
             go_outside();
             wait_out(65);
         }},
        {"is elsewhere for just under the grace",
         [&] {
             go_outside();
             wait_out(default_cell_name_grace_secs - 1);
         }},
    };
    for (const Absence& absence : absences) {
        SCOPED_TRACE(absence.label);
        reset();
        ok(enter_cell_as(session, PlayerId{5}, hall, real));
        protocol::CreateWorldReferenceRequest request;
        request.operation_id = 1;
        request.base = SyncFormId{"Base.esm", 0x55};
        request.cell = real;
        const auto spawned = create_actor_reference(session, PlayerId{5}, request);
        ASSERT_TRUE(spawned.has_value());
        const protocol::ReferenceIdentity actor = spawned->reference;
        const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{actor.id};
        ASSERT_EQ(seed_container_snapshot_if_absent(session, PlayerId{5}, ContainerSnapshot{pockets, 0, {ammo}})
                      .result.status,
                  ContainerSeedStatus::Accepted);
        const auto seed_roster = [&](std::uint64_t player, std::uint8_t life_state) {
            return seed_actor_roster(session, PlayerId{player},
                                     {.snapshot = {.cell = real, .entries = {roster_entry(actor, life_state)}}});
        };
        ASSERT_TRUE(seed_roster(5, 0).has_value());
        ASSERT_TRUE(
            connect_player(session, PlayerId{10}, PlayerIdentity{"griefer", "https://a.example/g", away}).has_value());
        ok(enter_cell_as(session, PlayerId{10}, interior(made_up), real));

        absence.go();
        ok(enter_cell_as(session, PlayerId{5}, hall, real));
        ASSERT_EQ(*session.cells.cell_of(real), hall);
        ASSERT_EQ(session.cells.authority_of(hall)->simulator, PlayerId{5});

        EXPECT_TRUE(seed_roster(5, 0).has_value());
        const protocol::ReferenceIdentity door = placed(0xD00, real);
        ok(report_world_mutation(session, PlayerId{5}, {.mutation = {real, door, K::OpenStateChanged{true}}}));
        const ContainerIdentity chest = ContainerIdentity::StaticReference{placed(0xC4, real)};
        EXPECT_EQ(
            seed_container_snapshot_if_absent(session, PlayerId{5}, ContainerSnapshot{chest, 0, {ammo}}).result.status,
            ContainerSeedStatus::Accepted);

        const SessionError not_simulator{E::NotCellAuthority{PlayerId{10}, PlayerId{5}}};
        EXPECT_EQ(seed_roster(10, 1).error(), not_simulator);
        EXPECT_EQ(report_actor_roster_change(
                      session, PlayerId{10},
                      {.cell = real, .change = protocol::ActorRosterChange::Upserted{roster_entry(actor, 1)}})
                      .error(),
                  not_simulator);
        EXPECT_FALSE(
            report_world_mutation(session, PlayerId{10}, {.mutation = {real, door, K::OpenStateChanged{false}}})
                .has_value());
        const ContainerIdentity crate_of_hall = ContainerIdentity::StaticReference{placed(0xC5, real)};
        EXPECT_NE(seed_container_snapshot_if_absent(session, PlayerId{10}, ContainerSnapshot{crate_of_hall, 0, {ammo}})
                      .result.status,
                  ContainerSeedStatus::Accepted);
        EXPECT_EQ(container_snapshot_for(session, pockets).entries, std::vector<protocol::ContainerEntry>{ammo});
    }
}

// The grace is counted from the hall's last use alone: once it has passed,
// the oldest waiting report takes the id whether the hall's player is
// connected elsewhere or gone, and a grace the operator set is the one
// counted.
TEST_F(CellNamesUnderGriefing, PastTheGraceTheOldestWaitTakesTheIdConnectedOrNot) {
    struct Case {
        const char* label;
        bool disconnects;
        std::uint64_t grace;
    };
    for (const Case& c :
         {Case{"elsewhere, connected", false, default_cell_name_grace_secs},
          Case{"disconnected", true, default_cell_name_grace_secs}, Case{"elsewhere, a grace of 30 s", false, 30}}) {
        SCOPED_TRACE(c.label);
        reset();
        session.cells.set_name_grace_secs(c.grace);
        ok(enter_cell_as(session, PlayerId{5}, hall, real));
        ok(enter_cell_as(session, PlayerId{9}, elsewhere, real));
        if (c.disconnects) {
            ok(disconnect_player(session, PlayerId{5}));
        } else {
            ok(enter_cell_as(session, PlayerId{5}, porch, porch_sync));
        }
        advance(c.grace - 1);
        ok(hand_over_cell_names(session));
        EXPECT_EQ(*session.cells.cell_of(real), hall);
        advance(1);
        ok(hand_over_cell_names(session));
        EXPECT_EQ(*session.cells.cell_of(real), elsewhere);
    }
}

// A cell keeps a few ids nobody claims. A griefer loading the lone player's
// hall under made-up ids, one after another, leaves four of them; when the
// player steps out, its own id is a fifth. The one its simulator used is the
// one kept while the hall is in its grace, so the griefer's made-up cell
// cannot learn it afresh and the player walks back into its hall's id.
TEST_F(CellNamesUnderGriefing, NamesChurnedForALonePlayersCellDoNotPushOutItsId) {
    using K = protocol::WorldMutationKind;
    ok(enter_cell_as(session, PlayerId{5}, hall, real));
    const AddressBlock away = address_block("198.51.100.1");
    ASSERT_TRUE(
        connect_player(session, PlayerId{10}, PlayerIdentity{"griefer", "https://a.example/g", away}).has_value());
    for (std::uint32_t n = 1; n <= 4; ++n) load_as(10, hall, made_up(n));
    ok(unload_simulation_cell(session, PlayerId{10}, {.player_id = PlayerId{10}, .cell_id = hall}));

    ok(enter_cell_as(session, PlayerId{5}, exterior(4, 4), sync_exterior(4, 4)));
    ASSERT_NE(session.cells.cell_of(real), nullptr);
    ok(enter_cell_as(session, PlayerId{10}, interior(0x900), real));
    advance(10);
    ok(hand_over_cell_names(session));
    ok(enter_cell_as(session, PlayerId{5}, hall, real));
    ASSERT_EQ(*session.cells.cell_of(real), hall);
    ASSERT_EQ(session.cells.authority_of(hall)->simulator, PlayerId{5});
    const protocol::ReferenceIdentity door = placed(0xD00, real);
    ok(report_world_mutation(session, PlayerId{5}, {.mutation = {real, door, K::OpenStateChanged{true}}}));
}

// ---- One meaning per id --------------------------------------------------------

// A griefer (9) enters a made-up cell of its own under the workshop's real
// id while the workshop's players are there, and so simulates a cell of
// that name. What it reports under the id is checked against the workshop,
// where its records would be filed: it kills no guard, takes no crate, marks
// no actor dead (whose pockets keep their ammo), moves no roster generation
// on, and unloading its own cell leaves the workshop's roster.
TEST_F(WorldObjectsTest, APrivateAliasReachesNothingOfTheCellItNames) {
    using protocol::ActorRosterChange;
    using protocol::ContainerIdentity;
    using protocol::ContainerSnapshot;
    using K = protocol::WorldMutationKind;
    namespace E = session_errors;
    const protocol::ReferenceIdentity guard = placed(0x6A);
    const auto roster_entry = [](const protocol::ReferenceIdentity& reference, std::uint8_t life_state) {
        protocol::ActorRosterEntry entry;
        entry.reference = reference;
        entry.base = SyncFormId{"Base.esm", 0x55};
        entry.life_state = life_state;
        return entry;
    };
    constexpr std::uint8_t alive = 0;
    constexpr std::uint8_t dead = 1;

    protocol::CreateWorldReferenceRequest request;
    request.operation_id = 1;
    request.base = SyncFormId{"Base.esm", 0x55};
    request.cell = sync_workshop;
    const auto spawned = create_actor_reference(session, PlayerId{1}, request);
    ASSERT_TRUE(spawned.has_value());
    const protocol::ReferenceIdentity actor = spawned->reference;
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{actor.id};
    const protocol::ContainerEntry ammo{{SyncFormId{"Base.esm", 0x5}, {}}, 20};
    seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{pockets, 0, {ammo}});
    ASSERT_TRUE(seed_actor_roster(session, PlayerId{1},
                                  {.snapshot = {.cell = sync_workshop,
                                                .entries = {roster_entry(actor, alive), roster_entry(guard, alive)}}})
                    .has_value());

    const CellId made_up = interior(0x900);
    admit(9);
    ok(enter_cell_as(session, PlayerId{9}, made_up, sync_workshop));
    ASSERT_NE(session.cells.authority_of(made_up), nullptr);
    const std::uint64_t grief_generation = session.cells.authority_of(made_up)->generation;
    const std::size_t records = session.world_mutations.size();
    const auto mutate = [&](std::uint64_t player, K kind, const protocol::ReferenceIdentity& reference,
                            std::uint64_t generation) {
        return report_world_mutation(
            session, PlayerId{player},
            {.mutation = {reference.cell, reference, std::move(kind)}, .authority_generation = generation});
    };
    const auto roster_change = [&](std::uint64_t player, protocol::ActorRosterEntry entry) {
        return report_actor_roster_change(session, PlayerId{player},
                                          {.cell = sync_workshop, .change = ActorRosterChange::Upserted{entry}});
    };

    EXPECT_EQ(mutate(9, K::ActorKilled{}, guard, grief_generation).error(),
              (SessionError{E::PlayerNotInCell{PlayerId{9}}}));
    EXPECT_EQ(
        mutate(9, K::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}, crate, grief_generation).error(),
        (SessionError{E::PlayerNotInCell{PlayerId{9}}}));
    EXPECT_EQ(roster_change(9, roster_entry(actor, dead)).error(),
              (SessionError{E::NotCellAuthority{PlayerId{9}, PlayerId{1}}}));
    EXPECT_EQ(container_snapshot_for(session, pockets).entries, std::vector<protocol::ContainerEntry>{ammo});
    EXPECT_EQ(session.world_mutations.size(), records);

    // The workshop's players go on as if the griefer were not there.
    const std::uint64_t generation = session.cells.authority_of(workshop)->generation;
    ok(mutate(2, K::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}, crate, generation));
    ok(mutate(1, K::ActorKilled{}, guard, generation));
    EXPECT_TRUE(roster_change(1, roster_entry(guard, dead)).has_value());

    ok(unload_simulation_cell(session, PlayerId{9}, {.player_id = PlayerId{9}, .cell_id = made_up}));
    ok(leave_cell(session, PlayerId{9}, {.player_id = PlayerId{9}}));
    ASSERT_NE(session.actor_rosters.find(sync_workshop), nullptr);
    EXPECT_EQ(actor_roster_for(session, sync_workshop).entries.size(), 2u);
}

// While nobody uses the hall, a griefer (9) enters a made-up cell under the
// hall's id and carries one object of the attic, which it simulates, there
// (a simulator's transform takes an object through no door), then goes
// (disconnects, or leaves its cell). The object's record keeps the made-up
// cell it was stored for and holds the id nowhere: the hall's players who then enter
// it under its id are its simulator and members under it, and the object
// neither reaches them nor keeps the hall's name for the made-up cell.
TEST_F(CellNamesUnderGriefing, AMovedObjectLeftBehindKeepsNoCellsId) {
    using K = protocol::WorldMutationKind;
    const CellId made_up = interior(0x900);
    const protocol::ReferenceIdentity vase = placed(0x1B, sync_attic);
    const std::function<void()> moves[] = {
        [&] {
            grab(9, vase);
            release(9, vase);
        },
    };
    for (const bool disconnects : {false, true}) {
        for (const auto& move : moves) {
            SCOPED_TRACE(disconnects ? "the griefer disconnects" : "the griefer leaves its cell");
            reset();
            ok(enter_cell_as(session, PlayerId{9}, made_up, real));
            load_as(9, interior(0x300), sync_attic);
            move();
            ASSERT_EQ(reference_cell(session, vase), real);
            ASSERT_NE(session.world_objects.moved_cell_id_of(vase), nullptr);
            EXPECT_EQ(*session.world_objects.moved_cell_id_of(vase), made_up);
            if (disconnects) {
                ok(disconnect_player(session, PlayerId{9}));
            } else {
                ok(leave_cell(session, PlayerId{9}, {.player_id = PlayerId{9}}));
            }

            ok(enter_cell_as(session, PlayerId{5}, hall, real));
            ok(enter_cell_as(session, PlayerId{6}, hall, real));
            // The griefer keeps the id for its made-up cell a grace after
            // leaving it, connected or not; the hall's players, waiting,
            // then have it.
            advance(default_cell_name_grace_secs);
            ok(hand_over_cell_names(session));
            ASSERT_EQ(*session.cells.cell_of(real), hall);
            ok(report_world_mutation(session, PlayerId{5},
                                     {.mutation = {real, placed(0x6A, real), K::ActorKilled{}},
                                      .authority_generation = session.cells.authority_of(hall)->generation}));
            expect_the_hall_works("after the griefer went");
            EXPECT_EQ(*session.world_objects.moved_cell_id_of(vase), made_up);
            EXPECT_THAT(peers_for_reference(session, vase, PlayerId{3}),
                        ::testing::Not(::testing::Contains(PlayerId{5})));
        }
    }
}

// An actor's recorded cell is the cell its id named when recorded: the id
// naming another cell later changes nothing, and an id naming no cell
// records nothing. A cell read back from the save is the local cell its
// record kept; from an older save, its id alone until it is bound to the
// cell the save's names give that id.
TEST(KnownCells, AnActorsRecordedCellIsTheCellItWasRecordedIn) {
    CellAuthorityStore cells;
    WorldObjectStore objects;
    cells.learn_sync_cell(numbered(1), numbered_cell(1));
    const protocol::ReferenceIdentity actor = protocol::ReferenceIdentity::server_created(
        protocol::ServerRefId{1}, numbered(2), SyncFormId{"Base.esm", 0x55});
    objects.add_server_actor(actor, PlayerId{1}, AddressBlock{});
    EXPECT_FALSE(objects.move_actor(cells, actor, numbered(999'999)));
    ASSERT_TRUE(objects.move_actor(cells, actor, numbered(1)));
    ASSERT_EQ(cells.learn_sync_cell(numbered(1), numbered_cell(7)), LearnedCell::Known);  // nobody uses cell 1
    EXPECT_EQ(*objects.moved_cell_of(actor), numbered(1));
    EXPECT_EQ(*objects.moved_cell_id_of(actor), numbered_cell(1));
    // Named again, the id is recorded with the cell it names now.
    ASSERT_TRUE(objects.move_actor(cells, actor, numbered(1)));
    EXPECT_EQ(*objects.moved_cell_id_of(actor), numbered_cell(7));

    // Restored from a save whose record keeps the actor's local cell, it is
    // that cell, whatever its id names then; from an older save it is its
    // id alone until bound to the cell the save's names give that id.
    for (const bool local_cell_saved : {true, false}) {
        SCOPED_TRACE(local_cell_saved ? "local cell saved" : "before local cells were saved");
        WorldObjectStore restored;
        restored.restore_server_actors({actor}, true, {}, {},
                                       local_cell_saved ? std::vector<std::optional<CellId>>{numbered_cell(1)}
                                                        : std::vector<std::optional<CellId>>{});
        restored.restore_actor_cells({ActorCellRecord{protocol::ServerRefId{1}, numbered(1)}});
        EXPECT_EQ(*restored.moved_cell_of(actor), numbered(1));
        if (local_cell_saved) {
            EXPECT_EQ(*restored.moved_cell_id_of(actor), numbered_cell(1));
        } else {
            EXPECT_EQ(restored.moved_cell_id_of(actor), nullptr);
        }
        restored.bind_restored_actor_cells(cells);
        EXPECT_EQ(*restored.moved_cell_id_of(actor), local_cell_saved ? numbered_cell(1) : numbered_cell(7));
    }
    cells.learn_sync_cell(numbered(1), numbered_cell(8));
    EXPECT_EQ(*objects.moved_cell_id_of(actor), numbered_cell(7));
}

// ---- The bound on known ids ------------------------------------------------------

TEST(KnownCells, AFullTableForgetsTheLeastRecentlyLearntIdOfACellNobodyUses) {
    CellAuthorityStore store;
    // Cell 0's member and cell 1's loader name them by their ids; cell 2's
    // id is learnt again, so it is the most recent. The oldest unused id is
    // cell 3's.
    store.add_member(numbered_cell(0), PlayerId{1});
    store.add_load(PlayerId{2}, numbered_cell(1));
    ASSERT_EQ(store.learn_sync_cell(numbered(0), numbered_cell(0), PlayerId{1}, AddressBlock{}), LearnedCell::Known);
    ASSERT_EQ(store.learn_sync_cell(numbered(1), numbered_cell(1), PlayerId{2}, AddressBlock{}), LearnedCell::Known);
    for (std::uint32_t n = 2; n < max_known_cells; ++n) {
        ASSERT_EQ(store.learn_sync_cell(numbered(n), numbered_cell(n)), LearnedCell::Known);
    }
    ASSERT_EQ(store.learn_sync_cell(numbered(2), numbered_cell(2)), LearnedCell::Known);

    const SyncCellId fresh = numbered(max_known_cells);
    EXPECT_EQ(store.learn_sync_cell(fresh, numbered_cell(max_known_cells)), LearnedCell::Known);
    EXPECT_EQ(store.known_cell_count(), max_known_cells);
    EXPECT_NE(store.cell_of(numbered(0)), nullptr);
    EXPECT_NE(store.cell_of(numbered(1)), nullptr);
    EXPECT_NE(store.cell_of(numbered(2)), nullptr);
    EXPECT_EQ(store.cell_of(numbered(3)), nullptr);
    EXPECT_EQ(store.first_sync_cell_of(numbered_cell(3)), nullptr);
    EXPECT_EQ(*store.cell_of(fresh), numbered_cell(max_known_cells));
    // A forgotten id is learnt again by the next report naming it.
    EXPECT_EQ(store.learn_sync_cell(numbered(3), numbered_cell(3)), LearnedCell::Known);
    EXPECT_EQ(store.known_cell_count(), max_known_cells);
}

// A lone simulator's id was learnt before everything else in a full table.
// When it walks out, the id goes to the back of the order, so the next new
// ids forget the others first and a made-up cell naming the id while the
// cell is in its grace waits; only a whole table's worth of new ids
// forgets it.
TEST(KnownCells, AFullTableForgetsTheIdOfACellJustLeftLast) {
    CellAuthorityStore store;
    const PlayerId lone{1};
    store.begin_world_liveness(lone, 0);
    store.add_member(numbered_cell(0), lone);
    ASSERT_EQ(store.learn_sync_cell(numbered(0), numbered_cell(0), lone, AddressBlock{}, CellUse::StandsIn),
              LearnedCell::Known);
    store.assign(numbered_cell(0), lone);
    for (std::uint32_t n = 1; n < max_known_cells; ++n) {
        ASSERT_EQ(store.learn_sync_cell(numbered(n), numbered_cell(n)), LearnedCell::Known);
    }
    store.remove_member(numbered_cell(0), lone);
    ASSERT_TRUE(store.release(numbered_cell(0)).has_value());

    const std::uint32_t first_new = max_known_cells;
    ASSERT_EQ(store.learn_sync_cell(numbered(first_new), numbered_cell(first_new)), LearnedCell::Known);
    EXPECT_EQ(store.cell_of(numbered(1)), nullptr);
    ASSERT_NE(store.cell_of(numbered(0)), nullptr);
    const PlayerId griefer{2};
    store.add_member(numbered_cell(0x7FFF'0000), griefer);
    EXPECT_EQ(
        store.learn_sync_cell(numbered(0), numbered_cell(0x7FFF'0000), griefer, AddressBlock{}, CellUse::StandsIn),
        LearnedCell::Held);
    EXPECT_EQ(*store.cell_of(numbered(0)), numbered_cell(0));
    store.remove_member(numbered_cell(0x7FFF'0000), griefer);

    for (std::uint32_t n = first_new + 1; n < first_new + max_known_cells; ++n) {
        ASSERT_EQ(store.learn_sync_cell(numbered(n), numbered_cell(n)), LearnedCell::Known);
    }
    EXPECT_EQ(store.cell_of(numbered(0)), nullptr);
}

// When every id the search looks at is claimed, the new id is refused and
// nothing is forgotten; the ids in use went to the back, so the next new id
// finds an unused one past them.
TEST(KnownCells, IdsInUseAreNeverForgottenAndTheSearchIsBounded) {
    CellAuthorityStore store;
    for (std::uint32_t n = 0; n < known_cell_eviction_search; ++n) {
        const PlayerId loader{1 + n / max_loaded_cells_per_player};
        store.add_load(loader, numbered_cell(n));
        store.learn_sync_cell(numbered(n), numbered_cell(n), loader, AddressBlock{});
    }
    for (std::uint32_t n = known_cell_eviction_search; n < max_known_cells; ++n) {
        store.learn_sync_cell(numbered(n), numbered_cell(n));
    }
    const SyncCellId first = numbered(max_known_cells);
    EXPECT_EQ(store.learn_sync_cell(first, numbered_cell(max_known_cells)), LearnedCell::TableFull);
    EXPECT_EQ(store.cell_of(first), nullptr);
    for (std::uint32_t n = 0; n < known_cell_eviction_search; ++n) ASSERT_NE(store.cell_of(numbered(n)), nullptr);

    EXPECT_EQ(store.learn_sync_cell(first, numbered_cell(max_known_cells)), LearnedCell::Known);
    EXPECT_EQ(store.cell_of(numbered(known_cell_eviction_search)), nullptr);
    for (std::uint32_t n = 0; n < known_cell_eviction_search; ++n) EXPECT_NE(store.cell_of(numbered(n)), nullptr);
}

// Ids nobody claims are kept up to a bound per cell, the oldest forgotten
// first; claimed ids do not count, and are never forgotten for it.
TEST(KnownCells, ACellKeepsABoundedNumberOfUnclaimedIds) {
    CellAuthorityStore store;
    const CellId cell = numbered_cell(1);
    store.add_member(cell, PlayerId{1});
    ASSERT_EQ(store.learn_sync_cell(numbered(1000), cell, PlayerId{1}, AddressBlock{}), LearnedCell::Known);
    for (std::uint32_t n = 0; n <= max_unclaimed_names_per_cell; ++n) {
        ASSERT_EQ(store.learn_sync_cell(numbered(n), cell), LearnedCell::Known);
    }
    EXPECT_EQ(store.cell_of(numbered(0)), nullptr);
    for (std::uint32_t n = 1; n <= max_unclaimed_names_per_cell; ++n) EXPECT_NE(store.cell_of(numbered(n)), nullptr);
    EXPECT_EQ(*store.cell_of(numbered(1000)), cell);
    EXPECT_EQ(*store.first_sync_cell_of(cell), numbered(1000));
    // An id of another cell nobody claims moves, as the report says.
    store.learn_sync_cell(numbered(200), numbered_cell(2));
    EXPECT_EQ(store.learn_sync_cell(numbered(200), cell), LearnedCell::Known);
    EXPECT_EQ(*store.cell_of(numbered(200)), cell);
    // A claimed one does not.
    EXPECT_EQ(store.learn_sync_cell(numbered(1000), numbered_cell(2)), LearnedCell::Held);
    EXPECT_EQ(*store.cell_of(numbered(1000)), cell);
}

// One address block pins the ids of 4 players' cells: a fifth key on it has
// its ids learnt but not pinned, a player from elsewhere pins as usual, and a
// player who goes gives its share back.
TEST_F(SessionTest, AnAddressBlockPinsAtMostFourPlayersWorthOfCellIds) {
    const AddressBlock home = address_block("192.0.2.7");
    const AddressBlock away = address_block("198.51.100.1");
    std::uint32_t next = 0;
    const auto join_and_load = [&](std::uint64_t id, const AddressBlock& block) {
        const std::string name = "p" + std::to_string(id);
        ASSERT_TRUE(connect_player(session, PlayerId{id}, PlayerIdentity{name, "https://a.example/" + name, block})
                        .has_value());
        for (std::size_t n = 0; n < max_loaded_cells_per_player; ++n, ++next) {
            ok(load_simulation_cell(
                session, PlayerId{id},
                {.player_id = PlayerId{id}, .cell_id = numbered_cell(next), .sync_cell_id = numbered(next)}));
        }
    };
    log::Capture capture("warn");
    for (std::uint64_t id = 1; id <= 5; ++id) join_and_load(id, home);
    const std::uint64_t share = max_claimed_names_per_player * players_per_address_block;
    EXPECT_EQ(session.cells.names_pinned_by(home), share);
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith("WARN vyr_server: portable cell id not pinned: the "
                                                        "player's address block pins as many as it may player_id=5")));
    EXPECT_EQ(*session.cells.cell_of(numbered(next - 1)), numbered_cell(next - 1));  // learnt all the same

    join_and_load(6, away);
    EXPECT_EQ(session.cells.names_pinned_by(away), max_loaded_cells_per_player);

    ok(disconnect_player(session, PlayerId{1}));
    EXPECT_EQ(session.cells.names_pinned_by(home), share - max_loaded_cells_per_player);
}

// Players behind one address past their block's share (a LAN party) keep
// the names of the cells they stand in: a key from elsewhere naming another
// cell by one of them moves it for nobody.
TEST_F(SessionTest, PastItsBlocksShareAPlayerKeepsTheNameOfItsCell) {
    const AddressBlock home = address_block("192.0.2.7");
    const AddressBlock away = address_block("198.51.100.1");
    const auto join = [&](std::uint64_t id, const AddressBlock& block) {
        const std::string name = "p" + std::to_string(id);
        ASSERT_TRUE(connect_player(session, PlayerId{id}, PlayerIdentity{name, "https://a.example/" + name, block})
                        .has_value());
    };
    std::uint32_t next = 0;
    for (std::uint64_t id = 1; id <= 5; ++id) {
        join(id, home);
        for (std::size_t n = 0; n < max_loaded_cells_per_player; ++n, ++next) {
            ok(load_simulation_cell(
                session, PlayerId{id},
                {.player_id = PlayerId{id}, .cell_id = numbered_cell(next), .sync_cell_id = numbered(next)}));
        }
    }
    ASSERT_EQ(session.cells.names_pinned_by(home), max_claimed_names_per_player * players_per_address_block);
    join(6, home);
    join(9, away);
    const CellId hall = interior(0x700);
    const SyncCellId real = sync_interior(0x700);
    ok(enter_cell_as(session, PlayerId{6}, hall, real));
    ok(enter_cell_as(session, PlayerId{9}, interior(0x710), real));
    EXPECT_EQ(*session.cells.cell_of(real), hall);
    EXPECT_EQ(*session.cells.named_by(PlayerId{6}, hall), real);

    const protocol::ReferenceIdentity cup =
        protocol::ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0x1D}, real);
    ok(report_world_mutation(
        session, PlayerId{6},
        {.mutation = {real, cup,
                      protocol::WorldMutationKind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}},
         .authority_generation = session.cells.authority_of(hall)->generation}));
    // So is the name of the next cell it walks into.
    ok(enter_cell_as(session, PlayerId{6}, interior(0x701), sync_interior(0x701)));
    EXPECT_EQ(*session.cells.named_by(PlayerId{6}, interior(0x701)), sync_interior(0x701));
    EXPECT_EQ(session.cells.named_by(PlayerId{6}, hall), nullptr);
}

// ---- The cells one player keeps loaded -----------------------------------------------

TEST_F(WorldObjectsTest, APlayerKeepsABoundedNumberOfCellsLoaded) {
    // Player 2 already has the workshop loaded by standing in it.
    for (std::uint32_t n = 1; n < max_loaded_cells_per_player; ++n) {
        ASSERT_THAT(describe(ok(load_simulation_cell(
                        session, PlayerId{2},
                        {.player_id = PlayerId{2}, .cell_id = numbered_cell(n), .sync_cell_id = numbered(n)}))),
                    StartsWith("2:CellAuthorityAssigned"));
    }
    ASSERT_EQ(session.cells.loads_of(PlayerId{2})->size(), max_loaded_cells_per_player);

    const std::uint32_t over = max_loaded_cells_per_player;
    log::Capture capture("warn");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT(ok(load_simulation_cell(
                        session, PlayerId{2},
                        {.player_id = PlayerId{2}, .cell_id = numbered_cell(over), .sync_cell_id = numbered(over)})),
                    IsEmpty());
    }
    EXPECT_EQ(session.cells.authority_of(numbered_cell(over)), nullptr);
    EXPECT_FALSE(session.cells.observes(PlayerId{2}, numbered_cell(over)));
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("WARN vyr_server::authority: simulation load refused: the player has loaded "
                                       "as many cells as it may player_id=2")));
    // Its id is still learnt, and another player loads the cell as usual.
    EXPECT_NE(session.cells.cell_of(numbered(over)), nullptr);
    EXPECT_THAT(describe(ok(load_simulation_cell(
                    session, PlayerId{3},
                    {.player_id = PlayerId{3}, .cell_id = numbered_cell(over), .sync_cell_id = numbered(over)}))),
                StartsWith("3:CellAuthorityAssigned"));

    // A cell loaded already loads again as before; one unloaded makes room.
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = numbered_cell(1), .sync_cell_id = numbered(1)}));
    EXPECT_EQ(session.cells.loads_of(PlayerId{2})->size(), max_loaded_cells_per_player);
    ok(unload_simulation_cell(session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = numbered_cell(1)}));
    ok(load_simulation_cell(
        session, PlayerId{2},
        {.player_id = PlayerId{2}, .cell_id = numbered_cell(over + 1), .sync_cell_id = numbered(over + 1)}));
    EXPECT_TRUE(session.cells.observes(PlayerId{2}, numbered_cell(over + 1)));
}

}  // namespace
}  // namespace vyr::server::testing
