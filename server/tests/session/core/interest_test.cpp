/*
 * Runs the interest rules through a whole session: entering or leaving cells and refreshing after
 * a snapshot change which players are linked, and both sides are told of a change. The tests check
 * the emitted messages, often including their order, and the links held in session.interest.
 * Player 1 is placed first and others arrive around it, since an arrival triggers both the
 * announcements and the catch-up on state reported earlier.
 */
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

class InterestTest : public SessionTest {
protected:
    // Two players in the same worldspace, each in a cell.
    void SetUp() override {
        admit(1);
        admit(2);
        // Player 2 stays without a cell, so each test chooses its entry and sees the events that
        // entry causes.
        ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0)));
    }
    bool peers(std::uint64_t a, std::uint64_t b) { return session.interest.linked(PlayerId{a}, PlayerId{b}); }
    // 250 metres at 70 units each, 17,500; the edge checks at r and r + 1 hold only while the
    // session uses this radius.
    const float r = 250.0f * 70.0f;
};

TEST_F(InterestTest, EnteringByGridThenLeavingByDistance) {
    // Without snapshots the grid decides: 3 cells apart is in.
    const Messages entered = ok(enter_cell(
        session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = exterior(3, -3), .sync_cell_id = std::nullopt}));
    const auto interest = messages_of<Ev::PlayerEnteredInterest>(entered);
    // The player who moved is told first, then the peer, and each message names the other one.
    ASSERT_EQ(targets(interest), ids({2, 1}));
    EXPECT_EQ(event_as<Ev::PlayerEnteredInterest>(*interest[0])->player_id, PlayerId{1});
    EXPECT_EQ(event_as<Ev::PlayerEnteredInterest>(*interest[1])->player_id, PlayerId{2});
    EXPECT_TRUE(peers(1, 2) && peers(2, 1));

    // With snapshots the distance decides, whatever the grid says.
    set_snapshot(session, PlayerId{1}, exterior(0, 0), Vec3{0, 0, 0});
    // The cells are still three apart, within grid reach, so only the distance can end the link
    // below.
    set_snapshot(session, PlayerId{2}, exterior(3, -3), Vec3{r, 0, 0});
    EXPECT_TRUE(refresh_interest(session, PlayerId{2}).empty()) << "exactly at the radius stays in";
    set_snapshot(session, PlayerId{2}, exterior(3, -3), Vec3{r + 1, 0, 0});
    const Messages left = refresh_interest(session, PlayerId{2});
    EXPECT_EQ(describe(left), "2:PlayerLeftInterest 1:PlayerLeftInterest");
    EXPECT_EQ(event_as<Ev::PlayerLeftInterest>(left[0])->player_id, PlayerId{1});
    EXPECT_EQ(event_as<Ev::PlayerLeftInterest>(left[1])->player_id, PlayerId{2});
    EXPECT_FALSE(peers(1, 2) || peers(2, 1));
}

TEST_F(InterestTest, GridReachIsThreeCells) {
    struct Case {
        std::int16_t x, y;
        bool in;
    };
    // All cases share one session, so links carry over: the second move keeps the link made by the
    // first, the third drops it and the fourth leaves it down.
    for (const Case c : {Case{3, 3, true}, Case{-3, 3, true}, Case{4, 0, false}, Case{0, -4, false}}) {
        ok(enter_cell_as(session, PlayerId{2}, exterior(c.x, c.y)));
        EXPECT_EQ(peers(1, 2), c.in) << c.x << "," << c.y;
        EXPECT_EQ(peers(2, 1), c.in) << c.x << "," << c.y;
    }
}

TEST_F(InterestTest, NewPeerIsBroughtUpToDateInOrder) {
    set_snapshot(session, PlayerId{1}, exterior(0, 0), Vec3{1, 2, 3});
    ok(report_equipment(session, PlayerId{1}, {.equipment = protocol::EquipmentSet{}}));
    ok(report_appearance(session, PlayerId{1}, {.appearance = protocol::AppearanceSet{}}));
    ok(report_vitals(session, PlayerId{1}, {.vitals = protocol::PlayerVitals{}}));
    ok(report_attention(session, PlayerId{1}, {.attention = protocol::PlayerAttention::Menu}));
    ok(report_follower(session, PlayerId{1}, {.follower = protocol::ReferenceIdentity{}}));
    ok(report_player_light(session, PlayerId{1}, {.light = protocol::PlayerLightState{}}));
    const protocol::ReferenceIdentity held =
        protocol::ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0x77}, sync_exterior(0, 0));
    session.world_objects.hold(held, PlayerId{1});
    protocol::HeldObjectTransform transform;
    transform.holder = PlayerId{1};
    transform.reference = held;
    transform.position = Vec3{5, 6, 7};
    session.world_objects.record_held_transform(transform);
    session.furniture.occupy(protocol::FurnitureClaim{held, 2}, PlayerId{1});
    ok(report_attention(session, PlayerId{2}, {.attention = protocol::PlayerAttention::Playing}));  // never pushed

    const std::uint64_t first_sequence = session.event_log.next_global_sequence();
    const Messages m = ok(enter_cell(
        session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = exterior(1, 0), .sync_cell_id = std::nullopt}));
    std::vector<const OutboundMessage*> interest_part;
    for (const OutboundMessage& msg : m) {
        // Cell events are numbered by their own cell's counter and would break the run of global
        // numbers checked below; datagrams carry no event and are kept for their place in the
        // order.
        if (msg.event() == nullptr || msg.event()->domain.is_global()) interest_part.push_back(&msg);
    }
    Messages trace;
    for (const auto* msg : interest_part) trace.push_back(*msg);
    EXPECT_EQ(describe(trace),
              "2:PlayerEnteredInterest 2:datagram 2:RemoteEquipment 2:RemoteAppearance 2:PlayerVitalsUpdated "
              "2:PlayerAttentionUpdated 2:PlayerFollowerUpdated 2:PlayerLightUpdated 2:RemoteHeldObjectGrabbed "
              "2:datagram 2:RemoteFurnitureOccupied 1:PlayerEnteredInterest");
    // Numbers rise through the list in output order.
    std::uint64_t expected = first_sequence;
    // Of the twelve messages two are datagrams without a number; the other ten must take
    // consecutive global numbers, with no gap.
    for (const OutboundMessage& msg : trace) {
        if (msg.event() == nullptr) continue;
        EXPECT_EQ(msg.event()->sequence, expected++);
    }
    const auto* grab = event_as<Ev::RemoteHeldObjectGrabbed>(trace[8]);
    ASSERT_NE(grab, nullptr);
    // The position recorded after the hold, so a newcomer sees the object where it was last
    // carried.
    EXPECT_EQ(grab->grab.position, (Vec3{5, 6, 7}));
}

TEST_F(InterestTest, NametagRuleGatesVitalsForNonPartyPeers) {
    ok(report_vitals(session, PlayerId{1}, {.vitals = protocol::PlayerVitals{}}));
    set_presentation(session, protocol::VisibilityScope::Party, protocol::VisibilityScope::Everyone);
    Messages m = ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0)));
    EXPECT_TRUE(messages_of<Ev::PlayerVitalsUpdated>(m).empty());

    // Leaving ends the link, so the second entry counts as a new meeting and sends player 1's
    // state again, this time to a party member.
    ok(leave_cell(session, PlayerId{2}, {.player_id = PlayerId{2}}));
    form_party(session, {1, 2});
    m = ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0)));
    EXPECT_EQ(targets(messages_of<Ev::PlayerVitalsUpdated>(m)), ids({2}));
}

TEST_F(InterestTest, ClearingTellsPeersAndOptionallyThePlayer) {
    admit(3);
    ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0)));
    // All three are now linked pairwise, so player 2 still has player 3 after player 1 is cleared.
    ok(enter_cell_as(session, PlayerId{3}, exterior(0, 1)));
    // With true, each peer's notice is followed by one to the cleared player; with false only the
    // peers hear of it. A player with no links yields no messages.
    EXPECT_EQ(describe(clear_interest_impl(session, PlayerId{1}, true)),
              "2:PlayerLeftInterest 1:PlayerLeftInterest 3:PlayerLeftInterest 1:PlayerLeftInterest");
    EXPECT_FALSE(session.interest.holds_player(PlayerId{1}));
    EXPECT_FALSE(peers(2, 1) || peers(3, 1));
    EXPECT_EQ(describe(clear_interest_impl(session, PlayerId{2}, false)), "3:PlayerLeftInterest");
    EXPECT_TRUE(clear_interest_impl(session, PlayerId{7}, true).empty());
}

TEST_F(InterestTest, InteriorAndOtherWorldspacesStayApart) {
    ok(enter_cell_as(session, PlayerId{2}, interior(0x3C)));
    EXPECT_FALSE(peers(1, 2));
    // Same grid square as player 1 but another worldspace, so grid nearness alone must not link
    // them.
    ok(enter_cell(
        session, PlayerId{2},
        {.player_id = PlayerId{2}, .cell_id = CellId::exterior(FormId{0x99}, 0, 0), .sync_cell_id = std::nullopt}));
    EXPECT_FALSE(peers(1, 2));
    EXPECT_EQ(player_cell_and_position(session, PlayerId{42}),
              (std::pair<std::optional<CellId>, std::optional<Vec3>>{}));
}

}  // namespace
}  // namespace vyr::server::testing
