// Scripted interactions: an intent goes to the cell's simulator once per
// operation id, and to nobody else.
//
// The world: player 1 entered the terminal room first and simulates it,
// players 2 and 3 stand in it too, player 4 stands in the hall.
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
using protocol::ReferenceIdentity;
using protocol::ScriptedInteractionIntent;
namespace E = session_errors;

// Drives scripted interaction reports through a live session and tells their outcomes apart by
// three things: the messages returned, the log lines written and the last operation id remembered
// for the reporter. Each test builds an intent, reports it as one of the players and checks those
// traces. The session is shared by the reports within a test, so an id used by one report decides
// what happens to the next. A player must be admitted before it enters a cell, and the order of
// entry decides who simulates the room.
const CellId room = interior(0x100);
const SyncCellId sync_room = sync_interior(0x100);
const CellId hall = interior(0x200);
const SyncCellId sync_hall = sync_interior(0x200);
// No player enters with this id, so the session has no cell to map it to.
const SyncCellId sync_unknown = sync_interior(0x999);

// Builds an intent whose content depends only on the arguments, so two calls with the same id
// compare equal. The routing cell and the reference's own cell are separate parameters so that a
// test can make them disagree.
ScriptedInteractionIntent intent(std::uint64_t operation_id, const SyncCellId& routed = sync_room,
                                 const SyncCellId& reference_cell = sync_room) {
    ScriptedInteractionIntent i;
    i.operation_id = operation_id;
    i.reference = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0x7E}, reference_cell);
    i.cell = routed;
    i.action = protocol::ScriptedInteractionAction::TerminalMenuItem{SyncFormId{"Base.esm", 0x7F}, 3};
    return i;
}

class ScriptedInteractionTest : public SessionTest {
protected:
    void SetUp() override {
        // Ids run upwards because player 1 has to be the first into the room to become its
        // simulator.
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, room, sync_room));
        ok(enter_cell_as(session, PlayerId{4}, hall, sync_hall));
    }

    // Reads the current authority each time, so it follows a change of simulator. It needs the
    // room to have one: authority_of gives null after release_room_authority.
    std::uint64_t generation() const { return session.cells.authority_of(room)->generation; }

    // Returns the raw result so that refusals can be inspected; tests expecting success wrap it in
    // ok.
    SessionResult report(std::uint64_t reporter, const ScriptedInteractionIntent& i) {
        return report_scripted_interaction_intent(session, PlayerId{reporter}, {.intent = i});
    }
    // The operation ids of the intents that reached the simulator.
    std::vector<std::uint64_t> routed_ids(std::uint64_t reporter, std::initializer_list<std::uint64_t> ids) {
        std::vector<std::uint64_t> routed;
        for (const std::uint64_t id : ids) {
            // An ignored id is still a success, only without messages, so it passes ok and adds
            // nothing to the list.
            const Messages out = ok(report(reporter, intent(id)));
            for (const OutboundMessage* m : messages_of<Ev::ExecuteScriptedInteractionIntent>(out)) {
                routed.push_back(event_as<Ev::ExecuteScriptedInteractionIntent>(*m)->intent.operation_id);
            }
        }
        return routed;
    }
    // Nobody loads the room any more; its members still stand in it.
    void release_room_authority() {
        // All three have to unload, since a player still loading the room could hold its
        // authority.
        for (std::uint64_t id = 1; id <= 3; ++id)
            ok(unload_simulation_cell(session, PlayerId{id}, {.player_id = PlayerId{id}, .cell_id = room}));
        ASSERT_EQ(session.cells.authority_of(room), nullptr);
    }
};

TEST_F(ScriptedInteractionTest, AnIntentGoesToTheSimulatorAloneWithItsGeneration) {
    // Taken before the report, to show that the routed event gets the next global number although
    // the event log does not grow.
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    const std::size_t logged = session.event_log.size();
    log::Capture capture("debug");
    const Messages out = ok(report(2, intent(5)));

    // One message in all means that neither the reporter nor player 3, who also stands in the
    // room, gets a copy.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, PlayerId{1});
    EXPECT_EQ(*event_as<Ev::ExecuteScriptedInteractionIntent>(out[0]),
              (Ev::ExecuteScriptedInteractionIntent{PlayerId{2}, intent(5), generation()}));
    EXPECT_TRUE(out[0].event()->domain.is_global());
    EXPECT_EQ(out[0].event()->sequence, sequence);
    EXPECT_EQ(session.event_log.size(), logged);
    EXPECT_THAT(capture.lines(),
                ElementsAre(fmt::format("DEBUG vyr_server: scripted interaction routed to cell authority reporter=2 "
                                        "authority=1 authority_generation={}",
                                        generation())));
}

TEST_F(ScriptedInteractionTest, EachOperationIdIsRoutedOnceAndOnlyAboveTheLast) {
    // The last id starts at 0: 5 is above it and routed, the second 5 equals it, 4 is below it,
    // and 6 is above 5. Player 3's 1 further down passes although player 2 has reached 6.
    EXPECT_THAT(routed_ids(2, {5, 5, 4, 6}), ElementsAre(5u, 6u));
    EXPECT_THAT(routed_ids(2, {0}), IsEmpty()) << "0 is never valid";
    // Ids are per player.
    EXPECT_THAT(routed_ids(3, {1}), ElementsAre(1u));
}

TEST_F(ScriptedInteractionTest, TheSimulatorsOwnIntentIsAcceptedLocallyAndUsesItsId) {
    // Local acceptance is logged at trace level, so a debug capture would miss it.
    log::Capture capture("trace");
    EXPECT_THAT(ok(report(1, intent(3))), IsEmpty());
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("TRACE vyr_server: scripted interaction accepted locally on cell authority "
                                       "reporter=1 cell=")));
    // Nothing was sent, yet id 3 is used up just as if it had been routed.
    EXPECT_EQ(last_scripted_operation(session, PlayerId{1}), 3u);
    EXPECT_THAT(ok(report(1, intent(3))), IsEmpty());
    // The capture still holds the first report's line, so only the newest one is compared.
    EXPECT_THAT(capture.lines().back(), StartsWith("DEBUG vyr_server: scripted interaction ignored: duplicate or "
                                                   "invalid operation id reporter=1 operation_id=3 last_operation=3"));
}

TEST_F(ScriptedInteractionTest, RefusalsLeaveTheLastIdAlone) {
    // An engaged error means the report must fail with it; without one the report must succeed and
    // send nothing.
    struct Case {
        const char* name;
        std::uint64_t reporter;
        ScriptedInteractionIntent intent;
        std::optional<SessionError> error;
        std::string log;  // the start of the one line, or empty
    };
    const std::vector<Case> cases = {
        {"reporter not connected", 9, intent(7), E::PlayerNotConnected{PlayerId{9}}, ""},
        // Checked before the cell is looked up: the routing cell is unknown.
        {"reference in another cell",
         2,
         intent(7, sync_unknown, sync_room),
         {},
         "WARN vyr_server: scripted interaction rejected: reference and routing cells differ reporter=2 "
         "routed_cell=" +
             protocol::to_string(sync_unknown) + " reference_cell=" + protocol::to_string(sync_room) +
             " operation_id=7"},
        {"cell never seen",
         2,
         intent(7, sync_unknown, sync_unknown),
         {},
         "TRACE vyr_server: scripted interaction dropped: the server has never seen this cell reporter=2 cell=" +
             protocol::to_string(sync_unknown) + " operation_id=7"},
        {"reporter elsewhere",
         4,
         intent(7),
         {},
         "WARN vyr_server: scripted interaction rejected: reporter does not observe the cell reporter=4 cell=" +
             protocol::to_string(sync_room) + " operation_id=7"},
    };
    // The cases share one session without a reset. Player 2 reports id 7 in two of them, so if the
    // first had used it up, the second would log a duplicate instead of its own line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        SessionResult result;
        {
            // The lines are copied out because the capture ends with this block, before the checks
            // run.
            log::Capture capture("trace");
            result = report(c.reporter, c.intent);
            lines = capture.lines();
        }
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_THAT(*result, IsEmpty());
        }
        if (c.log.empty()) {
            EXPECT_THAT(lines, IsEmpty());
        } else {
            // A plain string is matched by equality, so each case spells out its whole line.
            EXPECT_THAT(lines, ElementsAre(c.log));
        }
        // Player 9, who never connected, also reads as 0.
        EXPECT_EQ(last_scripted_operation(session, PlayerId{c.reporter}), 0u);
    }
    // Player 2's id 7 is still unused.
    EXPECT_THAT(routed_ids(2, {7}), ElementsAre(7u));
}

TEST_F(ScriptedInteractionTest, AnIntentWithoutASimulatorMayBeSentAgainOnceThereIsOne) {
    release_room_authority();
    {
        log::Capture capture("trace");
        EXPECT_THAT(ok(report(2, intent(8))), IsEmpty());
        EXPECT_THAT(capture.lines(), ElementsAre("TRACE vyr_server: scripted interaction dropped: cell has no "
                                                 "authority reporter=2 cell=" +
                                                 protocol::to_string(sync_room) + " operation_id=8"));
    }
    // The drop did not use up id 8, which is what allows the resend below.
    EXPECT_EQ(last_scripted_operation(session, PlayerId{2}), 0u);

    // Player 3 is now the only one loading the room and so becomes its simulator, in place of
    // player 1.
    ok(load_simulation_cell(session, PlayerId{3},
                            {.player_id = PlayerId{3}, .cell_id = room, .sync_cell_id = sync_room}));
    const Messages out = ok(report(2, intent(8)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, PlayerId{3});
    // The generation is read after the load, so it is that of player 3's authority.
    EXPECT_EQ(event_as<Ev::ExecuteScriptedInteractionIntent>(out[0])->authority_generation, generation());
}

TEST_F(ScriptedInteractionTest, AReconnectedPlayerStartsOverFromZero) {
    EXPECT_THAT(routed_ids(2, {50}), ElementsAre(50u));
    ok(disconnect_player(session, PlayerId{2}));
    EXPECT_EQ(last_scripted_operation(session, PlayerId{2}), 0u);
    admit(2);
    ok(enter_cell_as(session, PlayerId{2}, room, sync_room));
    // Id 3 is below 50, so it would be ignored if the old last id outlived the disconnect.
    EXPECT_THAT(routed_ids(2, {3}), ElementsAre(3u));
}

}  // namespace
}  // namespace vyr::server::testing
