/*
 * Checks what a session does with player snapshots and with the smaller per-player reports: which
 * it refuses, what it stores, and which players it tells. Two fixtures set up three players each,
 * one around a shared cell and one around separate interest and party relations, so the targets of
 * the returned messages show which audience was used. Tests drive the session through free
 * functions and then inspect both the messages and the session's own stores. Time moves only when
 * a test advances the fixture's clock. Where numbering matters, the next global sequence is read
 * before the call, since the call itself may draw numbers.
 */
#include <gmock/gmock.h>

#include "log/log.hpp"
#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
namespace errors = session_errors;

// Players 1, 2 and 3 are all connected and in the same cell, so a snapshot from one has the other
// two as interest peers.
class SnapshotTest : public SessionTest {
protected:
    const CellId cell = exterior(3, 4);
    void SetUp() override {
        for (std::uint64_t id : {1, 2, 3}) {
            admit(id);
            ok(enter_cell_as(session, PlayerId{id}, cell));
        }
    }
    // The reporter is passed apart from the player id inside the snapshot, so a test can make the
    // two disagree.
    SessionResult send(std::uint64_t reporter, protocol::PlayerSnapshot s) {
        return update_player_snapshot(session, PlayerId{reporter}, s);
    }
};

// All cases run against one session, which works only because a refused snapshot leaves the stored
// one alone. The accepted snapshot with sequence 10 is the baseline that the later stale cases are
// measured against.
TEST_F(SnapshotTest, RefusalsInCheckOrder) {
    ok(send(1, snapshot_of(PlayerId{1}, cell, {}, 10)));
    admit(9);  // connected, not in a cell
    struct Case {
        std::uint64_t reporter;
        protocol::PlayerSnapshot snapshot;
        SessionError error;
        const char* log;
    };
    // Movement repeats sequence 10 while animation jumps to 99: a newer animation does not save a
    // snapshot whose movement is not newer.
    auto animated = snapshot_of(PlayerId{1}, cell, {}, 10);
    animated.animation.sequence.value = 99;
    // Each row passes the checks of the rows before it as far as it can. The mismatch rows use
    // sequence 11, newer than 10, so staleness cannot be what refuses them. A null log means the
    // lines are not compared, not that nothing is logged.
    const Case cases[] = {
        {42, snapshot_of(PlayerId{42}, cell, {}, 1), errors::PlayerNotConnected{PlayerId{42}}, nullptr},
        {1, snapshot_of(PlayerId{2}, cell, {}, 11), errors::SnapshotPlayerMismatch{PlayerId{1}, PlayerId{2}},
         "WARN vyr_server: snapshot rejected: player id mismatch player_id=1 actual_player_id=2"},
        {9, snapshot_of(PlayerId{9}, cell, {}, 1), errors::PlayerNotInCell{PlayerId{9}},
         "WARN vyr_server: snapshot rejected: player is not in a cell player_id=9"},
        {1, snapshot_of(PlayerId{1}, exterior(3, 5), {}, 11),
         errors::SnapshotCellMismatch{PlayerId{1}, cell, exterior(3, 5)}, nullptr},
        {1, animated, errors::StaleSnapshot{PlayerId{1}},
         "WARN vyr_server: snapshot rejected: stale sequence player_id=1 movement_sequence=10 "
         "latest_movement_sequence=10 animation_sequence=99 latest_animation_sequence=0"},
        {1, snapshot_of(PlayerId{1}, cell, {}, 3), errors::StaleSnapshot{PlayerId{1}}, nullptr},
    };
    for (const Case& c : cases) {
        // A new capture for each case, because ElementsAre with one string demands that this case
        // logged exactly that one line.
        log::Capture capture;
        const SessionResult r = send(c.reporter, c.snapshot);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error) << fmt::format("{:?}", r.error());
        if (c.log != nullptr) {
            EXPECT_THAT(capture.lines(), ElementsAre(c.log));
        }
    }
    // Still 10: neither the refused snapshots numbered 11 nor the older 3 replaced the baseline.
    EXPECT_EQ(session.players.find(PlayerId{1})->latest_snapshot->movement.sequence.value, 10u);
}

// The snapshot is refused for naming player 2, yet its world tick 7 is recorded for player 1, who
// sent it. The clock moves 30 first, so the time checked below cannot be left over from the setup.
TEST_F(SnapshotTest, ARefusedSnapshotStillCountsAsASignOfLife) {
    advance(30);
    ASSERT_FALSE(send(1, snapshot_of(PlayerId{2}, cell, {}, 1, /*world_tick=*/7)));
    ASSERT_NE(session.cells.liveness_of(PlayerId{1}), nullptr);
    EXPECT_EQ(session.cells.liveness_of(PlayerId{1})->world_tick, 7u);
    EXPECT_EQ(session.cells.liveness_of(PlayerId{1})->last_world_tick_at, *now);
}

// The down flag of accepted snapshots: the first instant is kept, the first
// snapshot up again forgets it, and a refused snapshot is not observed.
TEST_F(SnapshotTest, DownFlagIsTrackedFromAcceptedSnapshots) {
    // The cell is written out because the lambda captures nothing. It must equal the fixture's
    // cell, or the snapshots would be refused and their down flag never seen.
    auto down = [](std::uint32_t seq, bool dead) {
        auto s = snapshot_of(PlayerId{1}, exterior(3, 4), {}, seq);
        s.animation.dead = dead;
        return s;
    };
    log::Capture capture("vyr_server::downed=trace");
    ok(send(1, down(1, true)));
    advance(5);
    ok(send(1, down(2, true)));
    // Down since sequence 1, then 5 seconds passed. The second down snapshot does not restart the
    // count, which would give 0.
    EXPECT_EQ(session.downed.elapsed_secs(PlayerId{1}, *now), 5u);
    ASSERT_FALSE(send(1, down(2, false)));  // stale: not observed
    EXPECT_TRUE(session.downed.is_down(PlayerId{1}));
    ok(send(1, down(3, false)));
    EXPECT_FALSE(session.downed.is_down(PlayerId{1}));
    // Exactly two lines: neither the repeated down flag nor the refused snapshot logs a change.
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO vyr_server::downed: player went down player_id=1 bleedout_seconds=30",
                            "INFO vyr_server::downed: player is up again player_id=1"));
}

// With nothing stored there is nothing to be older than, so even 0 passes. Sent again, 0 is no
// longer newer than the stored 0 and is stale; treating "none yet" as 0 would wrongly refuse the
// first one.
TEST_F(SnapshotTest, TheFirstSnapshotIsAcceptedWhateverItsSequence) {
    ok(send(1, snapshot_of(PlayerId{1}, cell, {}, 0)));
    EXPECT_TRUE(send(1, snapshot_of(PlayerId{1}, cell, {}, 0)).error() ==
                SessionError{errors::StaleSnapshot{PlayerId{1}}});
}

TEST_F(SnapshotTest, AnAcceptedSnapshotGoesToEveryInterestPeerAsOneSharedPayload) {
    // Players 2 and 3 report before player 1, so their own snapshots are out of the way when the
    // messages under test are collected.
    ok(send(2, snapshot_of(PlayerId{2}, cell, {}, 1)));
    ok(send(3, snapshot_of(PlayerId{3}, cell, {}, 1)));
    advance(1);  // the map-position slots of the earlier snapshots are still closed
    const auto s = snapshot_of(PlayerId{1}, cell, {1, 2, 3}, 5);
    const Messages m = ok(send(1, s));

    std::vector<const OutboundMessage*> datagrams;
    for (const OutboundMessage& o : m) {
        // Datagrams carry no event, and so no event sequence; that is what separates them from the
        // other messages here.
        if (o.event() == nullptr) datagrams.push_back(&o);
    }
    ASSERT_EQ(targets(datagrams), ids({2, 3}));
    // The two messages are equal, so checking the payload of the first covers the second as well.
    EXPECT_EQ(datagrams[0]->message, datagrams[1]->message);
    EXPECT_EQ(std::get<protocol::PlayerSnapshot>(datagrams[0]->payload()), s);
    EXPECT_EQ(session.players.find(PlayerId{1})->latest_snapshot, s);
    // Entering interest came first, then the datagrams, then the map position.
    EXPECT_EQ(describe(m).rfind("PlayerMapPosition"), describe(m).size() - std::string("PlayerMapPosition").size());
}

// A lone player has no interest peers. Only the second snapshot is checked, and it comes at the
// same clock reading as the first.
TEST_F(SnapshotTest, AQuietSnapshotSendsNothing) {
    Session alone{[clock = now] { return *clock; }};
    admit_player(alone, PlayerId{1});
    ok(enter_cell(alone, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    ok(update_player_snapshot(alone, PlayerId{1}, snapshot_of(PlayerId{1}, cell, {}, 1)));
    log::Capture capture;
    EXPECT_TRUE(ok(update_player_snapshot(alone, PlayerId{1}, snapshot_of(PlayerId{1}, cell, {}, 2))).empty());
    // Nothing is sent, but the accepted snapshot still leaves one log record, with a recipient
    // count of 0. The capture starts after the first snapshot, so the record belongs to the
    // second.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].field("recipients"), "0");
}

// The two relations of player 1 do not overlap: 2 is only an interest peer, 3 only a party member
// and in no cell. A target list of 2, 3 or both therefore names the audience.
class ReportTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id : {1, 2, 3}) admit(id);
        // 1 and 2 see each other; 1 and 3 are in one party.
        ok(enter_cell_as(session, PlayerId{1}, interior(0x10)));
        ok(enter_cell_as(session, PlayerId{2}, interior(0x10)));
        ASSERT_EQ(session.interest.peers_of(PlayerId{1}), PlayerSet{PlayerId{2}});
        form_party(session, {1, 3});
    }
    // Targets of the messages, and whether they share one sequence number.
    std::vector<PlayerId> sent(const Messages& m) {
        // One report is one event, so every copy must carry the same number. For an empty list the
        // loop does not run and front() is not called.
        for (const OutboundMessage& o : m) EXPECT_EQ(o.event()->sequence, m.front().event()->sequence);
        std::vector<PlayerId> out;
        for (const OutboundMessage& o : m) out.push_back(o.target);
        return out;
    }
};

// Each kind is reported twice with the same value. Vitals, equipment and appearance are relayed
// both times; attention, light, location and follower only when the value changes.
TEST_F(ReportTest, RepeatedReportsRelayOnlyWhenTheKindSaysSo) {
    const PlayerId p{1};
    struct Case {
        const char* kind;
        std::function<SessionResult()> report;
        bool repeats;
    };
    const Case cases[] = {
        {"vitals",
         [&] {
             return report_vitals(session, p, {.vitals = {3, 50, 100, 0}});
         },
         true},
        {"equipment", [&] { return report_equipment(session, p, {.equipment = {}}); }, true},
        {"appearance", [&] { return report_appearance(session, p, {.appearance = {}}); }, true},
        {"attention", [&] { return report_attention(session, p, {.attention = protocol::PlayerAttention::Menu}); },
         false},
        {"light",
         [&] {
             return report_player_light(session, p, {.light = {true, {1, 2, 3}}});
         },
         false},
        {"location", [&] { return report_location(session, p, {.location = "Concord"}); }, false},
        {"follower", [&] { return report_follower(session, p, {.follower = protocol::ReferenceIdentity{}}); }, false},
    };
    for (const Case& c : cases) {
        const Messages first = ok(c.report());
        ASSERT_FALSE(first.empty()) << c.kind;
        // Read between the two reports: a relayed repeat must carry exactly this number, and a
        // suppressed one must leave it undrawn.
        const std::uint64_t next = session.event_log.next_global_sequence();
        const Messages second = ok(c.report());
        EXPECT_EQ(second.empty(), !c.repeats) << c.kind;
        if (c.repeats) {
            EXPECT_EQ(second.front().event()->sequence, next) << c.kind;
        } else {
            EXPECT_EQ(session.event_log.next_global_sequence(), next) << c.kind;
        }
    }
}

TEST_F(ReportTest, EachKindGoesToItsAudience) {
    const PlayerId p{1};
    // Nametags shown to everyone: party and interest peers.
    EXPECT_EQ(sent(ok(report_vitals(session, p, {.vitals = {}}))), ids({2, 3}));
    EXPECT_EQ(sent(ok(report_location(session, p, {.location = "Vault"}))), ids({3}));
    EXPECT_EQ(sent(ok(report_equipment(session, p, {.equipment = {}}))), ids({2}));
    // Attention follows the presentation scopes: after this change interest peer 2 is left out and
    // only party member 3 is told.
    set_presentation(session, protocol::VisibilityScope::Party, protocol::VisibilityScope::Everyone);
    EXPECT_EQ(sent(ok(report_attention(session, p, {.attention = protocol::PlayerAttention::Menu}))), ids({3}));
    // No party and no peers: stored, nothing sent, no number drawn.
    const std::uint64_t next = session.event_log.next_global_sequence();
    // Player 3 has no peers but still a party, so this report reaches player 1 and draws one
    // number. Replacing the party registry then takes away its last audience, and the next report
    // draws none, hence next + 1 below.
    EXPECT_EQ(sent(ok(report_vitals(session, PlayerId{3}, {.vitals = {}}))), ids({1}));
    session.party = PartyRegistry{};
    EXPECT_TRUE(ok(report_vitals(session, PlayerId{3}, {.vitals = {7, 1, 1, 0}})).empty());
    ASSERT_NE(session.reports.vitals_of(PlayerId{3}), nullptr);
    // The level 7 was stored although nobody was told of it.
    EXPECT_EQ(session.reports.vitals_of(PlayerId{3})->level, 7);
    EXPECT_EQ(session.event_log.next_global_sequence(), next + 1);
    EXPECT_EQ(report_vitals(session, PlayerId{9}, {.vitals = {}}).error(),
              SessionError{errors::PlayerNotConnected{PlayerId{9}}});
}

TEST_F(ReportTest, FollowerClearingFollowsTheChangeRule) {
    const PlayerId p{1};
    // Clearing what was never set is no change, so nothing goes out.
    EXPECT_TRUE(ok(report_follower(session, p, {.follower = std::nullopt})).empty());  // never set
    ok(report_follower(session, p, {.follower = protocol::ReferenceIdentity{}}));
    const Messages cleared = ok(report_follower(session, p, {.follower = std::nullopt}));
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(event_as<Ev::PlayerFollowerUpdated>(cleared[0])->follower, std::nullopt);
    // Clearing removes the entry, so the lookup gives null and not a stored empty follower.
    EXPECT_EQ(session.reports.follower_of(p), nullptr);
}

TEST_F(ReportTest, GameplayRulesAreInstalledAndAnnouncedWithOwnNumbers) {
    // Installing the rules already in force announces nothing.
    EXPECT_TRUE(set_gameplay_rules(session, session.settings.gameplay_rules).empty());
    // Taking a slot makes the presentation hold state for player 1, so the last check can show
    // that new rules drop it.
    ASSERT_TRUE(session.presentation.take_map_position_slot(PlayerId{1}, *now));
    EXPECT_TRUE(session.presentation.holds_player(PlayerId{1}));

    protocol::GameplayRules rules;
    rules.difficulty = protocol::Difficulty::Survival;
    rules.presentation.map_markers = protocol::VisibilityScope::Off;
    const std::uint64_t first = session.event_log.next_global_sequence();
    const Messages m = set_gameplay_rules(session, rules);
    const auto updates = messages_of<Ev::GameplayRulesUpdated>(m);
    ASSERT_EQ(updates.size(), 3u);
    std::vector<std::uint64_t> numbers;
    for (const auto* u : updates) numbers.push_back(u->event()->sequence);
    // Unlike a relayed report, each player's announcement has its own number. They are sorted
    // because only the set of three consecutive numbers matters, not who got which.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{first, first + 1, first + 2}));
    EXPECT_EQ(session.settings.gameplay_rules, rules);
    EXPECT_EQ(session.presentation.rules(), rules.presentation);
    EXPECT_FALSE(session.presentation.holds_player(PlayerId{1}));
}

}  // namespace
}  // namespace vyr::server::testing
