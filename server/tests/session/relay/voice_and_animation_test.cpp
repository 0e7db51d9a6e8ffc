// The voice-line and animation relays: who may report, who hears, and the
// per-second budgets.
//
// The world: players 1, 2 and 3 stand in the workshop (1 entered first and
// simulates it), player 4 stands alone in the cellar and simulates it.
#include <functional>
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
using protocol::ReferenceIdentity;
namespace E = session_errors;

// Drives the voice-line, actor animation and reference animation relays through a real Session and
// checks what comes back: the outgoing messages, the error, and the log lines written. The fixture
// builds a small world of admitted players and offers one helper per relay, and the case tables
// call those helpers through stored functions so that one loop can run a whole table. Budgets
// count reports within one second of the session's clock, so a test either holds that clock still
// or sets it by hand. The last test leaves the session out and works on the window table behind
// the budgets directly.
const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
const SyncCellId sync_unknown = sync_interior(0x999);

// Both identities are rooted in the workshop, yet tests also send them with the attic or the
// cellar as the reported cell and expect a relay there. The audience follows the cell named in the
// report, not the one inside the identity.
const ReferenceIdentity guard = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xA1}, sync_workshop);
const ReferenceIdentity lever = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xB1}, sync_workshop);
const SyncFormId greeting{"Base.esm", 0x7001};

// The members are public because the case tables call them through a RelayTest reference from
// lambdas in the test bodies. Those bodies belong to derived classes, where protected access
// through a base reference does not compile.
class RelayTest : public SessionTest {
public:
    // Some tests also call this by hand after replacing the session, so it has to build the whole
    // world from an empty one. Players are admitted before they enter, and the ids must enter in
    // rising order: the expected recipients rely on player 1 being first into the workshop.
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
    }

    // The default cell makes this a valid report for player 1 only, since the relay takes voice
    // lines from the cell's simulator alone.
    SessionResult voice(std::uint64_t reporter, const SyncCellId& cell = sync_workshop) {
        return report_actor_voice_line(session, PlayerId{reporter},
                                       {.actor = guard, .actor_cell = cell, .topic_info = greeting});
    }
    SessionResult actor_event(std::uint64_t reporter, const SyncCellId& cell = sync_workshop,
                              const std::string& name = "attackStart") {
        return report_actor_animation_event(session, PlayerId{reporter},
                                            {.actor = guard, .actor_cell = cell, .event = name});
    }
    // Unlike the two actor helpers, this one is valid for whoever observes the cell, so tests send
    // it from player 2 as well.
    SessionResult reference_event(std::uint64_t reporter, const SyncCellId& cell = sync_workshop,
                                  const std::string& name = "Open") {
        return report_reference_animation(session, PlayerId{reporter},
                                          {.reference = lever, .cell = cell, .event = name});
    }
};

// ---- Budgets -----------------------------------------------------------------

struct BudgetCase {
    std::string name;
    // Reports that pass within one second; the next one in that second is refused.
    std::uint32_t budget;
    std::uint64_t reporter;
    std::function<SessionResult(RelayTest&, std::uint64_t)> report;
    std::string relayed;  // `describe` of a relayed report
    std::string dropped;  // the line of a refused one
};

// Each case fills second 1000, is refused once, passes in 1001, fills 990 after a step back, and
// passes in 1001 again. A window therefore belongs to one exact second, and any different second,
// earlier or later, replaces it.
TEST_F(RelayTest, EachRelayPassesItsBudgetPerSecondAndStartsOverInAnyOtherSecond) {
    const std::vector<BudgetCase> cases = {
        {"voice line", 12, 1, [](RelayTest& t, std::uint64_t r) { return t.voice(r); },
         "2:RemoteActorVoiceLine 3:RemoteActorVoiceLine",
         "TRACE vyr_server: actor voice line dropped: authority is over its per-cell budget reporter=1"},
        {"actor animation event", 60, 1, [](RelayTest& t, std::uint64_t r) { return t.actor_event(r); },
         "2:RemoteActorAnimationEvent 3:RemoteActorAnimationEvent",
         "TRACE vyr_server: actor animation event dropped: authority is over its per-cell budget reporter=1"},
        {"reference animation", 24, 2, [](RelayTest& t, std::uint64_t r) { return t.reference_event(r); },
         "1:RemoteReferenceAnimation 3:RemoteReferenceAnimation",
         "WARN vyr_server: reference animation dropped: reporter is over its per-second budget reporter=2"},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session drops the windows the previous case left behind. Its clock reads through
        // the captured pointer, so later writes to the time take effect without building another
        // session.
        session = Session{[clock = now] { return *clock; }};
        *now = 1000;
        SetUp();
        for (std::uint32_t i = 0; i < c.budget; ++i) ASSERT_EQ(describe(ok(c.report(*this, c.reporter))), c.relayed);
        {
            // Trace level is needed because two of the three refusals are logged there. The
            // authority logger is switched off since exactly one line is expected below.
            log::Capture capture("trace,vyr_server::authority=off");
            EXPECT_THAT(ok(c.report(*this, c.reporter)), IsEmpty());  // B + 1
            EXPECT_THAT(capture.lines(), ElementsAre(StartsWith(c.dropped)));
            EXPECT_EQ(capture.records()[0].field("limit"), std::to_string(c.budget));
        }
        advance(1);
        EXPECT_EQ(describe(ok(c.report(*this, c.reporter))), c.relayed) << "the next second";
        *now = 990;
        // Second 1001 already holds one used slot. If only a later second started a new window,
        // these reports would count against it, and for the voice line the 12th would be slot 13
        // and be refused.
        for (std::uint32_t i = 0; i < c.budget; ++i) {
            ASSERT_EQ(describe(ok(c.report(*this, c.reporter))), c.relayed) << "a clock stepped back";
        }
        EXPECT_THAT(ok(c.report(*this, c.reporter)), IsEmpty());
        *now = 1001;
        EXPECT_EQ(describe(ok(c.report(*this, c.reporter))), c.relayed) << "forward again";
    }
}

TEST_F(RelayTest, ActorBudgetsArePerCellTheReferenceBudgetPerPlayer) {
    // Player 1 also simulates the attic, where player 5 stands.
    const CellId attic = interior(0x300);
    const SyncCellId sync_attic = sync_interior(0x300);
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = attic, .sync_cell_id = sync_attic}));
    admit(5);
    ok(enter_cell_as(session, PlayerId{5}, attic, sync_attic));
    // Player 1 loaded the attic before player 5 entered it and so simulates it from afar. If
    // player 5 were the simulator, the voice line below would fail as not coming from the cell's
    // authority.
    ASSERT_EQ(session.cells.authority_of(attic)->simulator, PlayerId{1});

    for (int i = 0; i < 12; ++i) ok(voice(1, sync_workshop));
    // The 13th line in the workshop is dropped, while the first in the attic still passes in the
    // same second: the window is kept per cell and reporter.
    EXPECT_THAT(ok(voice(1, sync_workshop)), IsEmpty());
    EXPECT_EQ(describe(ok(voice(1, sync_attic))), "5:RemoteActorVoiceLine");

    // Player 1 observes both cells; its reference animations share one budget.
    for (int i = 0; i < 12; ++i) ok(reference_event(1, sync_workshop));
    // 12 reports in the workshop and 12 here make 24, so the last of these takes the final slot
    // and the next report is refused although its cell has seen only 12.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(describe(ok(reference_event(1, sync_attic))), "5:RemoteReferenceAnimation");
    EXPECT_THAT(ok(reference_event(1, sync_attic)), IsEmpty());
}

// Thirty reports exceed both budgets, 12 and 24, within one second. The voice relay takes a slot
// only when there is somebody to send to, whereas the reference relay takes it first.
TEST_F(RelayTest, OnlyTheReferenceRelayChargesAReportNobodyHears) {
    // Player 4 is alone in the cellar.
    for (int i = 0; i < 30; ++i) {
        EXPECT_THAT(ok(voice(4, sync_cellar)), IsEmpty());
        EXPECT_THAT(ok(reference_event(4, sync_cellar)), IsEmpty());
    }
    // No window was even created, which is stricter than having slots left.
    EXPECT_FALSE(session.actor_voice_lines.holds_player(PlayerId{4}));
    admit(5);
    ok(enter_cell_as(session, PlayerId{5}, cellar, sync_cellar));
    EXPECT_EQ(describe(ok(voice(4, sync_cellar))), "5:RemoteActorVoiceLine");
    // Player 5 could hear this one, so the empty result comes from the spent budget and not from
    // an empty audience.
    EXPECT_THAT(ok(reference_event(4, sync_cellar)), IsEmpty());  // its 24 slots went unheard
}

// Player 2 spends all 24 slots and comes back within the same second. Unless the disconnect erased
// the window, the first report after the return would still be refused.
TEST_F(RelayTest, ADisconnectForgetsTheWindows) {
    for (int i = 0; i < 24; ++i) ok(reference_event(2));
    ok(voice(1));
    ok(disconnect_player(session, PlayerId{2}));
    EXPECT_FALSE(session.reference_animations.holds_player(PlayerId{2}));
    admit(2);
    ok(enter_cell_as(session, PlayerId{2}, workshop, sync_workshop));
    EXPECT_EQ(describe(ok(reference_event(2))), "1:RemoteReferenceAnimation 3:RemoteReferenceAnimation");

    ok(disconnect_player(session, PlayerId{1}));
    // Voice windows are kept per cell as well, so the disconnect has to clear them by player; the
    // voice line sent earlier made sure there was one to clear.
    EXPECT_FALSE(session.actor_voice_lines.holds_player(PlayerId{1}));
}

// ---- Who may report, and the names ------------------------------------------

struct RefusalCase {
    std::string name;
    std::function<SessionResult(RelayTest&)> report;
    // Set when the call itself must fail. Empty means the call succeeds but sends nothing, and the
    // log line alone tells why.
    std::optional<SessionError> error;
    std::string log;  // the line written, empty for none
};

// The relays refuse differently: for an unknown cell or a reporter without the right to it, the
// actor relays return an error, while the reference relay logs and returns no messages. An
// unconnected player gets an error from both kinds, with nothing logged.
TEST_F(RelayTest, RefusalsTakeNoSlotAndSayWhy) {
    // The limit is 96 bytes inclusive, so these two names lie on either side of it.
    const std::string longest(96, 'a');
    const std::string too_long(97, 'a');
    const std::vector<RefusalCase> cases = {
        {"voice line from a stranger", [](RelayTest& t) { return t.voice(9); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, ""},
        {"voice line in a cell never seen", [](RelayTest& t) { return t.voice(1, sync_unknown); },
         SessionError{E::UnknownCell{}},
         "WARN vyr_server::authority: cell authority write rejected: portable cell id is not mapped to a known cell"},
        {"voice line from a player who does not simulate the cell", [](RelayTest& t) { return t.voice(2); },
         SessionError{E::NotCellAuthority{PlayerId{2}, PlayerId{1}}},
         "WARN vyr_server::authority: cell authority write rejected: reporter is not the cell authority"},
        {"actor animation event from a player who does not simulate the cell",
         [](RelayTest& t) { return t.actor_event(3); }, SessionError{E::NotCellAuthority{PlayerId{3}, PlayerId{1}}},
         "WARN vyr_server::authority: cell authority write rejected: reporter is not the cell authority"},
        {"empty actor animation event",
         [](RelayTest& t) { return t.actor_event(1, sync_workshop, ""); },
         {},
         "WARN vyr_server: actor animation event dropped: the event name is empty or too long reporter=1 "
         "actor_cell=interior:Base.esm:00000100 len=0 limit=96"},
        {"actor animation event of 97 bytes",
         [&](RelayTest& t) { return t.actor_event(1, sync_workshop, too_long); },
         {},
         "WARN vyr_server: actor animation event dropped: the event name is empty or too long reporter=1 "
         "actor_cell=interior:Base.esm:00000100 len=97 limit=96"},
        {"reference animation from a stranger", [](RelayTest& t) { return t.reference_event(9); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, ""},
        {"empty reference animation, before the cell is looked up",
         [](RelayTest& t) { return t.reference_event(2, sync_unknown, ""); },
         {},
         "TRACE vyr_server: reference animation dropped: empty event name reporter=2"},
        {"reference animation in a cell never seen",
         [](RelayTest& t) { return t.reference_event(2, sync_unknown); },
         {},
         "TRACE vyr_server: reference animation dropped: the server has never seen this cell reporter=2"},
        {"reference animation in a cell the reporter does not observe",
         [](RelayTest& t) { return t.reference_event(4, sync_workshop); },
         {},
         "WARN vyr_server: reference animation rejected: reporter does not observe the cell reporter=4"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        session = Session{[clock = now] { return *clock; }};
        SetUp();
        // Capturing starts after the world is built, so lines logged by admitting and entering do
        // not count.
        log::Capture capture("trace");
        const SessionResult result = c.report(*this);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_THAT(*result, IsEmpty());
        }
        if (c.log.empty()) {
            EXPECT_THAT(capture.lines(), IsEmpty());
        } else {
            EXPECT_THAT(capture.lines(), ElementsAre(StartsWith(c.log)));
        }
        // A refused report must not leave a window behind, not even an unused one, for any player
        // of the world in any of the three tables.
        for (std::uint64_t p = 1; p <= 4; ++p) {
            EXPECT_FALSE(session.actor_voice_lines.holds_player(PlayerId{p}));
            EXPECT_FALSE(session.actor_animation_events.holds_player(PlayerId{p}));
            EXPECT_FALSE(session.reference_animations.holds_player(PlayerId{p}));
        }
    }
    // The longest name the game uses passes.
    EXPECT_EQ(describe(ok(actor_event(1, sync_workshop, longest))),
              "2:RemoteActorAnimationEvent 3:RemoteActorAnimationEvent");
}

TEST_F(RelayTest, OneEventCarriesTheReportToEveryOtherObserver) {
    // Player 4 loads the workshop for simulation too, so it observes it.
    ok(load_simulation_cell(session, PlayerId{4},
                            {.player_id = PlayerId{4}, .cell_id = workshop, .sync_cell_id = sync_workshop}));
    // The relayed event takes a global sequence number but is not stored, so the log must keep
    // this size while the next number moves on by one, not by one per recipient.
    const std::size_t logged = session.event_log.size();
    log::Capture capture("trace,vyr_server::authority=off");
    const Messages out = ok(reference_event(2, sync_workshop, "Open"));
    EXPECT_EQ(describe(out), "1:RemoteReferenceAnimation 3:RemoteReferenceAnimation 4:RemoteReferenceAnimation");
    const protocol::CommittedEvent* first = out.front().event();
    for (const OutboundMessage& m : out) EXPECT_EQ(*m.event(), *first);
    // The extra parentheses keep the preprocessor from splitting the braced value into several
    // macro arguments at its commas.
    EXPECT_EQ(first->event, (Ev{Ev::RemoteReferenceAnimation{PlayerId{2}, lever, "Open"}}));
    EXPECT_EQ(first->sequence + 1, session.event_log.next_global_sequence());
    EXPECT_EQ(session.event_log.size(), logged);
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("TRACE vyr_server: reference animation relayed to the cell audience reporter=2 "
                                       "cell=interior:Base.esm:00000100 targets=3")));

    const Messages voiced = ok(voice(1));
    // The two actor events name only the actor, while the reference animation above also carries
    // the reporting player.
    EXPECT_EQ(voiced.front().event()->event, (Ev{Ev::RemoteActorVoiceLine{guard, greeting}}));
    const Messages fired = ok(actor_event(1));
    EXPECT_EQ(fired.front().event()->event, (Ev{Ev::RemoteActorAnimationEvent{guard, "attackStart"}}));
}

// A full table of windows drops the windows of past seconds before it makes
// a new one, keeping those used in the current second with what they took;
// within one second it walks the table once.
TEST(RelayBudgetWindows, AFullTableDropsOnlyWindowsOfPastSeconds) {
    // Two slots per window. The second is passed in as an argument, so no session or clock is
    // needed.
    BudgetWindows<PlayerId> windows(2);
    using Windows = BudgetWindows<PlayerId>;
    for (std::uint64_t player = 1; player <= Windows::prune_at; ++player) {
        ASSERT_TRUE(windows.take_slot(PlayerId{player}, 100));
    }
    // Player 1 already has a window, so this restarts it in place and prunes nothing; the size
    // stays at the bound. Both slots of second 101 are then spent, which the refusal further down
    // relies on.
    ASSERT_TRUE(windows.take_slot(PlayerId{1}, 101));  // started over in the new second
    ASSERT_TRUE(windows.take_slot(PlayerId{1}, 101));
    EXPECT_EQ(windows.size(), Windows::prune_at);

    // A player without a window meets a full table: the windows still at second 100 go, player 1's
    // stays, and the new one makes two. The id must lie outside the range filled above, or no
    // window would be made.
    EXPECT_TRUE(windows.take_slot(PlayerId{90'000}, 101));
    EXPECT_EQ(windows.size(), 2u);
    EXPECT_FALSE(windows.take_slot(PlayerId{1}, 101));  // its spent window was kept

    // Past the bound within one second nothing is dropped: every window is
    // in use.
    for (std::uint64_t player = 1; player <= Windows::prune_at; ++player) {
        ASSERT_TRUE(windows.take_slot(PlayerId{100'000 + player}, 101));
    }
    // The two kept windows plus the new ones: the bound triggers pruning but does not cap the
    // table.
    EXPECT_EQ(windows.size(), Windows::prune_at + 2);
    EXPECT_TRUE(windows.take_slot(PlayerId{1}, 102));
    // Player 1 has just moved to second 102, so making this window drops those left at 101 and
    // again leaves two.
    EXPECT_TRUE(windows.take_slot(PlayerId{200'000}, 102));
    EXPECT_EQ(windows.size(), 2u);
}

}  // namespace
}  // namespace vyr::server::testing
