// Reference-state observations: the record, corrections, requests passed to
// the simulator, and conceding a dispute to a client that keeps undoing the
// session's answer.
//
// The world: players 1, 2 and 3 stand in the workshop (1 entered first and
// simulates it), player 4 stands in the cellar next door. The door was placed
// in the workshop.
#include <optional>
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
using protocol::ObservedReferenceState;
using protocol::ReferenceIdentity;
using protocol::ReferenceStateObservation;
using protocol::WorldMutationAxis;
using protocol::WorldMutationKind;
using protocol::WorldMutationRecord;
namespace E = session_errors;
using O = ObservedReferenceState;

const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
const SyncCellId sync_attic = sync_interior(0x300);  // known, but not the door's
// No cell is ever learned under this id, so an identity that names it can't be mapped to a cell of
// the session.
const SyncCellId sync_unknown = sync_interior(0x999);

// The cell becomes part of the identity, and `observe` files an observation under it unless told
// otherwise.
ReferenceIdentity placed(std::uint32_t form, const SyncCellId& cell = sync_workshop) {
    return ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, cell);
}

const ReferenceIdentity door = placed(0xD0);

// The fixture plays the clients' side of the protocol: `observe` sends what a client sees,
// `record_open` gives the session an answer to compare it with, and `latest_open` shows which
// answer stands. Tests that need a dispute first record a state as player 1 and then contradict it
// as player 2 or 3, who watch the cell without simulating it.
class ObservationTest : public SessionTest {
protected:
    void SetUp() override {
        // Admission comes first, because a player who is not connected is refused.
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        // The order of entry matters: player 1 goes in first and so becomes the simulator, which
        // `record_open` and the expected recipients rely on.
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
        // The attic is mapped so that filing the door under it fails for being the wrong cell, not
        // for being a cell the session has never heard of.
        session.cells.learn_sync_cell(sync_attic, interior(0x300));
    }

    // Needs a simulator in the workshop: `authority_of` gives null once nobody simulates the cell,
    // and this dereferences it unchecked.
    std::uint64_t generation() const { return session.cells.authority_of(workshop)->generation; }

    // Returns the bare result so that a test can look at a refusal; tests that expect success wrap
    // the call in `ok`. Without `filed`, the observation is filed under the cell its reference
    // names, which is the ordinary case.
    SessionResult observe(std::uint64_t reporter, O state, bool request = false,
                          const ReferenceIdentity& reference = door, std::optional<SyncCellId> filed = std::nullopt) {
        return report_reference_state_observed(
            session, PlayerId{reporter},
            {.observation = ReferenceStateObservation{filed.value_or(reference.cell), reference, state, request}});
    }
    // The simulator records the door's open state as the session's answer.
    void record_open(bool open) {
        // Reported as player 1 with the current generation, so this works only while player 1
        // simulates the workshop.
        ok(report_world_mutation(session, PlayerId{1},
                                 {.mutation = {sync_workshop, door, WorldMutationKind::OpenStateChanged{open}},
                                  .authority_generation = generation()}));
    }
    // Null while the door has no record on the open-state axis. Records on other axes, such as the
    // lock, don't show up here.
    const WorldMutationRecord* latest_open() const {
        return session.world_mutations.latest_for_reference(door, WorldMutationAxis::OpenState);
    }
};

// Looks at the first message alone and gives null if there is none or it is of another kind. The
// record belongs to the message, so callers keep the messages in a local variable while they use
// the pointer.
const WorldMutationRecord* applied_record(const Messages& messages) {
    if (messages.empty()) return nullptr;
    const auto* applied = event_as<Ev::WorldMutationApplied>(messages.front());
    return applied == nullptr ? nullptr : &applied->record;
}

// ---- One observation against each kind of world ----------------------------

struct OutcomeCase {
    std::string name;
    bool record_closed_first;  // the simulator has recorded the door closed
    std::uint64_t reporter;
    O observed;
    bool request;
    ReferenceIdentity reference;
    // Left empty, the observation is filed under the reference's own cell.
    std::optional<SyncCellId> filed;
    // When set, the call must fail with exactly this error, and `messages` is not looked at.
    std::optional<SessionError> error;
    std::string messages;  // `describe` of a success
    std::string log;       // the one DEBUG line, when it is this operation's own
    // Counts the closed record made beforehand, so 1 means that nothing was added or that the new
    // record replaced it.
    std::size_t records_after;
};

// Runs a table of single observations, each against a fresh session. Two kinds of rejection are
// kept apart: an unconnected reporter or a wrongly filed observation is an error, while an
// unmapped cell or a reporter who is elsewhere is a success that sends nothing and leaves the
// record alone.
TEST_F(ObservationTest, EachObservationHasItsOutcome) {
    const O open{O::Open{true}};
    const O closed{O::Open{false}};
    const std::vector<OutcomeCase> cases = {
        {"reporter not connected",
         true,
         9,
         open,
         false,
         door,
         {},
         SessionError{E::PlayerNotConnected{PlayerId{9}}},
         "",
         "",
         1},
        {"reference in a cell nobody reported",
         true,
         2,
         open,
         false,
         placed(0xD1, sync_unknown),
         {},
         {},
         "",
         "DEBUG vyr_server: open state observation ignored: portable cell id is not mapped",
         1},
        {"filed under a cell that is not the door's", true, 2, open, false, door, sync_attic,
         SessionError{E::UnknownCell{}}, "",
         "DEBUG vyr_server: reference state observation rejected: the observation's cell is neither the "
         "reference's current cell nor the cell its identity names",
         1},
        {"the simulator filing under a cell that is not the door's", true, 1, open, false, door, sync_attic,
         SessionError{E::UnknownCell{}}, "",
         "DEBUG vyr_server: reference state observation rejected: the observation's cell is neither the "
         "reference's current cell nor the cell its identity names",
         1},
        {"reporter elsewhere",
         true,
         4,
         open,
         false,
         door,
         {},
         {},
         "",
         "DEBUG vyr_server: open state observation ignored: reporter is not observing the reference's cell",
         1},
        {"the simulator's observation is a world mutation",
         true,
         1,
         open,
         false,
         door,
         {},
         {},
         "2:WorldMutationApplied 3:WorldMutationApplied",
         "DEBUG vyr_server: reference state observation recorded directly: reporter is the cell authority",
         1},  // the open record took the closed one's place
        {"a request goes to the simulator alone",
         true,
         2,
         open,
         true,
         door,
         {},
         {},
         "1:SimulateReferenceStateChange",
         "",
         1},
        {"a request for what the record already shows still goes",
         true,
         2,
         closed,
         true,
         door,
         {},
         {},
         "1:SimulateReferenceStateChange",
         "",
         1},
        {"a match needs nothing", true, 2, closed, false, door, {}, {}, "", "", 1},
        {"a contradiction gets the record",
         true,
         2,
         open,
         false,
         door,
         {},
         {},
         "2:WorldMutationApplied",
         "DEBUG vyr_server: open state correction sent: peer diverged from authoritative state",
         1},
        {"a contradiction of nothing recorded is told pristine",
         false,
         3,
         open,
         false,
         door,
         {},
         {},
         "3:ReferenceStatePristine",
         "DEBUG vyr_server: pristine correction sent: session holds no record for this reference",
         0},
    };
    // A failed ASSERT leaves the whole test, so the cases after it don't run; the trace names the
    // one that failed.
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Records and disputes live in the session, so one kept from the case before would change
        // the next outcome. The new session reads the fixture's clock.
        session = Session{[clock = now] { return *clock; }};
        // The replacement session has no players or cells, so the fixture's setup is run again by
        // hand.
        SetUp();
        if (c.record_closed_first) record_open(false);
        // Starts after the setup and the closed record, so their log lines are not counted. The
        // authority target is switched off to keep its lines out of the comparison.
        log::Capture capture("debug,vyr_server::authority=off");
        const SessionResult result = observe(c.reporter, c.observed, c.request, c.reference, c.filed);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << fmt::format("{:?}", result.error());
            EXPECT_EQ(describe(*result), c.messages);
        }
        // An empty `log` is a check too: nothing may be logged, as for a match or a request that
        // is passed on.
        if (c.log.empty()) {
            EXPECT_THAT(capture.lines(), IsEmpty());
        } else {
            ASSERT_FALSE(capture.lines().empty());
            // Only the first line is compared, so later ones are allowed. The appended "
            // reporter=" fixes where the message ends, so a longer wording with the same beginning
            // would fail.
            EXPECT_THAT(capture.lines().front(), StartsWith(c.log + " reporter="));
        }
        // Checked after refusals as well, which must leave the store as it was.
        EXPECT_EQ(session.world_mutations.size(), c.records_after);
    }
}

// An observation has no generation field, so the session has to fill in the current one when it
// turns the simulator's observation into a world mutation.
TEST_F(ObservationTest, TheSimulatorsObservationCarriesTheCurrentGeneration) {
    ok(observe(1, O{O::Lock{true, 50}}));
    const WorldMutationRecord* lock = session.world_mutations.latest_for_reference(door, WorldMutationAxis::LockState);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->reporter, PlayerId{1});
    EXPECT_EQ(lock->authority_generation, generation());
    EXPECT_EQ(lock->mutation.kind, (WorldMutationKind{WorldMutationKind::LockStateChanged{true, 50}}));
}

TEST_F(ObservationTest, TheSimulatorsObservationPassesTheWorldMutationChecks) {
    // Player 2 carried the door off first; the simulator's own game still
    // shows it, and is refused like any late writer.
    ok(report_world_mutation(
        session, PlayerId{2},
        {.mutation = {sync_workshop, door,
                      WorldMutationKind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}},
         .authority_generation = 0}));
    // The refusal comes back as a message to player 1 within a successful result, not as a session
    // error.
    EXPECT_EQ(describe(ok(observe(1, O{O::Open{true}}))), "1:WorldMutationRejected");
    EXPECT_EQ(latest_open(), nullptr);
}

// All three players unload the cell, so that no neighbour is left simulating it. Player 2 still
// counts as observing it: the expected line blames the lack of a simulator, not the reporter's
// whereabouts.
TEST_F(ObservationTest, ARequestWithoutSimulatorIsDropped) {
    ok(unload_simulation_cell(session, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = workshop}));
    ok(unload_simulation_cell(session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = workshop}));
    ok(unload_simulation_cell(session, PlayerId{3}, {.player_id = PlayerId{3}, .cell_id = workshop}));
    // Stops here if someone still simulates the cell, since the request would then be passed on
    // and the test would prove nothing.
    ASSERT_EQ(session.cells.authority_of(workshop), nullptr);
    log::Capture capture("debug,vyr_server::authority=off");
    EXPECT_THAT(ok(observe(2, O{O::Open{true}}, true)), IsEmpty());
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("DEBUG vyr_server: open state request dropped: no cell authority to ask")));
}

// ---- Disputes and concession ---------------------------------------------------

TEST_F(ObservationTest, CorrectedTwiceThenConcededThenAnsweredWithNothing) {
    record_open(false);
    // Copied now, because the concession below replaces this record and `latest_open` then shows
    // another.
    const std::uint64_t closed_sequence = latest_open()->sequence;
    // The contradictions fall at 0, 100 and 200 s. The last is more than 120 s after the first, so
    // this also shows that the window runs from the previous contradiction, not from the start of
    // the dispute.
    for (int i = 0; i < 2; ++i) {
        const Messages corrected = ok(observe(2, O{O::Open{true}}));
        EXPECT_EQ(describe(corrected), "2:WorldMutationApplied");
        ASSERT_NE(applied_record(corrected), nullptr);
        // A correction sends the standing record again under its old sequence; it does not make a
        // new one.
        EXPECT_EQ(applied_record(corrected)->sequence, closed_sequence);
        advance(100);  // a dispute goes on while the gaps stay within 120 s
    }

    log::Capture capture("warn");
    // The third contradiction is accepted. The news goes to players 1 and 3, while player 2
    // already has this state and is told nothing.
    const Messages conceded = ok(observe(2, O{O::Open{true}}));
    EXPECT_EQ(describe(conceded), "1:WorldMutationApplied 3:WorldMutationApplied");
    const WorldMutationRecord* now_open = latest_open();
    ASSERT_NE(now_open, nullptr);
    EXPECT_EQ(*applied_record(conceded), *now_open);
    EXPECT_EQ(now_open->reporter, PlayerId{2});
    // Player 2 is not the simulator, so the record carries generation 0 and not the cell's current
    // one.
    EXPECT_EQ(now_open->authority_generation, 0u);
    EXPECT_EQ(now_open->mutation.cell, sync_workshop);
    EXPECT_EQ(now_open->mutation.kind, (WorldMutationKind{WorldMutationKind::OpenStateChanged{true}}));
    const std::vector<log::Record> lines = capture.records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].text(), StartsWith("WARN vyr_server: reference state conceded: the session's answer was "
                                            "undone every time it was sent, so what this client reports is now the "
                                            "record reporter=2"));
    EXPECT_EQ(lines[0].field("sequence"), fmt::format("{}", now_open->sequence));
    // The log ties the new record to the one it overruled, so both sequences can be followed.
    EXPECT_EQ(lines[0].field("conceded_sequence"), fmt::format("{}", closed_sequence));

    // The conceded state is the record now; a repeat of the old argument
    // agrees with it, and so does nothing.
    EXPECT_THAT(ok(observe(2, O{O::Open{true}})), IsEmpty());
}

// In the test before, the repeat is silent because it agrees with the record. Here the record
// disagrees again, and the silence comes from the remembered concession.
TEST_F(ObservationTest, AConcededDisputeIsAnsweredWithNothingWhileItLasts) {
    // Player 2 concedes its harvest state over nothing recorded; the
    // simulator then records the opposite, and player 2's next repeat of
    // its argument within the window gets no answer at all.
    const O harvested{O::Harvest{true, std::nullopt, 1}};
    EXPECT_EQ(describe(ok(observe(2, harvested))), "2:ReferenceStatePristine");
    EXPECT_EQ(describe(ok(observe(2, harvested))), "2:ReferenceStatePristine");
    log::Capture capture("warn");
    EXPECT_EQ(describe(ok(observe(2, harvested))), "1:WorldMutationApplied 3:WorldMutationApplied");
    ASSERT_EQ(capture.records().size(), 1u);
    // Nothing was recorded before the concession, so there is no overruled sequence to name.
    EXPECT_EQ(capture.records()[0].field("conceded_sequence"), "");

    // From here the record contradicts player 2 again. Without the earlier concession its next
    // observation would be answered with a correction.
    ok(observe(1, O{O::Harvest{false, std::nullopt, 0}}));
    log::Capture withheld("debug,vyr_server::authority=off");
    EXPECT_THAT(ok(observe(2, harvested)), IsEmpty());
    EXPECT_THAT(withheld.lines(),
                ElementsAre(StartsWith("DEBUG vyr_server: reference state answer withheld: this argument was already "
                                       "conceded reporter=2")));
}

TEST_F(ObservationTest, AGapOfMoreThan120SecondsOrAnotherReporterStartsOver) {
    record_open(false);
    ok(observe(2, O{O::Open{true}}));
    ok(observe(2, O{O::Open{true}}));
    // One second past the window. Without the wait, the next contradiction would be the third and
    // would be conceded.
    advance(121);
    EXPECT_EQ(describe(ok(observe(2, O{O::Open{true}}))), "2:WorldMutationApplied");  // first again
    // Player 3's contradiction takes over the dispute about the door, so player 2's earlier one no
    // longer counts.
    EXPECT_EQ(describe(ok(observe(3, O{O::Open{true}}))), "3:WorldMutationApplied");  // 3's first
    EXPECT_EQ(describe(ok(observe(2, O{O::Open{true}}))), "2:WorldMutationApplied");  // 2's first once more
    EXPECT_EQ(describe(ok(observe(2, O{O::Open{true}}))), "2:WorldMutationApplied");
    // Player 2's third in a row since player 3 spoke. Had the count survived the interruption, the
    // line before would already have conceded.
    EXPECT_EQ(describe(ok(observe(2, O{O::Open{true}}))), "1:WorldMutationApplied 3:WorldMutationApplied");
}

TEST_F(ObservationTest, AnAgreeingObservationEndsTheDispute) {
    record_open(false);
    ok(observe(2, O{O::Open{true}}));
    ok(observe(2, O{O::Open{true}}));
    // Two contradictions are on the count here. Agreeing with the closed record clears them;
    // otherwise the next one would be the third and would win.
    EXPECT_THAT(ok(observe(2, O{O::Open{false}})), IsEmpty());
    // Two more contradictions are corrected again before any concession.
    EXPECT_EQ(describe(ok(observe(2, O{O::Open{true}}))), "2:WorldMutationApplied");
    EXPECT_EQ(describe(ok(observe(2, O{O::Open{true}}))), "2:WorldMutationApplied");
    // The record is still the simulator's, so nothing has been conceded.
    EXPECT_EQ(latest_open()->reporter, PlayerId{1});
}

}  // namespace
}  // namespace vyr::server::testing
