// Furniture seats: one player per seat, one seat per player, told to the
// players near the one who sits or stands; and the few seconds after a seat
// change during which its occupant's disable of the furniture is seat state.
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
using protocol::FurnitureClaim;

class FurnitureTest : public WorldObjectsTest {
protected:
    Messages claim(std::uint64_t player, const FurnitureClaim& seat) {
        return ok(claim_furniture(session, PlayerId{player}, {.claim = seat}));
    }
    Messages stand_up(std::uint64_t player, const protocol::ReferenceIdentity& furniture = bench) {
        return ok(release_furniture(session, PlayerId{player}, {.reference = furniture}));
    }
    bool explained(std::uint64_t reporter) const {
        return disable_is_explained_by_occupancy(session, PlayerId{reporter}, bench);
    }
};

TEST_F(FurnitureTest, OnePlayerPerSeatAndTwoMarkersAreTwoSeats) {
    EXPECT_EQ(describe(claim(1, {bench, 0})), "2:RemoteFurnitureOccupied");
    EXPECT_EQ(describe(claim(2, {bench, 1})), "1:RemoteFurnitureOccupied");
    EXPECT_EQ(session.furniture.occupant_of({bench, 1}), PlayerId{2});

    log::Capture capture("debug");
    const Messages refused = claim(3, {bench, 0});
    ASSERT_EQ(describe(refused), "3:FurnitureClaimRejected");
    EXPECT_EQ(event_as<Ev::FurnitureClaimRejected>(refused[0])->occupant, PlayerId{1});
    EXPECT_EQ(event_as<Ev::FurnitureClaimRejected>(refused[0])->marker, 0u);
    EXPECT_THAT(capture.lines(),
                ElementsAre(fmt::format("INFO vyr_server: furniture claim refused player_id=3 occupant=1 "
                                        "reference={} marker=0",
                                        bench)));
    // Sitting down again where one sits changes nothing.
    EXPECT_THAT(claim(1, {bench, 0}), IsEmpty());
    EXPECT_EQ(session.furniture.seat_count(), 2u);
}

TEST_F(FurnitureTest, MovingToAnotherSeatVacatesTheFirstThenOccupiesTheSecond) {
    const protocol::ReferenceIdentity chair = placed(0xCA);
    claim(2, {bench, 0});
    const std::uint64_t first = session.event_log.next_global_sequence();
    log::Capture capture("info");
    const Messages moved = claim(2, {chair, 3});
    ASSERT_EQ(describe(moved), "1:RemoteFurnitureVacated 1:RemoteFurnitureOccupied");
    EXPECT_EQ(event_as<Ev::RemoteFurnitureVacated>(moved[0])->reference, bench);
    EXPECT_EQ(moved[0].event()->sequence, first);
    EXPECT_EQ(moved[1].event()->sequence, first + 1);
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith("INFO vyr_server: furniture vacated player_id=2"),
                                             StartsWith("INFO vyr_server: furniture occupied player_id=2")));
    EXPECT_THAT(capture.lines()[0], ::testing::EndsWith("marker=0 reason=reseated"));
    EXPECT_EQ(session.furniture.occupant_of({bench, 0}), std::nullopt);
}

TEST_F(FurnitureTest, OnlyTheOccupantStandsUpFromItsOwnFurniture) {
    claim(2, {bench, 0});
    log::Capture capture("debug");
    EXPECT_THAT(stand_up(2, placed(0xCA)), IsEmpty());
    EXPECT_THAT(stand_up(1), IsEmpty());
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("DEBUG vyr_server: furniture release ignored: not the occupant player_id=2"),
                            StartsWith("DEBUG vyr_server: furniture release ignored: not the occupant player_id=1")));
    EXPECT_EQ(describe(stand_up(2)), "1:RemoteFurnitureVacated");
    EXPECT_EQ(session.furniture.seat_of(PlayerId{2}), nullptr);
}

TEST_F(FurnitureTest, ADisconnectVacatesTheSeatForTheNeighbours) {
    claim(2, {bench, 0});
    log::Capture capture("info");
    const Messages left = ok(disconnect_player(session, PlayerId{2}));
    EXPECT_EQ(targets(messages_of<Ev::RemoteFurnitureVacated>(left)), ids({1}));
    EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::EndsWith("reason=disconnected")));
    EXPECT_EQ(session.furniture.seat_count(), 0u);
    EXPECT_TRUE(explained(2));  // the change is still recent
}

TEST_F(FurnitureTest, APlayerWithoutNeighboursSitsAndStandsSilently) {
    ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));
    EXPECT_THAT(claim(2, {bench, 0}), IsEmpty());
    EXPECT_EQ(session.furniture.occupant_of({bench, 0}), PlayerId{2});
    EXPECT_THAT(stand_up(2), IsEmpty());
    EXPECT_EQ(session.furniture.seat_count(), 0u);
}

// While anyone sits on it, a disable of the furniture is seat state for
// every reporter; after its occupant stood up, for that player alone and for
// five whole seconds.
TEST_F(FurnitureTest, ADisableIsExplainedWhileSeatedAndFiveSecondsAfterTheChange) {
    EXPECT_FALSE(explained(2));
    claim(2, {bench, 0});
    EXPECT_TRUE(explained(2));
    EXPECT_TRUE(explained(3));
    stand_up(2);
    struct Case {
        std::uint64_t after_secs;
        bool for_the_occupant;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{5, true}, Case{6, false}, Case{60, false}}) {
        *now = 2000;
        claim(2, {bench, 0});
        stand_up(2);
        advance(c.after_secs);
        EXPECT_EQ(explained(2), c.for_the_occupant) << c.after_secs << " s";
        EXPECT_FALSE(explained(1)) << c.after_secs << " s";
    }
    // A clock that went backwards counts as no time at all.
    *now = 2000;
    claim(2, {bench, 0});
    stand_up(2);
    *now = 1990;
    EXPECT_TRUE(explained(2));
}

TEST_F(FurnitureTest, OldChangesAreDroppedWhenTheNextIsNoted) {
    const protocol::ReferenceIdentity chair = placed(0xCA);
    claim(2, {bench, 0});
    stand_up(2);
    advance(5);
    claim(2, {chair, 0});  // the bench's change is exactly 5 s old and stays
    EXPECT_EQ(session.furniture.recent_change_count(), 2u);
    advance(6);
    stand_up(2, chair);  // now both earlier ones are older than 5 s
    EXPECT_EQ(session.furniture.recent_change_count(), 1u);
}

// A change noted again counts from its latest time, however long ago the
// furniture first changed.
TEST_F(FurnitureTest, AChangeNotedAgainIsKeptFromItsLatestTime) {
    const protocol::ReferenceIdentity chair = placed(0xCA);
    claim(2, {bench, 0});
    advance(4);
    stand_up(2);
    advance(3);
    claim(3, {chair, 0});  // the bench first changed 7 s ago, last 3 s ago
    EXPECT_EQ(session.furniture.recent_change_count(), 2u);
    advance(2);
    EXPECT_TRUE(explained(2));
}

// The world mutation report asks the seats: a disable by the one who just
// stood up is not recorded, one a second later than the grace is.
TEST_F(FurnitureTest, TheWorldMutationReportHonoursTheGrace) {
    const auto disable = [&] {
        return report_world_mutation(
            session, PlayerId{2},
            {.mutation = protocol::WorldMutation{sync_workshop, bench,
                                                 protocol::WorldMutationKind::ReferenceRemoved{
                                                     protocol::ReferenceRemovalReason::Disabled}},
             .authority_generation = 0});
    };
    claim(2, {bench, 0});
    stand_up(2);
    advance(5);
    EXPECT_THAT(ok(disable()), IsEmpty());
    EXPECT_EQ(session.world_mutations.size(), 0u);
    advance(1);
    EXPECT_EQ(describe(ok(disable())), "1:WorldMutationApplied 4:WorldMutationApplied");
    EXPECT_EQ(session.world_mutations.size(), 1u);
}

}  // namespace
}  // namespace vyr::server::testing
