// World-mutation reports and the peer sets that decide who hears of them.
//
// The world: players 1, 2 and 3 stand in the workshop (1 entered first and
// simulates it), player 4 stands in the cellar next door. Every reference
// below was placed in the workshop unless a test says otherwise.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using protocol::ReferenceIdentity;
using protocol::ReferenceRemovalReason;
using protocol::ServerRefId;
using protocol::WorldMutation;
using protocol::WorldMutationKind;
using protocol::WorldMutationRecord;
namespace E = session_errors;
using K = WorldMutationKind;

const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
const SyncCellId sync_attic = sync_interior(0x300);  // known, observed by nobody in particular
const SyncCellId sync_unknown = sync_interior(0x999);

ReferenceIdentity placed(std::uint32_t form, const SyncCellId& cell = sync_workshop) {
    return ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, cell);
}
ReferenceIdentity created(std::uint64_t id, const SyncCellId& cell = sync_workshop) {
    return ReferenceIdentity::server_created(ServerRefId{id}, cell, SyncFormId{"Base.esm", 0x55});
}

const ReferenceIdentity crate = placed(0xC0);

K removed(ReferenceRemovalReason reason) { return K::ReferenceRemoved{reason}; }
K harvest(bool harvested) { return K::HarvestStateChanged{harvested, std::nullopt, 1}; }

class WorldMutationTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
        session.cells.learn_sync_cell(sync_attic, interior(0x300));
    }

    std::uint64_t generation() const { return session.cells.authority_of(workshop)->generation; }

    // A report of `kind` on `reference`, filed under the reference's own cell
    // and carrying the current generation unless told otherwise.
    SessionResult report(std::uint64_t reporter, K kind, const ReferenceIdentity& reference = crate,
                         std::optional<std::uint64_t> carried = std::nullopt,
                         std::optional<SyncCellId> filed = std::nullopt) {
        WorldMutation mutation{filed.value_or(reference.cell), reference, std::move(kind)};
        return report_world_mutation(
            session, PlayerId{reporter},
            {.mutation = std::move(mutation), .authority_generation = carried.value_or(generation())});
    }

    std::size_t recorded() const { return session.world_mutations.size(); }
};

// ---- The steps of a report, each deciding on its own ------------------------

struct StepCase {
    std::string name;
    std::uint64_t reporter;
    K kind;
    ReferenceIdentity reference;
    std::optional<std::uint64_t> generation_offset;  // added to the current generation
    std::optional<SyncCellId> filed;
    std::optional<SessionError> error;
    std::string messages;  // `describe` of a success
    std::string log;       // the one line the step writes; empty for none
};

TEST_F(WorldMutationTest, EachStepRefusesOrAcceptsWithItsLineAndEvents) {
    const std::vector<StepCase> cases = {
        {"reporter not connected",
         9,
         K::OpenStateChanged{true},
         crate,
         {},
         {},
         SessionError{E::PlayerNotConnected{PlayerId{9}}},
         "",
         ""},
        {"reference in a cell nobody reported",
         1,
         K::OpenStateChanged{true},
         placed(0xC1, sync_unknown),
         {},
         {},
         SessionError{E::UnknownCell{}},
         "",
         "WARN vyr_server: world mutation rejected: portable cell id is not mapped to a known cell"},
        {"filed under a cell that is not the reference's",
         2,
         K::OpenStateChanged{true},
         crate,
         {},
         sync_attic,
         SessionError{E::UnknownCell{}},
         "",
         "WARN vyr_server: world mutation rejected: the mutation's cell is neither the reference's current cell "
         "nor the cell its identity names"},
        {"reporter elsewhere",
         4,
         K::OpenStateChanged{true},
         crate,
         {},
         {},
         SessionError{E::PlayerNotInCell{PlayerId{4}}},
         "",
         "WARN vyr_server: world mutation rejected: reporter is not observing the mutation's cell"},
        {"kill of a created reference, before the authority check",
         2,
         K::ActorKilled{},
         created(7),
         {},
         {},
         SessionError{E::UnsupportedReferenceIdentity{}},
         "",
         "WARN vyr_server: actor kill rejected: only a placed actor reference can be named durably"},
        {"trap armed by a non-simulator",
         2,
         K::TrapArmedChanged{true},
         crate,
         {},
         {},
         SessionError{E::NotCellAuthority{PlayerId{2}, PlayerId{1}}},
         "",
         "WARN vyr_server: trap armed state mutation rejected: reporter is not the cell authority"},
        {"destruction with an old generation",
         1,
         K::DestructionChanged{2},
         crate,
         std::uint64_t(-1),
         {},
         SessionError{E::StaleAuthorityGeneration{PlayerId{1}, 0, 0}},
         "",
         "WARN vyr_server: destruction mutation rejected: stale authority generation"},
        {"harvest by the simulator",
         1,
         harvest(true),
         crate,
         {},
         {},
         {},
         "2:WorldMutationApplied 3:WorldMutationApplied",
         "INFO vyr_server: world mutation recorded"},
        {"open by any observer, whatever generation it carries",
         3,
         K::OpenStateChanged{true},
         crate,
         std::uint64_t(41),
         {},
         {},
         "1:WorldMutationApplied 2:WorldMutationApplied",
         "INFO vyr_server: world mutation recorded"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorldMutationTest::TearDown();
        session = Session{[clock = now] { return *clock; }};
        SetUp();
        const std::size_t before = recorded();
        const std::uint64_t carried = generation() + c.generation_offset.value_or(0);
        log::Capture capture("info");
        const SessionResult result = report(c.reporter, c.kind, c.reference, carried, c.filed);
        if (c.log.empty()) {
            EXPECT_THAT(capture.lines(), IsEmpty());
        } else {
            EXPECT_THAT(capture.lines(), ElementsAre(::testing::StartsWith(c.log + " player_id=")));
        }
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            SessionError expected = *c.error;
            if (auto* stale = std::get_if<E::StaleAuthorityGeneration>(&expected)) {
                stale->expected = generation();
                stale->actual = carried;
            }
            EXPECT_EQ(result.error(), expected);
            EXPECT_EQ(recorded(), before);
        } else {
            ASSERT_TRUE(result.has_value()) << fmt::format("{:?}", result.error());
            EXPECT_EQ(describe(*result), c.messages);
            ASSERT_EQ(recorded(), before + 1);
            const WorldMutationRecord stored = session.world_mutations.records().back();
            EXPECT_EQ(stored.reporter, PlayerId{c.reporter});
            EXPECT_EQ(stored.authority_generation, carried);  // stored as reported, for every kind
            EXPECT_EQ(stored.recorded_at_secs, *now);
            // Every peer's copy is the stored record, under one number.
            for (const OutboundMessage& m : *result) {
                EXPECT_EQ(event_as<Ev::WorldMutationApplied>(m)->record, stored);
                EXPECT_EQ(m.message.get(), result->front().message.get());
            }
        }
    }
}

// ---- Races between players ---------------------------------------------------

TEST_F(WorldMutationTest, FirstRemoverKeepsTheReferenceUntilItBringsItBack) {
    ok(report(2, K::OpenStateChanged{true}));
    ok(report(1, removed(ReferenceRemovalReason::PickedUp)));
    const std::uint64_t winning = session.world_mutations.records().back().sequence;
    const std::uint64_t numbered = session.event_log.next_global_sequence();

    log::Capture capture("info");
    const Messages refused = ok(report(2, K::OpenStateChanged{false}));
    ASSERT_EQ(describe(refused), "2:WorldMutationRejected");
    const auto* rejected = event_as<Ev::WorldMutationRejected>(refused[0]);
    EXPECT_EQ(rejected->reference, crate);
    EXPECT_EQ(rejected->winner, PlayerId{1});
    EXPECT_EQ(rejected->winning_sequence, winning);
    EXPECT_EQ(refused[0].event()->sequence, numbered);  // a refusal uses up one global number
    EXPECT_EQ(session.event_log.next_global_sequence(), numbered + 1);
    EXPECT_EQ(session.world_mutations.records().back().sequence, winning);
    EXPECT_THAT(capture.lines(),
                ElementsAre(fmt::format("INFO vyr_server: world mutation rejected: reference already mutated by "
                                        "another player player_id=2 winner=1 winning_sequence={} cell={} "
                                        "reference={}",
                                        winning, sync_workshop, crate)));

    // Whatever the kind, and however long after: a disable never respawns.
    advance(1'000'000);
    EXPECT_EQ(describe(ok(report(3, removed(ReferenceRemovalReason::Disabled)))), "3:WorldMutationRejected");
    // The remover's own reports count, and its re-enable ends the claim.
    EXPECT_EQ(describe(ok(report(1, K::OpenStateChanged{true}))), "2:WorldMutationApplied 3:WorldMutationApplied");
    ok(report(1, K::ReferenceEnabled{}));
    EXPECT_EQ(describe(ok(report(2, K::OpenStateChanged{false}))), "1:WorldMutationApplied 3:WorldMutationApplied");
}

// After a hand-over the new simulator may not harvest what the former one
// harvested; the first harvester may, and anyone may let it grow back.
TEST_F(WorldMutationTest, FirstHarvesterKeepsTheHarvestAcrossAHandOver) {
    ok(report(1, harvest(true)));
    const std::uint64_t winning = session.world_mutations.records().back().sequence;
    ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));  // 2 takes the workshop over
    ASSERT_EQ(session.cells.authority_of(workshop)->simulator, PlayerId{2});

    const Messages refused = ok(report(2, harvest(true)));
    ASSERT_EQ(describe(refused), "2:WorldMutationRejected");
    EXPECT_EQ(event_as<Ev::WorldMutationRejected>(refused[0])->winner, PlayerId{1});
    EXPECT_EQ(event_as<Ev::WorldMutationRejected>(refused[0])->winning_sequence, winning);

    EXPECT_EQ(describe(ok(report(2, harvest(false)))), "3:WorldMutationApplied");
    EXPECT_EQ(describe(ok(report(2, harvest(true)))), "3:WorldMutationApplied");  // 2 now harvested last
}

// ---- Respawn -------------------------------------------------------------------

TEST_F(WorldMutationTest, ACorpseIsCurrentUntilTheRespawnIntervalHasPassed) {
    const ReferenceIdentity raider = placed(0xAA);
    ok(report(1, K::ActorKilled{}, raider));
    {
        log::Capture capture("info");
        EXPECT_TRUE(ok(report(1, K::ActorKilled{}, raider)).empty());  // interval 0: nothing respawns
        EXPECT_THAT(
            capture.lines(),
            ElementsAre(::testing::StartsWith("INFO vyr_server: actor kill ignored: this corpse is already current")));
    }
    session.settings.respawn_interval_secs = 600;
    advance(599);
    EXPECT_TRUE(ok(report(1, K::ActorKilled{}, raider)).empty());
    advance(1);
    EXPECT_EQ(describe(ok(report(1, K::ActorKilled{}, raider))), "2:WorldMutationApplied 3:WorldMutationApplied");
    // The new kill took the respawned one's place.
    EXPECT_EQ(recorded(), 1u);
    EXPECT_EQ(session.world_mutations.latest_for_reference(raider, protocol::WorldMutationAxis::ActorLife)->sequence,
              session.world_mutations.next_sequence() - 1);

    // A kill from a save without times never wears off.
    const ReferenceIdentity ghoul = placed(0xAB);
    session.world_mutations.record(WorldMutation{sync_workshop, ghoul, K::ActorKilled{}}, PlayerId{1}, 1, 0);
    advance(1'000'000);
    EXPECT_TRUE(ok(report(1, K::ActorKilled{}, ghoul)).empty());
}

// A picked-up or detonated reference respawns for everyone: once the interval
// has passed, another player may take it again.
TEST_F(WorldMutationTest, ARespawnedRemovalNoLongerHoldsOffOtherPlayers) {
    session.settings.respawn_interval_secs = 60;
    for (const ReferenceRemovalReason reason : {ReferenceRemovalReason::PickedUp, ReferenceRemovalReason::Detonated}) {
        const ReferenceIdentity loot = placed(0x500 + static_cast<std::uint32_t>(reason));
        ok(report(1, removed(reason), loot));
        advance(59);
        EXPECT_EQ(describe(ok(report(2, removed(ReferenceRemovalReason::PickedUp), loot))), "2:WorldMutationRejected");
        advance(1);
        EXPECT_EQ(describe(ok(report(2, removed(ReferenceRemovalReason::PickedUp), loot))),
                  "1:WorldMutationApplied 3:WorldMutationApplied");
        // Now 2 holds it, and 1 is the one held off.
        EXPECT_EQ(describe(ok(report(1, K::OpenStateChanged{true}, loot))), "1:WorldMutationRejected");
    }
    // Scrapping never respawns.
    const ReferenceIdentity junk = placed(0x600);
    ok(report(1, removed(ReferenceRemovalReason::Scrapped), junk));
    advance(10'000);
    EXPECT_EQ(describe(ok(report(2, K::ReferenceEnabled{}, junk))), "2:WorldMutationRejected");
}

TEST_F(WorldMutationTest, TheCellAnswerHoldsTheLatestOfEachAxisThatHasNotRespawned) {
    session.settings.respawn_interval_secs = 60;
    const ReferenceIdentity door = placed(0xD0);
    const ReferenceIdentity bottle = placed(0xB0);
    const ReferenceIdentity fence = placed(0xF0);
    ok(report(2, K::OpenStateChanged{true}, door));
    ok(report(2, K::LockStateChanged{true, 10}, door));
    ok(report(3, K::OpenStateChanged{false}, door));  // supersedes the first
    ok(report(2, removed(ReferenceRemovalReason::PickedUp), bottle));
    ok(report(2, removed(ReferenceRemovalReason::Disabled), fence));
    ok(report(4, K::OpenStateChanged{true}, placed(0xD1, sync_cellar)));  // another cell

    auto sequences = [&] {
        std::vector<std::uint64_t> out;
        for (const WorldMutationRecord& r : world_mutations_for_cell(session, sync_workshop)) out.push_back(r.sequence);
        return out;
    };
    EXPECT_THAT(sequences(), ElementsAre(2u, 3u, 4u, 5u));
    advance(61);
    EXPECT_THAT(sequences(), ElementsAre(2u, 3u, 5u));  // the pick-up respawned; the disable stays
    EXPECT_THAT(world_mutations_for_cell(session, sync_attic), IsEmpty());
}

// ---- The filed cell ------------------------------------------------------------

// A carried reference may be filed under the cell it was placed in or the
// cell it is in now, and under no other; the checks follow where it is now.
TEST_F(WorldMutationTest, AMovedReferenceIsFiledUnderItsOwnOrItsCurrentCellOnly) {
    const ReferenceIdentity lamp = placed(0x1A);
    update_reference_cell_from_player(session, lamp, PlayerId{4});  // carried into the cellar
    ASSERT_EQ(reference_cell(session, lamp), sync_cellar);

    const SessionResult from_workshop = report(2, K::OpenStateChanged{true}, lamp);
    ASSERT_FALSE(from_workshop.has_value());
    EXPECT_EQ(from_workshop.error(), SessionError{E::PlayerNotInCell{PlayerId{2}}});

    ok(report(4, K::OpenStateChanged{true}, lamp, {}, sync_cellar));
    ok(report(4, K::LockStateChanged{false, 0}, lamp, {}, sync_workshop));
    ok(load_simulation_cell(session, PlayerId{4},
                            {.player_id = PlayerId{4},
                             .cell_id = interior(0x300),
                             .sync_cell_id = sync_attic}));  // 4 observes the attic too
    const SessionResult elsewhere = report(4, K::OpenStateChanged{false}, lamp, {}, sync_attic);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error(), SessionError{E::UnknownCell{}});
    EXPECT_EQ(world_mutations_for_cell(session, sync_cellar).size(), 1u);
    EXPECT_EQ(world_mutations_for_cell(session, sync_workshop).size(), 1u);
    EXPECT_THAT(world_mutations_for_cell(session, sync_attic), IsEmpty());

    // Removing it ends its bookkeeping: it is back in the cell it names.
    session.world_objects.hold(lamp, PlayerId{4});
    ok(report(4, removed(ReferenceRemovalReason::PickedUp), lamp, {}, sync_cellar));
    EXPECT_EQ(reference_cell(session, lamp), sync_workshop);
    EXPECT_EQ(session.world_objects.holder_of(lamp), std::nullopt);
}

// A game that only loads a cell reaches nothing there: its report is
// refused as one from elsewhere, whatever it names. Standing in the cell, or
// simulating it from elsewhere, it counts.
TEST_F(WorldMutationTest, AReportCountsFromAGameThatReachesTheCellNotFromALoader) {
    const auto load = [&](const CellId& cell, const SyncCellId& sync) {
        ok(load_simulation_cell(session, PlayerId{4},
                                {.player_id = PlayerId{4}, .cell_id = cell, .sync_cell_id = sync}));
    };
    load(workshop, sync_workshop);
    for (K kind : {K{K::OpenStateChanged{true}}, K{removed(ReferenceRemovalReason::PickedUp)}}) {
        const SessionResult loaded = report(4, kind);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), SessionError{E::PlayerNotInCell{PlayerId{4}}});
    }
    EXPECT_EQ(recorded(), 0u);

    load(interior(0x300), sync_attic);  // nobody else there: 4 simulates the attic
    ASSERT_EQ(session.cells.authority_of(interior(0x300))->simulator, PlayerId{4});
    ok(report(4, K::OpenStateChanged{true}, placed(0xC2, sync_attic)));

    ok(enter_cell_as(session, PlayerId{4}, workshop, sync_workshop));
    ok(report(4, K::OpenStateChanged{true}));
    EXPECT_EQ(recorded(), 2u);
}

// The removal of a reference carried into the cellar is told to the cellar,
// where it was, not to the workshop its identity names.
TEST_F(WorldMutationTest, RemovingACarriedReferenceIsToldWhereItWasCarried) {
    const ReferenceIdentity lamp = placed(0x1A);
    admit(5);
    ok(enter_cell_as(session, PlayerId{5}, cellar, sync_cellar));
    update_reference_cell_from_player(session, lamp, PlayerId{4});
    ASSERT_EQ(reference_cell(session, lamp), sync_cellar);

    const Messages told = ok(report(4, removed(ReferenceRemovalReason::PickedUp), lamp, {}, sync_cellar));
    EXPECT_EQ(describe(told), "5:WorldMutationApplied");
    EXPECT_EQ(reference_cell(session, lamp), sync_workshop);
}

TEST_F(WorldMutationTest, ADisableBySomeoneSeatedOnItIsNotAWorldChange) {
    const ReferenceIdentity bench = placed(0xBE);
    session.furniture.occupy(protocol::FurnitureClaim{bench, 2}, PlayerId{3});
    log::Capture capture("info");
    EXPECT_TRUE(ok(report(3, removed(ReferenceRemovalReason::Disabled), bench)).empty());
    EXPECT_EQ(recorded(), 0u);
    EXPECT_THAT(
        capture.lines(),
        ElementsAre(::testing::StartsWith("INFO vyr_server: reference disable ignored: the reporter is occupying it")));
    // Other kinds on a seated reference are ordinary changes.
    EXPECT_EQ(describe(ok(report(3, K::OpenStateChanged{true}, bench))),
              "1:WorldMutationApplied 2:WorldMutationApplied");
}

// ---- Peer sets -----------------------------------------------------------------

TEST_F(WorldMutationTest, AnUnmovedReferenceIsInTheCellItsIdentityNames) {
    EXPECT_EQ(reference_cell(session, crate), sync_workshop);
    EXPECT_EQ(reference_cell(session, created(3, sync_cellar)), sync_cellar);
}

TEST_F(WorldMutationTest, PeersOfAReferenceAreItsCellAudienceAndTheActorsInterest) {
    // 4 also loads the workshop for simulation while standing in the cellar;
    // 2 is both member and loader and comes out once.
    ok(load_simulation_cell(session, PlayerId{4},
                            {.player_id = PlayerId{4}, .cell_id = workshop, .sync_cell_id = sync_workshop}));
    EXPECT_THAT(peers_for_reference(session, crate, PlayerId{2}), ElementsAre(PlayerId{1}, PlayerId{3}, PlayerId{4}));
    EXPECT_THAT(peers_for_reference_all_near_player(session, crate, PlayerId{2}),
                ElementsAre(PlayerId{1}, PlayerId{2}, PlayerId{3}, PlayerId{4}));
    EXPECT_THAT(peers_for_sync_cell(session, workshop, PlayerId{1}),
                ElementsAre(PlayerId{2}, PlayerId{3}, PlayerId{4}));
    EXPECT_THAT(peers_for_sync_cell(session, interior(0x300), PlayerId{1}), IsEmpty());

    // In a cell nobody reported, the audience is exactly the actor's interest.
    const ReferenceIdentity lost = placed(0x10, sync_unknown);
    PlayerSet expected = session.interest.peers_of(PlayerId{2});
    EXPECT_THAT(peers_for_reference_all_near_player(session, lost, PlayerId{2}), ::testing::ContainerEq(expected));
    session.interest.link(PlayerId{2}, PlayerId{4});
    EXPECT_THAT(peers_for_reference(session, lost, PlayerId{2}), Contains(PlayerId{4}));
    EXPECT_THAT(peers_for_reference(session, lost, PlayerId{2}), ::testing::Not(Contains(PlayerId{2})));
}

TEST_F(WorldMutationTest, AReferenceFollowsItsCarrierAndLogsOnlyAChange) {
    const ReferenceIdentity lamp = placed(0x1A);
    log::Capture capture("debug");
    update_reference_cell_from_player(session, lamp, PlayerId{4});
    update_reference_cell_from_player(session, lamp, PlayerId{4});
    EXPECT_EQ(reference_cell(session, lamp), sync_cellar);
    update_reference_cell_from_player(session, lamp, PlayerId{1});
    EXPECT_EQ(reference_cell(session, lamp), sync_workshop);
    std::vector<std::string> updates;
    for (const log::Record& r : capture.records()) {
        if (r.message == "object current cell updated") updates.push_back(*r.field("cell"));
    }
    EXPECT_THAT(updates, ElementsAre(fmt::format("{}", sync_cellar), fmt::format("{}", sync_workshop)));

    // No cell, or a cell without a portable id: nothing is recorded.
    capture.clear();
    const ReferenceIdentity vase = placed(0x1B);
    ok(leave_cell(session, PlayerId{3}, {.player_id = PlayerId{3}}));
    update_reference_cell_from_player(session, vase, PlayerId{3});
    // Built in place: a disengaged optional copied through `enter_cell_as`
    // makes g++ 12 at -O1 warn that its value may be used uninitialized.
    const protocol::ReliableClientMessage::EnterCell without_portable_id{
        .player_id = PlayerId{3}, .cell_id = interior(0x400), .sync_cell_id = std::nullopt};
    ok(enter_cell(session, PlayerId{3}, without_portable_id));
    update_reference_cell_from_player(session, vase, PlayerId{3});
    EXPECT_EQ(session.world_objects.moved_cell_of(vase), nullptr);
    for (const log::Record& r : capture.records()) EXPECT_NE(r.message, "object current cell updated");
}

// ---- Bounds on the records ----------------------------------------------------

// A record on a forged placed reference, which any observer of the cell can
// report: `mods` object mods make it about 17 bytes a mod larger.
K created_with_mods(std::size_t mods) {
    K::ReferenceCreated made;
    made.mods.assign(mods, protocol::ObjectMod{SyncFormId{"Base.esm", 0x77}, 1, 2, false});
    return made;
}

SessionError bound_reached(WorldMutationBound bound) { return SessionError{E::WorldMutationBoundReached{bound}}; }

// Fills the hall with forged references from players 11 to 15, each the
// hall's simulator in turn (five players' shares of a cell hold it whole),
// until it holds what one answer carries; the first made an honest door
// record first, and the cellar has its own record.
TEST_F(WorldMutationTest, ACellHoldsWhatOneAnswerCarriesAndAnswersOnlyItsOwnRecords) {
    const CellId hall = interior(0x700);
    const SyncCellId sync_hall = sync_interior(0x700);
    constexpr std::uint64_t fillers = max_world_mutations_per_cell / max_world_mutations_per_cell_per_player + 1;
    const ReferenceIdentity door = placed(0xD0, sync_hall);
    ok(report(4, K::OpenStateChanged{true}, placed(0xD1, sync_cellar)));
    std::uint64_t last_forged = 0;
    std::uint32_t forged = 0;
    for (std::uint64_t id = 11; id < 11 + fillers; ++id) {
        admit(id);
        ok(load_simulation_cell(session, PlayerId{id},
                                {.player_id = PlayerId{id}, .cell_id = hall, .sync_cell_id = sync_hall}));
        ASSERT_EQ(session.cells.authority_of(hall)->simulator, PlayerId{id});
        if (id == 11) ok(report(id, K::OpenStateChanged{true}, door));
        while (session.world_mutations.cell_size(sync_hall) < max_world_mutations_per_cell &&
               session.world_mutations.cell_size_of(sync_hall, PlayerId{id}) <
                   max_world_mutations_per_cell_per_player) {
            ok(report(id, K::OpenStateChanged{true}, placed(0x10000 + forged++, sync_hall)));
            last_forged = session.world_mutations.next_sequence() - 1;
        }
        ok(unload_simulation_cell(session, PlayerId{id}, {.player_id = PlayerId{id}, .cell_id = hall}));
    }
    ASSERT_EQ(session.world_mutations.cell_size(sync_hall), max_world_mutations_per_cell);
    for (std::uint64_t id : {2, 3}) ok(enter_cell_as(session, PlayerId{id}, hall, sync_hall));

    // Full: a new reference is refused, once with a line, then silently;
    // what is stored stays, and replacing a record still works.
    {
        log::Capture capture("warn");
        for (std::uint64_t reporter : {3, 2}) {
            const SessionResult refused = report(reporter, K::OpenStateChanged{true}, placed(0xFFFFF, sync_hall));
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), bound_reached(WorldMutationBound::Cell));
        }
        EXPECT_THAT(capture.lines(), ElementsAre(::testing::StartsWith(
                                         "WARN vyr_server: world mutation rejected: the world-mutation records are "
                                         "at a bound player_id=3 bound=cell")));
    }
    const std::uint64_t next_id = session.world_objects.next_server_ref_id();
    const auto created = create_world_reference(session, PlayerId{2}, [&] {
        protocol::CreateWorldReferenceRequest request;
        request.operation_id = 1;
        request.cell = sync_hall;
        return request;
    }());
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), bound_reached(WorldMutationBound::Cell));
    EXPECT_EQ(session.world_objects.next_server_ref_id(), next_id);  // no id taken
    ok(report(3, K::OpenStateChanged{false}, door));
    const std::uint64_t closed = session.world_mutations.next_sequence() - 1;
    ok(report(4, K::OpenStateChanged{true}, placed(0xD2, sync_cellar)));  // other cells go on

    // The answer carries every record of the cell, the newest included, in
    // ascending sequence, and nothing of the cellar.
    const std::vector<WorldMutationRecord> answer = world_mutations_for_cell(session, sync_hall);
    ASSERT_EQ(answer.size(), max_world_mutations_per_cell);
    EXPECT_TRUE(std::ranges::is_sorted(answer, {}, &WorldMutationRecord::sequence));
    EXPECT_TRUE(std::ranges::all_of(answer, [&](const auto& r) { return r.mutation.cell == sync_hall; }));
    EXPECT_EQ(answer.back().sequence, closed);
    EXPECT_EQ(answer[answer.size() - 2].sequence, last_forged);
    EXPECT_EQ(world_mutations_for_cell(session, sync_cellar).size(), 2u);
    const RequestAnswer asked = answer_world_mutations_for_cell(session, PlayerId{2}, {.cell = sync_hall});
    EXPECT_EQ(asked.response_count, max_world_mutations_per_cell);
    EXPECT_LE(protocol::encode_reliable_server_response(1, asked.response).size(),
              max_world_mutation_bytes_per_cell + 18);
}

// Visitors standing in an honest builder's workshop, 16 keys on four
// addresses (two of them in one /24, which share its quarter), fill it with
// open-state records of made-up references with long plug-in names. They
// stop at half the cell (the third /24 only trades its records with the
// first two), and the
// builder, the workshop's simulator, still places objects and reports its
// door; the cell's answer is at most half of what one answer carries. An
// honest visitor from another network still reports its doors: room is made
// from the visitors' network holding the most, never from the builder's
// records nor from the honest visitor's, whatever the others report after.
TEST_F(WorldMutationTest, VisitorsLeaveTheSimulatorRoomInItsOwnCell) {
    const std::string long_name(250, 'x');
    const auto forged = [&](std::uint32_t n) {
        return ReferenceIdentity::static_placed(SyncFormId{long_name + ".esp", n}, sync_workshop);
    };
    const std::vector<std::string> addresses = {"198.51.100.1", "198.51.100.2", "192.0.2.1", "203.0.113.1"};
    std::vector<std::uint64_t> visitors;
    for (std::size_t a = 0; a < addresses.size(); ++a) {
        for (std::uint64_t key = 0; key < 4; ++key) {
            const std::uint64_t id = 20 + a * 4 + key;
            ok(connect_player(session, PlayerId{id},
                              PlayerIdentity{fmt::format("v{}", id), "", address_block(addresses[a])}));
            ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
            visitors.push_back(id);
        }
    }
    ASSERT_EQ(session.cells.authority_of(workshop)->simulator, PlayerId{1});
    std::map<std::string, WorldMutationBound> refused_by;
    std::uint32_t n = 0;
    for (std::uint64_t id : visitors) {
        for (;;) {
            const SessionResult result = report(id, K::OpenStateChanged{true}, forged(n++));
            if (!result) {
                refused_by[addresses[(id - 20) / 4]] = std::get<E::WorldMutationBoundReached>(result.error()).bound;
                break;
            }
        }
    }
    const std::size_t cell_records = session.world_mutations.cell_size(sync_workshop);
    // One /24's two addresses hold a quarter together: once the first holds
    // it, the second takes the first's oldest records until both hold as
    // many. All of them stop at half.
    const std::size_t first = session.world_mutations.cell_size_of(sync_workshop, address_block("198.51.100.1"));
    const std::size_t second = session.world_mutations.cell_size_of(sync_workshop, address_block("198.51.100.2"));
    EXPECT_LE(std::max(first, second) - std::min(first, second), 1u);
    EXPECT_LE(first + second, max_world_mutations_per_cell_per_address_block);
    EXPECT_EQ(refused_by["198.51.100.2"], WorldMutationBound::CellAddressBlock);
    EXPECT_EQ(refused_by["203.0.113.1"], WorldMutationBound::CellLoaders);
    std::uint64_t answer_bytes = 0;
    for (const WorldMutationRecord& record : world_mutations_for_cell(session, sync_workshop)) {
        protocol::Bytes encoded;
        protocol::write_world_mutation_record(encoded, record);
        answer_bytes += encoded.size();
    }
    EXPECT_LE(answer_bytes, max_world_mutation_bytes_per_cell_from_loaders);
    EXPECT_LE(cell_records, max_world_mutations_per_cell_from_loaders);

    // The builder places objects with workshop membership and reports its
    // door: accepted, again and again.
    for (std::uint64_t op = 1; op <= 200; ++op) {
        protocol::CreateWorldReferenceRequest request;
        request.operation_id = op;
        request.cell = sync_workshop;
        request.base = SyncFormId{"Base.esm", 0x77};
        request.workshop = protocol::WorkshopMembership{SyncFormId{"Base.esm", 0x10}, SyncFormId{"Base.esm", 0x11}};
        ASSERT_TRUE(create_world_reference(session, PlayerId{1}, request).has_value()) << op;
    }
    ok(report(1, K::OpenStateChanged{true}, placed(0xD0)));
    ok(report(1, K::OpenStateChanged{false}, placed(0xD0)));
    const std::size_t builders = session.world_mutations.cell_size_of(sync_workshop, PlayerId{1});

    // An honest visitor from a network of its own opens five doors.
    constexpr std::uint64_t honest = 50;
    ok(connect_player(session, PlayerId{honest}, PlayerIdentity{"honest", "", address_block("233.252.0.1")}));
    ok(enter_cell_as(session, PlayerId{honest}, workshop, sync_workshop));
    for (std::uint32_t door = 0; door < 5; ++door) ok(report(honest, K::OpenStateChanged{true}, placed(0xE0 + door)));
    // The visitors go on; they only take each other's room.
    for (std::uint64_t id : visitors) (void)report(id, K::OpenStateChanged{true}, forged(n++));
    EXPECT_EQ(session.world_mutations.cell_size_of(sync_workshop, PlayerId{honest}), 5u);
    EXPECT_EQ(session.world_mutations.cell_size_of(sync_workshop, PlayerId{1}), builders);
    EXPECT_LE(session.world_mutations.cell_loader_size(sync_workshop), max_world_mutations_per_cell_from_loaders);
    ok(report(honest, K::OpenStateChanged{false}, placed(0xE0)));
}

// A builder (player 60) simulating its den and `visitors` keys that have
// loaded it (players 61 on), all behind one address; the den holds 64
// records, so the address's quarter is 16 and a visitor's share 2.
class DenBehindOneAddressTest : public WorldMutationTest {
protected:
    static constexpr std::uint64_t builder = 60;
    const AddressBlock nat = address_block("198.51.100.7");
    const CellId den = interior(0x310);
    const SyncCellId sync_den = sync_interior(0x310);
    std::uint32_t form = 0x1000;

    void open_den(std::uint64_t visitors) {
        session.world_mutations.set_cell_bounds(CellRecordBounds{64});
        for (std::uint64_t id = builder; id <= builder + visitors; ++id)
            ok(connect_player(session, PlayerId{id}, PlayerIdentity{fmt::format("k{}", id), "", nat}));
        ok(enter_cell_as(session, PlayerId{builder}, den, sync_den));
        for (std::uint64_t visitor = builder + 1; visitor <= builder + visitors; ++visitor) {
            ok(enter_cell_as(session, PlayerId{visitor}, den, sync_den));
        }
    }
    SessionResult in_den(std::uint64_t reporter, std::uint32_t placed_form) {
        WorldMutation mutation{sync_den, placed(placed_form, sync_den), K::OpenStateChanged{true}};
        return report_world_mutation(
            session, PlayerId{reporter},
            {.mutation = std::move(mutation), .authority_generation = session.cells.authority_of(den)->generation});
    }
    std::size_t held_by(std::uint64_t reporter) const {
        return session.world_mutations.cell_size_of(sync_den, PlayerId{reporter});
    }
};

// Two visitor keys behind the builder's own address (one NAT) fill that
// address's quarter of the builder's den, each far over a visitor's share
// of the loaders' half. The builder, holding no visitor's records there, is
// not refused for them: each of its records takes the place of the heavier
// visitor's oldest. The visitors, each over its share, only trade their own.
TEST_F(DenBehindOneAddressTest, CoUsersBehindTheBuildersAddressDoNotLockItOutOfItsCell) {
    open_den(2);
    for (std::uint64_t visitor = builder + 1; visitor <= builder + 2; ++visitor) {
        while (in_den(visitor, form++).has_value()) {
        }
    }
    ASSERT_EQ(session.world_mutations.cell_size_of(sync_den, nat), 16u);
    // The second took the first's oldest until it held more than a share.
    EXPECT_EQ(held_by(builder + 2), 3u);

    for (std::uint32_t door = 0; door < 5; ++door) ok(in_den(builder, 0xD0 + door));
    EXPECT_EQ(held_by(builder), 5u);
    EXPECT_EQ(held_by(builder + 1), 8u);
    const SessionResult traded = in_den(builder + 1, form++);
    ASSERT_FALSE(traded.has_value());
    EXPECT_EQ(std::get<E::WorldMutationBoundReached>(traded.error()).bound, WorldMutationBound::CellAddressBlock);
    EXPECT_EQ(held_by(builder), 5u);
}

// Eight visitor keys behind the builder's own address each report a
// visitor's share (2 records) in its den, which fills the address's quarter
// with nobody over a share. The builder is no visitor: each of its records
// still takes the place of a visitor's, and a visitor within its share is
// refused rather than take anyone's.
TEST_F(DenBehindOneAddressTest, VisitorsWithinTheirSharesBehindTheBuildersAddressMakeWayForIt) {
    constexpr std::uint64_t visitors = 8;
    open_den(visitors);
    for (std::uint64_t visitor = builder + 1; visitor <= builder + visitors; ++visitor) {
        for (int n = 0; n < 2; ++n) ok(in_den(visitor, form++));
    }
    ASSERT_EQ(session.world_mutations.cell_size_of(sync_den, nat), 16u);

    for (std::uint32_t door = 0; door < 5; ++door) ok(in_den(builder, 0xD0 + door));
    EXPECT_EQ(held_by(builder), 5u);
    EXPECT_EQ(session.world_mutations.cell_size_of(sync_den, nat), 16u);
    const SessionResult refused = in_den(builder + visitors, form++);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<E::WorldMutationBoundReached>(refused.error()).bound, WorldMutationBound::CellAddressBlock);
}

// Players 5 to 9 connect from one address, player 10 from another. Each
// stands in a room of its own and loads more, and spreads its records of
// about 51 KB over them, so that no cell, nor anyone's share of one, is what
// fills up. All of them also load the hall.
class WorldMutationShareTest : public WorldMutationTest {
protected:
    static constexpr std::size_t big_mods = 3000;
    // A player's share of the server-wide cost is 325 big records; a share
    // of a cell holds 82 (4,194,240 / 51,000 bytes).
    static constexpr std::size_t rooms = 40;
    static std::uint32_t room_form(std::uint64_t player, std::size_t k) {
        return 0x1000 + static_cast<std::uint32_t>(player * 64 + k);
    }
    static inline const CellId hall = interior(0x700);
    static inline const SyncCellId sync_hall = sync_interior(0x700);
    static CellId room(std::uint64_t player, std::size_t k = 0) { return interior(room_form(player, k)); }
    static SyncCellId sync_room(std::uint64_t player, std::size_t k = 0) { return sync_interior(room_form(player, k)); }

    void SetUp() override {
        WorldMutationTest::SetUp();
        for (std::uint64_t id = 5; id <= 10; ++id) {
            const AddressBlock block = address_block(id <= 9 ? "203.0.113.7" : "198.51.100.1");
            ok(connect_player(session, PlayerId{id}, PlayerIdentity{fmt::format("p{}", id), "", block}));
            // Each stands in the hall, where all of them report, and
            // simulates its own rooms, loaded by nobody else.
            ok(enter_cell_as(session, PlayerId{id}, hall, sync_hall));
            for (std::size_t k = 0; k < rooms; ++k) {
                ok(load_simulation_cell(
                    session, PlayerId{id},
                    {.player_id = PlayerId{id}, .cell_id = room(id, k), .sync_cell_id = sync_room(id, k)}));
            }
        }
    }

    // What one big record costs against the bounds.
    static std::uint64_t big_cost() {
        protocol::Bytes encoded;
        protocol::write_world_mutation_record(
            encoded, WorldMutationRecord{
                         1, WorldMutation{sync_room(5), placed(0x20000, sync_room(5)), created_with_mods(big_mods)}});
        return world_mutation_cost(encoded.size());
    }

    // Records on references of their own in the hall: `kind` on each.
    SessionResult in_hall(std::uint64_t player, K kind = K::OpenStateChanged{true}) {
        return report(player, std::move(kind), placed(0x30000 + static_cast<std::uint32_t>(hall_forged_++), sync_hall));
    }
    std::pair<std::uint64_t, SessionError> fill_hall(std::uint64_t player, K kind = K::OpenStateChanged{true}) {
        for (std::uint64_t taken = 0;; ++taken) {
            SessionResult result = in_hall(player, kind);
            if (!result) return {taken, result.error()};
        }
    }
    std::size_t in_hall_of(std::uint64_t player) const {
        return session.world_mutations.cell_size_of(sync_hall, PlayerId{player});
    }

    // A big record on a reference of its own in one of the player's rooms.
    SessionResult big(std::uint64_t player) {
        const std::size_t k = forged_ % rooms;
        const ReferenceIdentity reference =
            placed(0x20000 + static_cast<std::uint32_t>(forged_++), sync_room(player, k));
        return report(player, created_with_mods(big_mods), reference);
    }
    // Big records until one is refused: how many were taken, and the refusal.
    std::pair<std::uint64_t, SessionError> fill(std::uint64_t player) {
        for (std::uint64_t taken = 0;; ++taken) {
            SessionResult result = big(player);
            if (!result) return {taken, result.error()};
        }
    }

    std::size_t forged_ = 0;
    std::size_t hall_forged_ = 0;
};

TEST_F(WorldMutationShareTest, AReporterAndItsAddressHoldTheirSharesAndAReplacementMovesTheCharge) {
    const std::uint64_t cost = big_cost();
    const std::uint64_t share = max_world_mutation_cost_per_player;
    const ReferenceIdentity first_of_5 = placed(0x20000, sync_room(5));
    for (std::uint64_t player = 5; player <= 8; ++player) {
        const auto [taken, refusal] = fill(player);
        EXPECT_EQ(taken, share / cost) << player;
        EXPECT_EQ(refusal, bound_reached(WorldMutationBound::Player)) << player;
    }
    // Four players' shares fill the address: a fifth key there gets only
    // what rounding left over, while another address goes on.
    const auto [taken, refusal] = fill(9);
    EXPECT_EQ(taken, 4 * (share % cost) / cost);
    EXPECT_EQ(refusal, bound_reached(WorldMutationBound::AddressBlock));
    ok(big(10));

    // Player 10 visits player 5's room and reports the creation of 5's
    // first reference again (a creation may repeat its definition, never
    // change it): the record takes the big one's place, and the charge
    // moves to 10, so 5 (and its address) may take one more big record.
    ok(enter_cell_as(session, PlayerId{10}, room(5), sync_room(5)));
    ok(report(10, K::ReferenceCreated{}, first_of_5));
    ASSERT_NE(session.world_mutations.creation_of(first_of_5), nullptr);
    EXPECT_EQ(session.world_mutations.creation_of(first_of_5)->mutation.kind, created_with_mods(big_mods));
    const SessionResult still_full = big(5);  // a changed definition moved no charge
    ASSERT_FALSE(still_full.has_value());
    EXPECT_EQ(still_full.error(), bound_reached(WorldMutationBound::Player));
    ok(report(10, created_with_mods(big_mods), first_of_5));
    ok(big(5));
    const SessionResult again = big(5);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), bound_reached(WorldMutationBound::Player));
}

// Whether one of `records` is a removal for `reason`.
bool is_removal_record(const std::vector<WorldMutationRecord>& records, ReferenceRemovalReason reason) {
    return std::ranges::any_of(records, [reason](const WorldMutationRecord& r) {
        const auto* removal = r.mutation.kind.get_if<K::ReferenceRemoved>();
        return removal != nullptr && removal->reason == reason;
    });
}

// Keys are free: one key fills its address's share of a cell, a quarter, and
// the other keys there get nothing more, while the cell still has room for
// everyone else.
TEST_F(WorldMutationShareTest, KeysOnOneAddressHoldAQuarterOfACellAndOthersStillRecordThere) {
    {
        log::Capture capture("warn");
        const auto [taken, refusal] = fill_hall(5);
        EXPECT_EQ(taken, max_world_mutations_per_cell / 4);
        EXPECT_EQ(refusal, bound_reached(WorldMutationBound::CellPlayer));
        for (std::uint64_t player = 6; player <= 9; ++player) {
            const auto [other_taken, other_refusal] = fill_hall(player);
            EXPECT_EQ(other_taken, 0u) << player;
            EXPECT_EQ(other_refusal, bound_reached(WorldMutationBound::CellAddressBlock)) << player;
        }
        EXPECT_THAT(capture.lines(), ElementsAre(::testing::StartsWith(
                                         "WARN vyr_server: world mutation rejected: the world-mutation records are "
                                         "at a bound player_id=5 bound=cell player")));
    }
    EXPECT_EQ(session.world_mutations.cell_size_of(sync_hall, address_block("203.0.113.7")),
              max_world_mutations_per_cell_per_address_block);
    ok(report(9, K::OpenStateChanged{true}, placed(0x40000, sync_room(9))));  // its own room is another cell
    ok(in_hall(10));                                                          // another address
    EXPECT_EQ(in_hall_of(10), 1u);

    // The bytes of a share: records of about 51 KB fill it after 10.
    protocol::Bytes encoded;
    protocol::write_world_mutation_record(
        encoded,
        WorldMutationRecord{1, WorldMutation{sync_hall, placed(0x40001, sync_hall), created_with_mods(big_mods)}});
    std::uint32_t big_taken = 0;
    for (;; ++big_taken) {
        const SessionResult result =
            report(10, created_with_mods(big_mods), placed(0x40001 + big_taken, sync_room(10)));
        if (result) continue;
        EXPECT_EQ(result.error(), bound_reached(WorldMutationBound::CellPlayer));
        break;
    }
    EXPECT_EQ(big_taken, max_world_mutation_bytes_per_cell_per_player / encoded.size());
}

// One builder places 8,000 objects in a settlement, each with its workshop
// membership, its forms from a plug-in of 30-byte name: 16,000 records of
// 2,552,000 bytes. Another key on its address then gets only what is left
// of the address's quarter of the cell; another address goes on.
TEST_F(WorldMutationShareTest, OneBuilderPlacesEightThousandObjectsInACell) {
    const std::string plugin(30, 'p');
    protocol::CreateWorldReferenceRequest build;
    build.base = SyncFormId{plugin, 0x55};
    build.cell = sync_hall;
    build.count = 1;
    build.workshop = protocol::WorkshopMembership{SyncFormId{plugin, 0x77}, SyncFormId{plugin, 0x78}};
    const auto place = [&](std::uint64_t builder) {
        ++build.operation_id;
        return create_world_reference(session, PlayerId{builder}, build);
    };
    for (int i = 0; i < 8'000; ++i) {
        const auto placed_one = place(5);
        ASSERT_TRUE(placed_one.has_value()) << i << ": " << fmt::format("{:?}", placed_one.error());
    }
    EXPECT_EQ(in_hall_of(5), 16'000u);

    std::size_t more = 0;
    for (;; ++more) {
        const auto placed_one = place(6);
        if (placed_one) continue;
        EXPECT_EQ(placed_one.error(), bound_reached(WorldMutationBound::CellAddressBlock));
        break;
    }
    EXPECT_EQ(more, (max_world_mutations_per_cell_per_address_block - 16'000) / 2);
    EXPECT_TRUE(place(10).has_value());
}

TEST_F(WorldMutationShareTest, ARecordThatTakesAnothersPlaceMovesItsShareOfTheCell) {
    const ReferenceIdentity first_door = placed(0x30000, sync_hall);
    EXPECT_EQ(fill_hall(5).second, bound_reached(WorldMutationBound::CellPlayer));
    // Player 10 closes 5's first door: the cell's share of that record moves
    // from 5 and its address to 10 and its address.
    ok(report(10, K::OpenStateChanged{false}, first_door));
    EXPECT_EQ(in_hall_of(5), max_world_mutations_per_cell_per_player - 1);
    EXPECT_EQ(in_hall_of(10), 1u);
    EXPECT_EQ(session.world_mutations.cell_size_of(sync_hall, address_block("203.0.113.7")),
              max_world_mutations_per_cell_per_player - 1);
    EXPECT_EQ(session.world_mutations.cell_size_of(sync_hall, address_block("198.51.100.1")), 1u);
    ok(in_hall(5));
    EXPECT_EQ(in_hall(5).error(), bound_reached(WorldMutationBound::CellPlayer));
    // 5 opening a door of its own again takes its own record's place: no growth.
    ok(report(5, K::OpenStateChanged{false}, placed(0x30001, sync_hall)));
}

// A pick-up that has respawned counts as absent everywhere, so the store
// lets it go: it no longer counts against any bound, and saves lack it.
TEST_F(WorldMutationShareTest, ARespawnedRecordStopsCountingAndIsGoneFromTheSave) {
    session.settings.respawn_interval_secs = 60;
    const K pick_up = removed(ReferenceRemovalReason::PickedUp);
    const ReferenceIdentity first_loot = placed(0x30100, sync_hall);
    ok(in_hall(10, removed(ReferenceRemovalReason::Disabled)));  // never respawns
    hall_forged_ = 0x100;
    EXPECT_EQ(fill_hall(5, pick_up), std::pair(std::uint64_t{max_world_mutations_per_cell_per_player},
                                               bound_reached(WorldMutationBound::CellPlayer)));
    advance(59);
    EXPECT_EQ(in_hall(5, pick_up).error(), bound_reached(WorldMutationBound::CellPlayer));
    EXPECT_EQ(drop_respawned_world_mutations(session), 0u);
    advance(1);
    // The sweep before the bound check made room.
    ok(in_hall(5, pick_up));
    EXPECT_EQ(in_hall_of(5), max_world_mutations_per_cell_per_player - respawned_drops_per_call + 1);
    // The tick's sweeps take out the rest, a batch at a time.
    EXPECT_EQ(drop_respawned_world_mutations(session), respawned_drops_per_call);
    while (drop_respawned_world_mutations(session) != 0) {
    }
    EXPECT_EQ(in_hall_of(5), 1u);  // the latest pick-up has not respawned
    EXPECT_EQ(session.world_mutations.cost_of(PlayerId{5}),
              session.world_mutations.cost_of(address_block("203.0.113.7")));
    const ServerSaveGame save = save_game(session);
    ASSERT_EQ(save.world_mutations.size(), 2u);
    EXPECT_TRUE(is_removal_record(save.world_mutations, ReferenceRemovalReason::Disabled));
    EXPECT_TRUE(is_removal_record(save.world_mutations, ReferenceRemovalReason::PickedUp));
    EXPECT_EQ(world_mutations_for_cell(session, sync_hall).size(), 2u);
    // Taken out is the same as respawned: another player may take it now.
    EXPECT_EQ(session.world_mutations.latest_for_reference(first_loot, protocol::WorldMutationAxis::Existence),
              nullptr);
    ok(report(7, pick_up, first_loot));
    EXPECT_EQ(
        session.world_mutations.latest_for_reference(first_loot, protocol::WorldMutationAxis::Existence)->reporter,
        PlayerId{7});
}

// An interval of 0 means nothing respawns: pick-ups count for good.
TEST_F(WorldMutationShareTest, WithoutARespawnIntervalPickUpsKeepCounting) {
    const K pick_up = removed(ReferenceRemovalReason::PickedUp);
    EXPECT_EQ(fill_hall(5, pick_up).second, bound_reached(WorldMutationBound::CellPlayer));
    advance(1'000'000'000);
    EXPECT_EQ(drop_respawned_world_mutations(session), 0u);
    EXPECT_EQ(in_hall(5, pick_up).error(), bound_reached(WorldMutationBound::CellPlayer));
    EXPECT_EQ(in_hall_of(5), max_world_mutations_per_cell_per_player);
    EXPECT_EQ(save_game(session).world_mutations.size(), max_world_mutations_per_cell_per_player);
}

}  // namespace
}  // namespace vyr::server::testing
