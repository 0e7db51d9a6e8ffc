/*
 * Runs the session's cell operations (entering, leaving, loading and unloading a cell for
 * simulation) and checks both the messages they return and the state they leave behind. The order
 * of calls matters: who is already in a cell decides who is told, which numbers its events carry
 * and who takes over when someone goes. Standing in a cell and simulating it are followed as
 * separate facts, seen through membership, observation and authority.
 */
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::AuthorityReason;

// Players 1 and 2 are connected but stand in no cell when a test starts. Player 9 is not admitted,
// so tests use it as the stranger.
class CellMembershipTest : public SessionTest {
protected:
    void SetUp() override {
        admit(1);
        admit(2);
    }
};

TEST_F(CellMembershipTest, TransitionUnloadsUnlessTheCellIsANeighbour) {
    struct Case {
        CellId from, to;
        bool keeps_previous;
    };
    // The first move goes one step on both axes, so a diagonal counts as a neighbour; the second
    // goes two columns, 4 to 6, and does not. The last has touching coordinates, (0, 0) and (0,
    // 1), but lies in another worldspace, so coordinates alone are not enough.
    const Case cases[] = {
        {exterior(4, 4), exterior(5, 5), true},
        {exterior(4, 5), exterior(6, 5), false},
        {exterior(0, 0), interior(0x10), false},
        {interior(0x10), interior(0x11), false},
        {exterior(0, 0), CellId::exterior(FormId{0x99}, 0, 1), false},
    };
    for (const Case& c : cases) {
        // A session for each case, so no cell kept by an earlier one can count as observed here.
        // Its clock reads the fixture's shared time.
        Session s{[clock = now] { return *clock; }};
        admit_player(s, PlayerId{1});
        ASSERT_TRUE(
            enter_cell(s, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = c.from, .sync_cell_id = std::nullopt}));
        const Messages m =
            *enter_cell(s, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = c.to, .sync_cell_id = std::nullopt});
        EXPECT_EQ(s.cells.observes(PlayerId{1}, c.from), c.keeps_previous);
        EXPECT_EQ(s.cells.authority_of(c.from) != nullptr, c.keeps_previous);
        // The player is alone, so an unloaded cell has nobody to take it over and its authority is
        // released; a kept neighbour must send no release.
        EXPECT_EQ(messages_of<Ev::CellAuthorityReleased>(m).size(), c.keeps_previous ? 0u : 1u);
        EXPECT_EQ(s.players.find(PlayerId{1})->cell, c.to);
    }
}

TEST_F(CellMembershipTest, TransitionTellsTheOldCellBeforeTheNewOne) {
    const CellId a = interior(0x10);
    const CellId b = interior(0x20);
    // Player 2 stays behind, so the departure has a second recipient and the old cell outlives it.
    ok(enter_cell_as(session, PlayerId{2}, a));
    ok(enter_cell_as(session, PlayerId{1}, a));
    const Messages m = ok(enter_cell_as(session, PlayerId{1}, b, sync_interior(0x20)));
    const std::string trace = describe(m);
    EXPECT_LT(trace.find("PlayerLeftCell"), trace.find("PlayerEnteredCell")) << trace;
    const auto left = messages_of<Ev::PlayerLeftCell>(m);
    const auto entered = messages_of<Ev::PlayerEnteredCell>(m);
    EXPECT_EQ(targets(left), ids({1, 2}));
    EXPECT_EQ(targets(entered), ids({1}));
    EXPECT_EQ(left.front()->event()->domain, protocol::EventDomain::of_cell(a));
    EXPECT_EQ(entered.front()->event()->domain, protocol::EventDomain::of_cell(b));
    EXPECT_EQ(left.front()->event()->sequence, 4u);  // 2 entered, 2 simulates, 1 entered, 1 left
    // Each cell's domain counts by itself: b starts at 1 though a has reached 4.
    EXPECT_EQ(entered.front()->event()->sequence, 1u);
    EXPECT_EQ(session.cells.members(a), PlayerSet{PlayerId{2}});
}

TEST_F(CellMembershipTest, RepeatedEntryOnlyLearnsTheNewPortableId) {
    const CellId c = interior(0x10);
    ok(enter_cell_as(session, PlayerId{1}, c, sync_interior(0x10)));
    const std::uint64_t before = session.event_log.next_global_sequence();
    EXPECT_TRUE(ok(enter_cell_as(session, PlayerId{1}, c, sync_interior(0x11))).empty());
    ASSERT_NE(session.cells.cell_of(sync_interior(0x11)), nullptr);
    EXPECT_EQ(*session.cells.cell_of(sync_interior(0x11)), c);
    EXPECT_EQ(session.event_log.next_global_sequence(), before);
}

TEST_F(CellMembershipTest, LastMemberLeavingRemovesTheCell) {
    const CellId c = interior(0x10);
    const Messages entered = ok(enter_cell_as(session, PlayerId{1}, c));
    EXPECT_EQ(targets(messages_of<Ev::PlayerEnteredCell>(entered)), ids({1}));
    const Messages left = ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));
    EXPECT_EQ(targets(messages_of<Ev::PlayerLeftCell>(left)), ids({1}));
    EXPECT_TRUE(session.cells.members(c).empty());
    EXPECT_FALSE(session.cells.occupied(c));
    EXPECT_FALSE(session.cells.observes(PlayerId{1}, c));
    EXPECT_FALSE(session.players.find(PlayerId{1})->cell.has_value());
}

TEST_F(CellMembershipTest, LeaveWithoutACellStillClearsInterestAndLoads) {
    ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0)));
    ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0)));
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = exterior(1, 0), .sync_cell_id = std::nullopt}));
    // Out of the cell, still seeing 2 and still simulating both cells.
    ok(leave_current_cell(session, PlayerId{1}, false));
    ASSERT_TRUE(session.interest.linked(PlayerId{1}, PlayerId{2}));
    const Messages m = ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));
    EXPECT_EQ(describe(m).find("PlayerLeftCell"), std::string::npos);
    // The earlier leave kept the link between 1 and 2 and both loads. This one has to end them
    // without a cell to leave, and ending the one link gives two messages.
    EXPECT_EQ(messages_of<Ev::PlayerLeftInterest>(m).size(), 2u);
    EXPECT_EQ(session.cells.loads_of(PlayerId{1}), nullptr);
    EXPECT_EQ(session.cells.authority_of(exterior(1, 0)), nullptr);
}

TEST_F(CellMembershipTest, SimulatingWithoutStandingCountsAsObserving) {
    const CellId c = interior(0x10);
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = c, .sync_cell_id = std::nullopt}));
    EXPECT_TRUE(session.cells.observes(PlayerId{1}, c));
    // Being admitted is not enough, and an unknown player gives plain false rather than an error.
    EXPECT_FALSE(session.cells.observes(PlayerId{2}, c));
    EXPECT_FALSE(session.cells.observes(PlayerId{9}, c));
}

TEST_F(CellMembershipTest, PlayersWhoAreNotConnectedAreRefused) {
    const SessionError expected{session_errors::PlayerNotConnected{PlayerId{9}}};
    EXPECT_EQ(enter_cell_as(session, PlayerId{9}, interior(1), sync_interior(1)).error(), expected);
    EXPECT_EQ(leave_cell(session, PlayerId{9}, {.player_id = PlayerId{9}}).error(), expected);
    EXPECT_EQ(load_simulation_cell(session, PlayerId{9},
                                   {.player_id = PlayerId{9}, .cell_id = interior(2), .sync_cell_id = sync_interior(2)})
                  .error(),
              expected);
    EXPECT_EQ(unload_simulation_cell(session, PlayerId{9}, {.player_id = PlayerId{9}, .cell_id = interior(1)}).error(),
              expected);
    // Nothing is learnt from a refused report.
    EXPECT_EQ(session.cells.cell_of(sync_interior(1)), nullptr);
    EXPECT_EQ(session.cells.cell_of(sync_interior(2)), nullptr);
}

TEST_F(CellMembershipTest, EnteringACellOfANewWorldspaceLeasesItsWeather) {
    const Messages m = ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0), sync_exterior(0, 0)));
    const auto assigned = messages_of<Ev::EnvironmentSimulatorAssigned>(m);
    // Committed to the observers, the player among them: told once.
    ASSERT_EQ(targets(assigned), ids({1}));
    // The lease is looked up by plugin and form id, the portable name of the worldspace, and not
    // by the cell that was entered.
    const protocol::EnvironmentScope scope =
        protocol::EnvironmentScope::of_worldspace(SyncFormId{"Base.esm", worldspace.value});
    ASSERT_TRUE(session.environment.lease_for(scope).has_value());
    EXPECT_EQ(session.environment.lease_for(scope)->simulator, PlayerId{1});

    // Leaving the worldspace with another player still in it passes the lease on.
    ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0), sync_exterior(0, 0)));
    // Player 2 must be in before player 1 goes, or the lease would have nobody to pass to.
    ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));
    EXPECT_EQ(session.environment.lease_for(scope)->simulator, PlayerId{2});
}

}  // namespace
}  // namespace vyr::server::testing
