// Downed players: tracked from accepted snapshots, revived by a player who
// sees them, and forgotten at the bleed-out deadline or the disconnect.
//
// Players 1, 2 and 3 stand in the workshop and see each other; player 4 stands
// in the cellar and sees nobody. The session clock starts at second 1000.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace E = session_errors;

const CellId workshop = interior(0x100);
const CellId cellar = interior(0x200);

class DownedTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar));
    }

    // An accepted snapshot showing the player down or up.
    void snapshot(std::uint64_t id, bool down) {
        protocol::PlayerSnapshot s;
        s.player_id = PlayerId{id};
        s.cell_id = id == 4 ? cellar : workshop;
        s.movement.sequence.value = ++sequences_[id];
        s.animation.dead = down;
        ok(update_player_snapshot(session, PlayerId{id}, s));
    }

    bool down(std::uint64_t id) const { return session.downed.is_down(PlayerId{id}); }

    std::map<std::uint64_t, std::uint32_t> sequences_;
};

TEST_F(DownedTest, BleedOutCountsFromTheFirstDownSnapshotToTheExactSecond) {
    log::Capture capture("info");
    snapshot(2, true);
    advance(10);
    snapshot(2, true);  // still down: the instant stays
    EXPECT_EQ(session.downed.elapsed_secs(PlayerId{2}, session.clock()), 10u);
    advance(19);
    expire_bleedouts(session);
    EXPECT_TRUE(down(2)) << "29 seconds";
    advance(1);
    expire_bleedouts(session);
    EXPECT_FALSE(down(2)) << "30 seconds";
    snapshot(2, true);  // down again after the expiry: a new record
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO vyr_server::downed: player went down player_id=2 bleedout_seconds=30",
                            "INFO vyr_server::downed: bleedout deadline reached: nobody revived this player "
                            "player_id=2 bleedout_seconds=30",
                            "INFO vyr_server::downed: player went down player_id=2 bleedout_seconds=30"));
    snapshot(2, false);
    EXPECT_FALSE(down(2));
}

// The sweep skips its walk while the earliest fall is within the limit; that
// bound must follow players who come up, fall later and go with the clock.
TEST_F(DownedTest, EachPlayerBleedsOutOnItsOwnDeadline) {
    snapshot(1, true);
    advance(10);
    snapshot(2, true);   // falls at +10
    snapshot(1, false);  // the earliest fall is gone
    advance(25);
    expire_bleedouts(session);
    EXPECT_TRUE(down(2)) << "25 seconds";
    snapshot(3, true);  // falls at +35
    advance(5);
    expire_bleedouts(session);
    EXPECT_FALSE(down(2)) << "30 seconds";
    EXPECT_TRUE(down(3)) << "5 seconds";
    advance(24);
    expire_bleedouts(session);
    EXPECT_TRUE(down(3)) << "29 seconds";
    advance(1);
    expire_bleedouts(session);
    EXPECT_FALSE(down(3)) << "30 seconds";
}

TEST_F(DownedTest, ZeroBleedoutNeverExpires) {
    protocol::GameplayRules rules = session.settings.gameplay_rules;
    rules.bleedout_seconds = 0;
    set_gameplay_rules(session, rules);
    snapshot(2, true);
    advance(1'000'000);
    expire_bleedouts(session);
    EXPECT_TRUE(down(2));
}

TEST_F(DownedTest, ReviveRefusalsInOrder) {
    snapshot(2, true);
    snapshot(4, true);
    struct Case {
        std::uint64_t reviver;
        std::uint64_t victim;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {2, 2, "reviver and victim are the same player"},  // even though down
        {1, 4, "victim is not in reviver interest"},       // before looking whether 4 is down
        {1, 3, "victim is not down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        log::Capture capture("info");
        EXPECT_THAT(ok(revive_player(session, PlayerId{c.reviver}, {.victim = PlayerId{c.victim}})), IsEmpty());
        EXPECT_THAT(capture.lines(), ElementsAre(fmt::format("WARN vyr_server::downed: revive report rejected "
                                                             "reviver={} victim={} reason={}",
                                                             c.reviver, c.victim, c.reason)));
    }
    snapshot(3, true);
    log::Capture capture("info");
    EXPECT_THAT(ok(revive_player(session, PlayerId{3}, {.victim = PlayerId{2}})), IsEmpty());
    EXPECT_THAT(capture.lines(), ElementsAre(::testing::EndsWith("reason=reviver is down themselves")));
    EXPECT_TRUE(down(2));

    EXPECT_EQ(revive_player(session, PlayerId{9}, {.victim = PlayerId{2}}).error(),
              SessionError{E::PlayerNotConnected{PlayerId{9}}});
    EXPECT_EQ(revive_player(session, PlayerId{1}, {.victim = PlayerId{9}}).error(),
              SessionError{E::PlayerNotConnected{PlayerId{9}}});
}

TEST_F(DownedTest, AcceptedReviveTellsTheVictimAlone) {
    snapshot(2, true);
    advance(7);
    log::Capture capture("info");
    const Messages m = ok(revive_player(session, PlayerId{1}, {.victim = PlayerId{2}}));
    ASSERT_EQ(describe(m), "2:LocalPlayerRevived");
    EXPECT_EQ(*event_as<Ev::LocalPlayerRevived>(m[0]), (Ev::LocalPlayerRevived{PlayerId{1}}));
    EXPECT_TRUE(m[0].event()->domain.is_global());
    EXPECT_FALSE(down(2));
    EXPECT_THAT(capture.lines(), ElementsAre("INFO vyr_server::downed: revive reported and relayed to victim "
                                             "reviver=1 victim=2 downed_for_secs=7"));
    EXPECT_THAT(ok(revive_player(session, PlayerId{3}, {.victim = PlayerId{2}})), IsEmpty()) << "not down any more";
}

TEST_F(DownedTest, DisconnectDropsTheRecord) {
    snapshot(2, true);
    log::Capture capture("info");
    ok(disconnect_player(session, PlayerId{2}));
    ok(disconnect_player(session, PlayerId{3}));
    EXPECT_FALSE(down(2));
    EXPECT_TRUE(session.downed.empty());
    // A player who was not down leaves no line.
    std::vector<std::string> dropped;
    for (const std::string& line : capture.lines()) {
        if (line.find("downed record dropped") != std::string::npos) dropped.push_back(line);
    }
    EXPECT_THAT(dropped, ElementsAre("INFO vyr_server::downed: downed record dropped with the connection player_id=2"));
}

}  // namespace
}  // namespace vyr::server::testing
