/*
 * Checks how often a map position slot is granted, who is sent a position, and when vitals go
 * beyond their base audience. Two tests drive a bare PresentationState with clock values handed
 * in, so nothing waits. The others run a session of three players and change the marker rule and
 * the party between calls; the event log's next sequence shows which calls drew a number.
 */
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::VisibilityScope;

TEST(PresentationState, MapPositionSlotsEveryTwoSeconds) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> at;
        std::vector<bool> granted;
    };
    // A grant at 100 opens the next slot at 102, a gap of exactly two being enough. Only grants
    // count: after 100 and 90, the request at 101 is still measured from 100 and refused.
    const Case cases[] = {
        {"100, 101, 102", {100, 101, 102}, {true, false, true}},
        {"a refused request does not move the slot", {100, 101, 105}, {true, false, true}},
        {"a clock going back waits for two seconds past the grant", {100, 90, 101, 102}, {true, false, false, true}},
    };
    for (const Case& c : cases) {
        // The state remembers the last grant, so each case needs a fresh one: the first case's
        // grant at 102 would refuse the second's 100.
        PresentationState state;
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            EXPECT_EQ(state.take_map_position_slot(PlayerId{1}, c.at[i]), c.granted[i]) << c.name << " #" << i;
        }
    }
}

TEST(PresentationState, VitalsAudienceWidensOnlyForEveryone) {
    PresentationState state;
    const PlayerSet base{PlayerId{2}};
    const PlayerSet wider{PlayerId{2}, PlayerId{3}};
    EXPECT_EQ(state.vitals_audience(base, wider), (PlayerSet{PlayerId{2}, PlayerId{3}}));
    for (const VisibilityScope scope : {VisibilityScope::Party, VisibilityScope::Off}) {
        state.set_rules(protocol::PresentationRules{scope, VisibilityScope::Everyone});
        EXPECT_EQ(state.vitals_audience(base, wider), base);
    }
}

class MapPositionTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id : {1, 2, 3}) admit(id);
        // Player 2 gets no snapshot, so it can receive positions but has none to send.
        set_snapshot(session, PlayerId{1}, exterior(0, 0), Vec3{1, 2, 3});
        set_snapshot(session, PlayerId{3}, exterior(0, 0), Vec3{4, 5, 6});
    }
    void party_of_1_and_2() { form_party(session, {1, 2}); }
    void map_markers(VisibilityScope scope) { set_presentation(session, VisibilityScope::Everyone, scope); }
};

TEST_F(MapPositionTest, AudienceFollowsTheMapMarkerRule) {
    const Messages everyone = map_position_events_for_subject(session, PlayerId{1});
    EXPECT_EQ(targets(messages_of<Ev::PlayerMapPosition>(everyone)), ids({2, 3}));
    EXPECT_EQ(everyone[0].message, everyone[1].message) << "one shared payload, one number";
    EXPECT_EQ(event_as<Ev::PlayerMapPosition>(everyone[0])->position, (Vec3{1, 2, 3}));

    const std::uint64_t before = session.event_log.next_global_sequence();
    map_markers(VisibilityScope::Party);
    EXPECT_TRUE(map_position_events_for_subject(session, PlayerId{1}).empty());
    party_of_1_and_2();
    EXPECT_EQ(targets(messages_of<Ev::PlayerMapPosition>(map_position_events_for_subject(session, PlayerId{1}))),
              ids({2}));
    map_markers(VisibilityScope::Off);
    EXPECT_TRUE(map_position_events_for_subject(session, PlayerId{1}).empty());
    // Of the three calls since, only the one that reached player 2 drew a number.
    EXPECT_EQ(session.event_log.next_global_sequence(), before + 1);
    EXPECT_TRUE(map_position_events_for_subject(session, PlayerId{2}).empty()) << "no snapshot yet";
}

TEST_F(MapPositionTest, JoinerLearnsEveryVisiblePosition) {
    const Messages m = map_positions_known_to(session, PlayerId{2});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(targets(messages_of<Ev::PlayerMapPosition>(m)), ids({2, 2}));
    // Two subjects make two events, each with its own number, though the recipient is the same.
    EXPECT_NE(m[0].event()->sequence, m[1].event()->sequence);

    map_markers(VisibilityScope::Party);
    party_of_1_and_2();
    const Messages party = map_positions_known_to(session, PlayerId{2});
    ASSERT_EQ(party.size(), 1u);
    EXPECT_EQ(event_as<Ev::PlayerMapPosition>(party[0])->player_id, PlayerId{1});
}

}  // namespace
}  // namespace vyr::server::testing
