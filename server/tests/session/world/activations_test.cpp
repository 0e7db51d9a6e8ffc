// Replicated activations: an activation of an admitted base goes to the
// other players in or simulating the reported cell, and nowhere else.
//
// The world: players 1, 2 and 3 stand in the workshop (1 simulates it),
// player 4 has only loaded the workshop for simulation, player 5 stands in
// the cellar. The policy admits the lever's base.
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
using protocol::ReferenceIdentity;
using protocol::ServerRefId;
namespace E = session_errors;

// Reports activations through the session and checks who receives the relayed event, which global
// sequence number it carries and which log line explains a report that goes nowhere. Before each
// test the fixture builds the same small world and installs a policy; a test then calls activate()
// and inspects the messages the session returns. The sequence counter is read before and after a
// report, since only an activation that reaches someone may move it.
const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
// No player enters or loads this cell, so the session has no record of it.
const SyncCellId sync_unknown = sync_interior(0x999);

const SyncFormId lever_base{"Base.esm", 0xB1};
const SyncFormId quest_base{"Base.esm", 0xB2};

// static_placed() is given no base, so it is set afterwards; std::nullopt makes a placed reference
// that carries none.
ReferenceIdentity placed(std::optional<SyncFormId> base, const SyncCellId& cell = sync_workshop) {
    ReferenceIdentity r = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xC1}, cell);
    r.base = std::move(base);
    return r;
}

// Must stay below lever_base and sync_workshop: globals in one file are initialised in order of
// definition, and this call reads both.
const ReferenceIdentity lever = placed(lever_base);

class ActivationTest : public SessionTest {
protected:
    // Admits every player before any of them enters or loads a cell. Player 1 enters the workshop
    // first and is its simulator.
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 5; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(load_simulation_cell(session, PlayerId{4},
                                {.player_id = PlayerId{4}, .cell_id = workshop, .sync_cell_id = sync_workshop}));
        ok(enter_cell_as(session, PlayerId{5}, cellar, sync_cellar));
        // The first list allows, the second denies.
        set_activation_policy(session, ActivationPolicy({lever_base}, {}));
    }

    // Returns the raw result so that refusals can be examined; tests that expect success wrap the
    // call in ok(). The cell is passed apart from the reference, so the two can disagree.
    SessionResult activate(std::uint64_t activator, const ReferenceIdentity& reference = lever,
                           const SyncCellId& cell = sync_workshop) {
        return report_activation(session, PlayerId{activator}, {.reference = reference, .cell = cell});
    }
};

TEST_F(ActivationTest, AnAdmittedActivationReachesTheOthersInTheCellUnderOneNumber) {
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    const std::size_t logged = session.event_log.size();
    const Messages out = ok(activate(2));

    // The simulator, the other member and the loader; never the activator.
    ASSERT_THAT(targets(messages_of<Ev::RemoteActivation>(out)), ElementsAre(PlayerId{1}, PlayerId{3}, PlayerId{4}));
    // The check above looks at one event type; this total shows that nothing else was sent along
    // with it.
    ASSERT_EQ(out.size(), 3u);
    for (const OutboundMessage& m : out) {
        EXPECT_EQ(m.message, out.front().message);  // one event, shared
        EXPECT_EQ(*event_as<Ev::RemoteActivation>(m), (Ev::RemoteActivation{PlayerId{2}, lever}));
        EXPECT_EQ(m.event()->sequence, sequence);
        EXPECT_TRUE(m.event()->domain.is_global());
    }
    EXPECT_EQ(session.event_log.size(), logged) << "not kept in the event log";

    // The next one takes the next number.
    const Messages again = ok(activate(3));
    ASSERT_FALSE(again.empty());
    // The number advances per activation, not per recipient: if the first took 41, its three
    // messages all carry 41 and this one carries 42.
    EXPECT_EQ(again.front().event()->sequence, sequence + 1);
}

TEST_F(ActivationTest, APlayerWhoOnlyLoadedTheCellMayActivate) {
    EXPECT_THAT(targets(messages_of<Ev::RemoteActivation>(ok(activate(4)))),
                ElementsAre(PlayerId{1}, PlayerId{2}, PlayerId{3}));
}

TEST_F(ActivationTest, TheReportedCellDecidesNotTheCellOfTheIdentity) {
    // The identity names the cellar, the report the workshop.
    const Messages out = ok(activate(2, placed(lever_base, sync_cellar), sync_workshop));
    // Player 5, in the cellar the identity names, receives nothing.
    EXPECT_THAT(targets(messages_of<Ev::RemoteActivation>(out)), ElementsAre(PlayerId{1}, PlayerId{3}, PlayerId{4}));
}

TEST_F(ActivationTest, ServerCreatedReferencesAreJudgedByTheBaseTheyCarry) {
    const ReferenceIdentity created = ReferenceIdentity::server_created(ServerRefId{9}, sync_workshop, lever_base);
    // The three are players 2, 3 and 4, as player 1 activates.
    EXPECT_EQ(ok(activate(1, created)).size(), 3u);
    const ReferenceIdentity other = ReferenceIdentity::server_created(ServerRefId{10}, sync_workshop, quest_base);
    EXPECT_THAT(ok(activate(1, other)), IsEmpty());
}

TEST_F(ActivationTest, RefusalsSendNothingAndTakeNoNumber) {
    struct Case {
        const char* name;
        std::uint64_t activator;
        ReferenceIdentity reference;
        SyncCellId cell;
        std::optional<ActivationPolicy> policy;  // none: the fixture's
        // Without an error the report still succeeds, with an empty list of messages.
        std::optional<SessionError> error;
        std::string log;  // the one line, or empty
    };
    const std::string not_relayed =
        "TRACE vyr_server: activation not relayed: base is not in the activation allow list";
    // The first row breaks two rules at once, which pins their order: the connection is checked
    // before the cell, and yields an error without a log line. The last row puts the lever in both
    // lists, where denial wins.
    const std::vector<Case> cases = {
        {"reporter not connected, cell unknown too",
         9,
         lever,
         sync_unknown,
         {},
         E::PlayerNotConnected{PlayerId{9}},
         ""},
        {"cell never seen",
         2,
         lever,
         sync_unknown,
         {},
         {},
         "TRACE vyr_server: activation dropped: the server has never seen this cell activator=2 cell=" +
             protocol::to_string(sync_unknown)},
        {"reporter in another cell",
         5,
         lever,
         sync_workshop,
         {},
         {},
         "WARN vyr_server: activation rejected: reporter does not observe the cell activator=5 cell=" +
             protocol::to_string(sync_workshop)},
        {"base not admitted",
         2,
         placed(quest_base),
         sync_workshop,
         {},
         {},
         not_relayed + " activator=2 cell=" + protocol::to_string(sync_workshop) +
             " base=" + protocol::to_string(quest_base) + " policy_empty=false"},
        {"placed reference without a base",
         2,
         placed(std::nullopt),
         sync_workshop,
         {},
         {},
         not_relayed + " activator=2 cell=" + protocol::to_string(sync_workshop) + " base=none policy_empty=false"},
        {"no policy installed",
         2,
         lever,
         sync_workshop,
         ActivationPolicy{},
         {},
         not_relayed + " activator=2 cell=" + protocol::to_string(sync_workshop) +
             " base=" + protocol::to_string(lever_base) + " policy_empty=true"},
        {"denied although allowed",
         2,
         lever,
         sync_workshop,
         ActivationPolicy({lever_base}, {lever_base}),
         {},
         not_relayed + " activator=2 cell=" + protocol::to_string(sync_workshop) +
             " base=" + protocol::to_string(lever_base) + " policy_empty=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed before the capture starts, because installing a policy logs a line of its own
        // that would break the exact match below.
        if (c.policy) set_activation_policy(session, *c.policy);
        // Reading the next number does not take it; otherwise the comparison at the end of the
        // loop would fail.
        const std::uint64_t sequence = session.event_log.next_global_sequence();
        std::vector<std::string> lines;
        SessionResult result;
        {
            // The capture lives only in this block, so it sees the report alone and not the policy
            // reset below; the lines and the result are declared outside to outlive it.
            log::Capture capture("trace");
            result = activate(c.activator, c.reference, c.cell);
            lines = capture.lines();
        }
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            // Must hold before the result is dereferenced. A failed ASSERT leaves the whole test,
            // so later cases do not run.
            ASSERT_TRUE(result.has_value());
            EXPECT_THAT(*result, IsEmpty());
        }
        if (c.log.empty()) {
            EXPECT_THAT(lines, IsEmpty());
        } else {
            EXPECT_THAT(lines, ElementsAre(c.log));
        }
        EXPECT_EQ(session.event_log.next_global_sequence(), sequence);
        // Puts the fixture's policy back, since a case that names no policy counts on it.
        set_activation_policy(session, ActivationPolicy({lever_base}, {}));
    }
}

TEST_F(ActivationTest, AnActivationNobodyElseObservesTakesNoNumber) {
    const std::uint64_t sequence = session.event_log.next_global_sequence();
    log::Capture capture("trace");
    // Player 5 observes the cellar and the base is admitted, so nothing is refused; there is just
    // nobody else to tell. Unlike a refusal by policy, this leaves no trace line.
    EXPECT_THAT(ok(activate(5, placed(lever_base, sync_cellar), sync_cellar)), IsEmpty());
    EXPECT_EQ(session.event_log.next_global_sequence(), sequence);
    EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(ActivationTest, InstallingAPolicyReplacesTheOldOneWhole) {
    log::Capture capture("info");
    set_activation_policy(session, ActivationPolicy({quest_base, SyncFormId{"Base.esm", 0xB3}}, {lever_base}));
    // Counts the new lists alone: had the fixture's allowed lever been merged in, allowed would be
    // 3.
    EXPECT_THAT(capture.lines(), ElementsAre("INFO vyr_server: activation policy set allowed=2 denied=1"));
    EXPECT_FALSE(session.settings.activation_policy.allows(lever_base));
    EXPECT_TRUE(session.settings.activation_policy.allows(quest_base));
}

}  // namespace
}  // namespace vyr::server::testing
