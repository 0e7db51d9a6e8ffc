// The damage relay and detection routing: which reports count and whose game
// hears of them.
//
// The world: players 1, 2 and 3 stand in the workshop (1 entered first and
// simulates it); player 4 stands in the cellar and simulates it; player 5
// stands in the exterior cell (0, 0) and simulates it, player 7 in the
// neighbouring (1, 0); player 6 is connected but stands nowhere. The attic is
// a known cell that nobody simulates.
#include <functional>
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
using protocol::DamageInfo;
using protocol::DamageSource;
using protocol::ReferenceIdentity;
namespace E = session_errors;

// Places come in two forms: the CellId that the session keys its authority by, and the portable
// SyncCellId that actor damage and detection reports carry. Both halves of a pair must use the
// same number, because the tests enter a cell by one form and may report against it by the other.
const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
const CellId attic = interior(0x300);
const SyncCellId sync_attic = sync_interior(0x300);
// No CellId is paired with this id and SetUp never teaches it to the session, so a report naming
// it must stop at the mapping step, before anyone asks who simulates the cell.
const SyncCellId sync_unknown = sync_interior(0x999);

// The identity says workshop, yet some cases send it beside the attic, the cellar or an exterior
// cell. The refusals expected there follow the cell field of the report, not the cell inside this
// identity.
const ReferenceIdentity raider = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xA1}, sync_workshop);
// The world attacker case expects base_damage=12.5, damage_type=Energy and critical=true in the
// log for this value, so a change here needs a change to that text.
const DamageInfo shot{12.5f, protocol::DamageType::Energy, 3, 0x01, 4.0f};

// Nothing is looked up here, so an id that was never admitted still gives a well-formed source.
// The refusal cases rely on that for players 8 and 9.
DamageSource by_player(std::uint64_t id) { return DamageSource::Player{PlayerId{id}}; }
DamageSource by_actor(const ReferenceIdentity& reference) { return DamageSource::Actor{reference}; }

// One report, what it must return and the one line it must write.
struct Case {
    std::string name;
    // Held as a callable so that `run` can open the log capture first. A report made while the
    // table is being built would write its line outside the capture.
    std::function<SessionResult()> report;
    // When empty, the call must succeed. Together with empty `messages` that describes a report
    // which is dropped with a log line but is no error to the caller, such as self-damage.
    std::optional<SessionError> error;
    std::string messages;  // `describe` of a success
    std::string log;       // the start of the one line written; empty for none
};

// The cases of one table share one session, so each runs on the state its predecessors left. That
// includes the global sequence, which accepted reports advance.
class DamageTest : public SessionTest {
protected:
    void SetUp() override {
        // Players 8 and 9 are never admitted; the tests use them as ids without a connection.
        // Player 6 is admitted but skipped by the entries below.
        for (std::uint64_t id = 1; id <= 7; ++id) admit(id);
        // Ascending order lets player 1 in first. Expectations such as NotCellAuthority{2, 1} and
        // "simulator=1" depend on that.
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
        ok(enter_cell_as(session, PlayerId{5}, exterior(0, 0), sync_exterior(0, 0)));
        ok(enter_cell_as(session, PlayerId{7}, exterior(1, 0), sync_exterior(1, 0)));
        // Nobody enters the attic, so its mapping has to be taught by hand. Without this line the
        // attic case in the actor damage test would end at the unmapped cell refusal and never
        // reach the missing simulator.
        session.cells.learn_sync_cell(sync_attic, attic);
    }

    // Dereferences the authority unchecked, so the cell must have a simulator. Callers that may
    // name the attic have to test for one first.
    std::uint64_t generation(const CellId& cell) const { return session.cells.authority_of(cell)->generation; }

    // Fills in a report that is valid apart from what the caller varies. Leaving `carried` out
    // sends the current generation, so a case about another check cannot fail on a stale one by
    // accident.
    SessionResult authority_damage(std::uint64_t reporter, DamageSource attacker, const CellId& cell,
                                   std::uint64_t victim, std::optional<std::uint64_t> carried = std::nullopt) {
        // The attic has no generation to read. The 1 merely fills the field, since that case
        // expects the authority check to refuse the report before the generation counts.
        const std::uint64_t current = session.cells.authority_of(cell) ? generation(cell) : 1;
        return report_authority_damage(session, PlayerId{reporter},
                                       {.attacker = attacker,
                                        .attacker_cell = cell,
                                        .victim = PlayerId{victim},
                                        .authority_generation = carried.value_or(current),
                                        .damage = shot});
    }

    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Opened anew for each case and before the call, so the lines belong to this case
            // alone. The default level must let TRACE through, because the skipped reports are
            // expected to write at that level.
            log::Capture capture;
            // Compares the size of the event log, not its sequence: an accepted report takes a
            // global number and must still leave the size as it was.
            const std::size_t logged_before = session.event_log.size();
            const SessionResult result = c.report();
            if (c.error) {
                // A fatal assertion leaves `run` at once, so the remaining cases are not run. It
                // has to be fatal, because error() may not be read from a result that holds a
                // value.
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), *c.error);
            } else {
                ASSERT_TRUE(result.has_value()) << fmt::format("{:?}", result.error());
                EXPECT_EQ(describe(*result), c.messages);
            }
            if (c.log.empty()) {
                EXPECT_THAT(capture.lines(), IsEmpty());
            } else {
                // A single matcher in ElementsAre demands exactly one line. The prefix match lets
                // a case stop before fields it does not care about, for example after
                // "attacker=Actor(".
                EXPECT_THAT(capture.lines(), ElementsAre(StartsWith(c.log)));
            }
            EXPECT_EQ(session.event_log.size(), logged_before) << "nothing here is logged";
        }
    }
};

TEST_F(DamageTest, PlayerDamageReachesTheVictimWithConsecutiveGlobalNumbers) {
    // Reading the next number does not take it, so the first relay must carry exactly this value
    // and the second the one after.
    const std::uint64_t first = session.event_log.next_global_sequence();
    const Messages a = ok(relay_damage(session, by_player(2), PlayerId{3}, shot));
    const Messages b = ok(relay_damage(session, by_player(4), PlayerId{3}, shot));
    // Fatal, because the lines below index the first message of each list.
    ASSERT_EQ(describe(a), "3:IncomingDamage");
    ASSERT_EQ(describe(b), "3:IncomingDamage");
    EXPECT_EQ(a[0].event()->sequence, first);
    EXPECT_EQ(b[0].event()->sequence, first + 1);
    EXPECT_TRUE(a[0].event()->domain.is_global());
    // Nothing relates attacker and victim: a hit from another cell counts.
    EXPECT_EQ(*event_as<Ev::IncomingDamage>(b[0]), (Ev::IncomingDamage{by_player(4), shot}));
}

// The two kinds of refusal differ: a missing connection is returned as an error and writes no
// line, while self-damage succeeds with no message and writes a warning. The world case uses
// player 6, who stands in no cell, so being connected is enough to receive damage.
TEST_F(DamageTest, PlayerDamageRefusals) {
    run({
        {"attacker not connected", [&] { return relay_damage(session, by_player(9), PlayerId{3}, shot); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"victim not connected", [&] { return relay_damage(session, by_player(2), PlayerId{9}, shot); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"self-damage",
         [&] { return relay_damage(session, by_player(2), PlayerId{2}, shot); },
         {},
         "",
         "WARN vyr_server::combat: damage report rejected: attacker and victim are the same player attacker=2"},
        {"a world attacker is not looked up",
         [&] { return relay_damage(session, DamageSource::World{}, PlayerId{6}, shot); },
         {},
         "6:IncomingDamage",
         "INFO vyr_server::combat: damage reported and relayed to victim attacker=World victim=6 base_damage=12.5 "
         "damage_type=Energy critical=true"},
    });
    // Repeats the self-hit outside the table, because `run` watches the size of the event log and
    // would not notice a sequence number being used up.
    const std::uint64_t before = session.event_log.next_global_sequence();
    ok(relay_damage(session, by_player(2), PlayerId{2}, shot));
    EXPECT_EQ(session.event_log.next_global_sequence(), before) << "a refusal takes no number";
}

// Several cases break more than one rule at once, and the expected result shows which check comes
// first. With attacker 8 and victim 9 both unconnected, the error names 9. With reporter 2 and
// attacker 4, the reporter is not the simulator either, yet the cell mismatch is what gets logged.
TEST_F(DamageTest, AuthorityDamageChecksInOrder) {
    // Read once, before the table, so that the stale case sends current - 1 and expects the same
    // pair of numbers back in its error. This holds as long as no case changes who simulates the
    // workshop.
    const std::uint64_t current = generation(workshop);
    // World and actor sources skip the attacker lookup, which is how the attic and player 6 cases
    // get as far as the later checks. The self-hit passes every check here and is refused with the
    // same warning that relay_damage gives.
    run({
        {"reporter not connected", [&] { return authority_damage(9, by_player(9), workshop, 3); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"victim not connected, before the attacker", [&] { return authority_damage(1, by_player(8), workshop, 9); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"player attacker not connected", [&] { return authority_damage(1, by_player(9), workshop, 3); },
         SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"player attacker in no cell", [&] { return authority_damage(1, by_player(6), workshop, 3); },
         SessionError{E::PlayerNotInCell{PlayerId{6}}}, "", ""},
        {"player attacker in another cell, before the authority check",
         [&] { return authority_damage(2, by_player(4), workshop, 3); },
         {},
         "",
         "WARN vyr_server::combat: authority damage report rejected: reported cell is not the attacker's cell "
         "reporter=2 attacker=Player(4) victim=3 cell_id=interior:00000100 known_cell=interior:00000200"},
        {"reporter is not the simulator", [&] { return authority_damage(2, by_actor(raider), workshop, 3); },
         SessionError{E::NotCellAuthority{PlayerId{2}, PlayerId{1}}}, "",
         "WARN vyr_server::combat: authority damage report rejected: reporter is not the attacker's cell authority "
         "reporter=2 attacker=Actor("},
        {"nobody simulates the cell", [&] { return authority_damage(1, DamageSource::World{}, attic, 3); },
         SessionError{E::NotCellAuthority{PlayerId{1}, std::nullopt}}, "",
         "WARN vyr_server::combat: authority damage report rejected: reporter is not the attacker's cell authority "
         "reporter=1 attacker=World victim=3 cell_id=interior:00000300 simulator=None"},
        {"generation one below the current",
         [&] { return authority_damage(1, by_actor(raider), workshop, 3, current - 1); },
         SessionError{E::StaleAuthorityGeneration{PlayerId{1}, current, current - 1}}, "",
         "WARN vyr_server::combat: authority damage report rejected: stale authority generation"},
        {"victim has left the attacker cell",
         [&] { return authority_damage(1, by_actor(raider), workshop, 4); },
         {},
         "",
         "WARN vyr_server::combat: authority damage report rejected: victim is no longer in the attacker's cell"},
        {"victim in no cell",
         [&] { return authority_damage(1, DamageSource::World{}, workshop, 6); },
         {},
         "",
         "WARN vyr_server::combat: authority damage report rejected: victim is no longer in the attacker's cell "
         "reporter=1 attacker=World victim=6 cell_id=interior:00000100 victim_cell=None"},
        {"a player hurting himself passes the checks and is refused as self-damage",
         [&] { return authority_damage(1, by_player(3), workshop, 3); },
         {},
         "",
         "WARN vyr_server::combat: damage report rejected: attacker and victim are the same player attacker=3"},
        {"an actor's hit on a player in the cell",
         [&] { return authority_damage(1, by_actor(raider), workshop, 3); },
         {},
         "3:IncomingDamage",
         "INFO vyr_server::combat: damage reported and relayed to victim"},
        {"a player's hit reported by the simulator",
         [&] { return authority_damage(1, by_player(2), workshop, 3); },
         {},
         "3:IncomingDamage",
         "INFO vyr_server::combat: damage reported and relayed to victim"},
    });
}

TEST_F(DamageTest, AuthorityDamageKeepsTheActorAttackerUnchanged) {
    // The table compares just the message kind and the log. Here the whole payload is compared, so
    // the victim must see the raider as attacker and not player 1, who sent the report.
    const Messages m = ok(authority_damage(1, by_actor(raider), workshop, 2));
    ASSERT_EQ(describe(m), "2:IncomingDamage");
    EXPECT_EQ(*event_as<Ev::IncomingDamage>(m[0]), (Ev::IncomingDamage{by_actor(raider), shot}));
}

// The message goes to whoever simulates the victim's cell, since the victim is an actor. The table
// walks the checks in turn: connection, cell mapping, a simulator exists, the attacker is not that
// simulator, the attacker observes the cell.
TEST_F(DamageTest, ActorDamageGoesToTheSimulatorOfAnObservedCell) {
    const auto hit = [&](std::uint64_t attacker, const SyncCellId& cell) {
        // Captures the id and the cell by copy, because the parameters of `hit` are gone by the
        // time `run` calls the inner lambda.
        return [this, attacker, cell] {
            return report_actor_damage(session, PlayerId{attacker},
                                       {.victim = raider, .victim_cell = cell, .damage = shot});
        };
    };
    // Player 7 stands in (1, 0), next to the reported (0, 0), which player 5 simulates. The
    // earlier checks therefore pass and the missing observation alone decides: being a neighbour
    // is not enough.
    run({
        {"attacker not connected", hit(9, sync_workshop), SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"a cell nobody reported",
         hit(2, sync_unknown),
         {},
         "",
         "WARN vyr_server::combat: actor damage report refused: portable cell id is not mapped to a known cell "
         "attacker=2 victim_cell=interior:Base.esm:00000999"},
        {"a known cell nobody simulates",
         hit(2, sync_attic),
         {},
         "",
         "WARN vyr_server::combat: actor damage report refused: nobody simulates the victim's cell"},
        {"the simulator's own hit",
         hit(1, sync_workshop),
         {},
         "",
         "TRACE vyr_server::combat: actor damage report skipped: attacker is the victim's cell authority"},
        {"an exterior cell the attacker neither stands in nor loaded",
         hit(7, sync_exterior(0, 0)),
         {},
         "",
         "WARN vyr_server::combat: actor damage report refused: attacker does not observe the victim's cell"},
        {"accepted",
         hit(2, sync_workshop),
         {},
         "1:IncomingActorDamage",
         "INFO vyr_server::combat: actor damage reported and routed to the cell authority attacker=2 simulator=1"},
    });
    const Messages m =
        ok(report_actor_damage(session, PlayerId{3}, {.victim = raider, .victim_cell = sync_workshop, .damage = shot}));
    ASSERT_EQ(m.size(), 1u);
    // The event names the player who hit, not the simulator receiving it.
    EXPECT_EQ(*event_as<Ev::IncomingActorDamage>(m[0]), (Ev::IncomingActorDamage{PlayerId{3}, raider, shot}));
}

TEST_F(DamageTest, DetectionGoesToTheSimulatorOfAnObservedCell) {
    // The cellar's simulator unloads it with nobody to take over.
    ok(unload_simulation_cell(session, PlayerId{4}, {.player_id = PlayerId{4}, .cell_id = cellar}));
    // Guards the premise of the cellar case. The cell stays mapped from player 4's entry but has
    // no simulator, so the report must end at "nobody simulates" and not at the mapping refusal.
    ASSERT_EQ(session.cells.authority_of(cellar), nullptr);
    const auto detect = [&](std::uint64_t detected, const SyncCellId& cell) {
        return [this, detected, cell] {
            return report_actor_detected_player(session, PlayerId{detected}, {.actor = raider, .actor_cell = cell});
        };
    };
    // The checks mirror those of actor damage, with the detected player as the reporter. A
    // simulator's own detection is skipped at TRACE, since the message would go back to its
    // sender.
    run({
        {"reporter not connected", detect(9, sync_workshop), SessionError{E::PlayerNotConnected{PlayerId{9}}}, "", ""},
        {"a cell nobody reported",
         detect(2, sync_unknown),
         {},
         "",
         "WARN vyr_server::detection: actor detection report refused: portable cell id is not mapped to a known "
         "cell detected=2 actor_cell=interior:Base.esm:00000999"},
        {"a simulator unloaded and not replaced",
         detect(4, sync_cellar),
         {},
         "",
         "WARN vyr_server::detection: actor detection report refused: nobody simulates the actor's cell"},
        {"the simulator's own detection",
         detect(1, sync_workshop),
         {},
         "",
         "TRACE vyr_server::detection: actor detection report skipped: reporter is the actor's cell authority"},
        {"a neighbouring exterior cell the reporter does not observe",
         detect(7, sync_exterior(0, 0)),
         {},
         "",
         "WARN vyr_server::detection: actor detection report refused: reporter does not observe the actor's cell"},
        {"accepted",
         detect(3, sync_workshop),
         {},
         "1:ActorDetectedPlayer",
         "INFO vyr_server::detection: actor detection reported and routed to the cell authority detected=3 "
         "simulator=1"},
    });
    // Read after the table, whose accepted case has already taken a number.
    const std::uint64_t before = session.event_log.next_global_sequence();
    const Messages m =
        ok(report_actor_detected_player(session, PlayerId{2}, {.actor = raider, .actor_cell = sync_workshop}));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(*event_as<Ev::ActorDetectedPlayer>(m[0]), (Ev::ActorDetectedPlayer{raider, PlayerId{2}}));
    EXPECT_EQ(m[0].event()->sequence, before);
    // Player 1 simulates the workshop, so this report is skipped. The sequence stands at before +
    // 1 from player 2's detection alone.
    ok(report_actor_detected_player(session, PlayerId{1}, {.actor = raider, .actor_cell = sync_workshop}));
    EXPECT_EQ(session.event_log.next_global_sequence(), before + 1) << "a skipped detection takes no number";
}

}  // namespace
}  // namespace vyr::server::testing
