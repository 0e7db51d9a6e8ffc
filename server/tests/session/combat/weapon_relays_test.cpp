// Weapon, melee and projectile relays: inputs routed to the cell's simulator,
// cosmetic copies to the acting player's interest set, and actors' weapon
// events to the cell's audience.
//
// The world: players 1, 2 and 3 stand in the workshop (1 entered first and
// simulates it) and see each other; player 4 stands in the cellar and
// simulates it; player 5 stands alone in the still room, which it no longer
// simulates; player 6 is connected but stands nowhere.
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
using protocol::WeaponAction;
namespace E = session_errors;

// The workshop and the cellar are entered with a portable id as well. The still room has none here
// because player 5 enters it with the local id alone.
const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
const CellId still_room = interior(0x300);

const SyncFormId rifle{"Base.esm", 0x4F};
// The gunner's identity names the workshop for good, while the cell in a report is passed
// separately. The cellar report further down uses this same actor, so the audience there follows
// the reported cell and not the identity.
const ReferenceIdentity gunner = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xA1}, sync_workshop);

// The three input builders differ in their client times, 77, 78 and 79, so an expected log line
// also shows which kind of input it came from.
protocol::MeleeActionInput swing() {
    protocol::MeleeActionInput input;
    input.weapon = rifle;
    input.attack = protocol::MeleeAttackKind::Bash;
    input.client_time_micros = 77;
    return input;
}
protocol::WeaponFireInput fire() {
    protocol::WeaponFireInput input;
    input.weapon = rifle;
    input.client_time_micros = 78;
    return input;
}
protocol::ProjectileLaunchInput launch() {
    protocol::ProjectileLaunchInput input;
    input.projectile = SyncFormId{"Base.esm", 0x9A};
    input.weapon = rifle;
    input.client_time_micros = 79;
    return input;
}
protocol::WeaponEvent weapon_event(WeaponAction action) { return protocol::WeaponEvent{rifle, action}; }

class WeaponRelayTest : public SessionTest {
protected:
    void SetUp() override {
        // Admission comes first for all six, because entering a cell needs a connected player. The
        // order of entry matters too: player 1 reaches the workshop before 2 and 3 and so becomes
        // its simulator.
        for (std::uint64_t id = 1; id <= 6; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
        ok(enter_cell_as(session, PlayerId{5}, still_room));
        // Unloading takes the simulation away from player 5 but does not move the player, which
        // gives a cell with somebody in it and nobody simulating it.
        ok(unload_simulation_cell(session, PlayerId{5}, {.player_id = PlayerId{5}, .cell_id = still_room}));
        ASSERT_EQ(session.cells.authority_of(still_room), nullptr);
    }

    // All the messages carry one shared event with one number.
    static void expect_one_number(const Messages& messages) {
        // front() is evaluated only inside the loop, so an empty list passes without touching a
        // missing element. Callers pin the recipients separately, since this check alone would
        // accept no messages at all.
        for (const OutboundMessage& m : messages) EXPECT_EQ(m.message, messages.front().message);
    }
};

TEST_F(WeaponRelayTest, MeleeBySimulatorStaysLocalButIsStillSeen) {
    log::Capture capture;
    // The size is taken before the call because the cosmetic copies must leave the event log as it
    // was, although they are sent to two players.
    const std::size_t logged = session.event_log.size();
    const Messages m = ok(report_melee_action_input(session, PlayerId{1}, {.input = swing()}));
    EXPECT_EQ(describe(m), "2:RemoteMeleeAction 3:RemoteMeleeAction");
    expect_one_number(m);
    EXPECT_TRUE(m[0].event()->domain.is_global());
    EXPECT_EQ(*event_as<Ev::RemoteMeleeAction>(m[0]), (Ev::RemoteMeleeAction{PlayerId{1}, swing()}));
    EXPECT_EQ(session.event_log.size(), logged);
    // The whole line is compared, fields included. Attacker and simulator are both 1, and
    // cosmetic_targets=2 counts players 2 and 3.
    EXPECT_THAT(capture.lines(),
                ElementsAre("TRACE vyr_server::combat: melee action kept local because attacker is cell authority "
                            "attacker=1 simulator=1 cell_id=interior:00000100 weapon=Base.esm:0000004F attack=Bash "
                            "cosmetic_targets=2 client_time_micros=77"));
}

TEST_F(WeaponRelayTest, MeleeByAnotherPlayerGoesToTheSimulatorFirst) {
    // Read before the swing: the event for the simulator has to take exactly this number from the
    // workshop's own sequence.
    const std::uint64_t cell_sequence = *session.event_log.next_cell_sequence(workshop);
    const std::size_t logged = session.event_log.size();
    const Messages m = ok(report_melee_action_input(session, PlayerId{2}, {.input = swing()}));
    // Player 1 also sees player 2, yet gets only the request to simulate and no cosmetic copy, so
    // one swing does not reach it twice. The assertion stops the test here because both messages
    // are indexed below.
    ASSERT_EQ(describe(m), "1:SimulateMeleeAction 3:RemoteMeleeAction");
    EXPECT_EQ(m[0].event()->sequence, cell_sequence);
    EXPECT_FALSE(m[0].event()->domain.is_global());
    EXPECT_EQ(*event_as<Ev::SimulateMeleeAction>(m[0]), (Ev::SimulateMeleeAction{PlayerId{2}, swing()}));
    EXPECT_TRUE(m[1].event()->domain.is_global());
    // Two messages go out but the log grows by one: the cell event is kept, the global cosmetic
    // copy is not.
    EXPECT_EQ(session.event_log.size(), logged + 1);
}

TEST_F(WeaponRelayTest, FireInputGoesToTheSimulatorOnly) {
    // Either an error is expected or a list of messages. An empty list with no error means the
    // input was accepted and nobody had to be told.
    struct Case {
        std::uint64_t shooter;
        std::optional<SessionError> error;
        std::string messages;
    };
    // Player 5 does stand in a cell, but without a simulator there is nobody to route the shot to,
    // and the answer is the same error as for player 6, who stands nowhere.
    const std::vector<Case> cases = {
        {9, SessionError{E::PlayerNotConnected{PlayerId{9}}}, ""},
        {6, SessionError{E::PlayerNotInCell{PlayerId{6}}}, ""},
        {5, SessionError{E::PlayerNotInCell{PlayerId{5}}}, ""},  // a cell nobody simulates
        {1, {}, ""},                                             // the simulator's own shot
        {2, {}, "1:SimulateWeaponFire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shooter);
        const std::size_t logged = session.event_log.size();
        const SessionResult r = report_weapon_fire_input(session, PlayerId{c.shooter}, {.input = fire()});
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(describe(*r), c.messages);
        // Each message here is a logged cell event, so the growth equals the message count: 0 for
        // player 1's own shot and 1 for player 2's.
        EXPECT_EQ(session.event_log.size(), logged + r->size());
    }
    // Capturing starts after the table, so the trace of player 1's earlier shot in the loop is not
    // among the lines compared.
    log::Capture capture;
    ok(report_weapon_fire_input(session, PlayerId{1}, {.input = fire()}));
    EXPECT_THAT(capture.lines(),
                ElementsAre("TRACE vyr_server::combat: weapon fire input kept local because shooter is cell "
                            "authority shooter=1 cell_id=interior:00000100 weapon=Base.esm:0000004F "
                            "client_time_micros=78"));
}

TEST_F(WeaponRelayTest, WeaponEventsSkipTheSimulatorOnlyForShots) {
    // This capture stays open over the accepted, the empty and the refused reports alike, and the
    // check further down expects none of them to log.
    log::Capture capture;
    // Player 1 is left out although it sees player 2. The shot reaches the simulator by the fire
    // input instead, so only player 3 needs this event.
    EXPECT_EQ(describe(ok(report_weapon_event(session, PlayerId{2},
                                              {.event = weapon_event(WeaponAction::Fire), .projectile = launch()}))),
              "3:RemoteWeaponEvent");
    // A reload has no such separate route to the simulator, so player 1 is told like any other
    // observer.
    const Messages reload =
        ok(report_weapon_event(session, PlayerId{2}, {.event = weapon_event(WeaponAction::Reload), .projectile = {}}));
    EXPECT_EQ(describe(reload), "1:RemoteWeaponEvent 3:RemoteWeaponEvent");
    expect_one_number(reload);
    EXPECT_EQ(*event_as<Ev::RemoteWeaponEvent>(reload[0]),
              (Ev::RemoteWeaponEvent{PlayerId{2}, weapon_event(WeaponAction::Reload), std::nullopt}));
    // The simulator's own shot reaches everybody it sees.
    EXPECT_EQ(describe(ok(report_weapon_event(session, PlayerId{1},
                                              {.event = weapon_event(WeaponAction::Fire), .projectile = {}}))),
              "2:RemoteWeaponEvent 3:RemoteWeaponEvent");
    // Standing nowhere is no error for a weapon event, unlike for a fire input: the call succeeds
    // and has no recipients.
    EXPECT_THAT(
        ok(report_weapon_event(session, PlayerId{6}, {.event = weapon_event(WeaponAction::Fire), .projectile = {}})),
        IsEmpty());
    EXPECT_EQ(report_weapon_event(session, PlayerId{9}, {.event = weapon_event(WeaponAction::Fire), .projectile = {}})
                  .error(),
              SessionError{E::PlayerNotConnected{PlayerId{9}}});
    EXPECT_THAT(capture.lines(), IsEmpty());

    // Outside any cell nobody is set aside, even for a shot.
    ok(leave_current_cell(session, PlayerId{2}, true));
    // Players 1 and 3 still receive the shot after player 2 has left the workshop, so sharing the
    // cell is not what makes them recipients.
    EXPECT_EQ(describe(ok(report_weapon_event(session, PlayerId{2},
                                              {.event = weapon_event(WeaponAction::Fire), .projectile = {}}))),
              "1:RemoteWeaponEvent 3:RemoteWeaponEvent");
}

TEST_F(WeaponRelayTest, ProjectileLaunchesReachTheInterestSet) {
    // Here the simulator is not set aside: player 1 gets the launch along with player 3.
    const Messages m = ok(report_projectile_launch_input(session, PlayerId{2}, {.input = launch()}));
    EXPECT_EQ(describe(m), "1:RemoteProjectileLaunch 3:RemoteProjectileLaunch");
    expect_one_number(m);
    EXPECT_EQ(*event_as<Ev::RemoteProjectileLaunch>(m[0]), (Ev::RemoteProjectileLaunch{PlayerId{2}, launch()}));

    log::Capture capture;
    // A launch nobody receives must not use up a global number, so the next number is compared
    // before and after the dropped call.
    const std::uint64_t before = session.event_log.next_global_sequence();
    EXPECT_THAT(ok(report_projectile_launch_input(session, PlayerId{6}, {.input = launch()})), IsEmpty());
    EXPECT_EQ(session.event_log.next_global_sequence(), before);
    EXPECT_THAT(capture.lines(),
                ElementsAre("TRACE vyr_server::combat: projectile launch dropped: nobody in the shooter's interest "
                            "set shooter=6 projectile=Base.esm:0000009A client_time_micros=79"));
    EXPECT_EQ(report_projectile_launch_input(session, PlayerId{9}, {.input = launch()}).error(),
              SessionError{E::PlayerNotConnected{PlayerId{9}}});
}

TEST_F(WeaponRelayTest, ActorWeaponEventsReachTheCellAudience) {
    // Actor, action and projectile stay fixed, so the reports below differ only in who reports,
    // for which cell, and how many shots.
    const auto report = [&](std::uint64_t reporter, const SyncCellId& cell, std::uint8_t shots) {
        return report_actor_weapon_event(session, PlayerId{reporter},
                                         {.actor = gunner,
                                          .actor_cell = cell,
                                          .event = weapon_event(WeaponAction::Fire),
                                          .shots = shots,
                                          .projectile = launch()});
    };
    // The first number is the reported shot count and the second the relayed one. A count of 0
    // goes out as 1, while 5 passes unchanged.
    for (const auto& [reported, relayed] : {std::pair{0, 1}, std::pair{5, 5}}) {
        SCOPED_TRACE(reported);
        const Messages m = ok(report(1, sync_workshop, static_cast<std::uint8_t>(reported)));
        ASSERT_EQ(describe(m), "2:RemoteActorWeaponEvent 3:RemoteActorWeaponEvent");
        expect_one_number(m);
        EXPECT_EQ(event_as<Ev::RemoteActorWeaponEvent>(m[0])->shots, relayed);
        EXPECT_EQ(event_as<Ev::RemoteActorWeaponEvent>(m[0])->actor, gunner);
    }

    log::Capture capture("info");
    // The error names the refused reporter first and the cell's actual simulator second, here 2
    // and then 1.
    EXPECT_EQ(report(2, sync_workshop, 1).error(), (SessionError{E::NotCellAuthority{PlayerId{2}, PlayerId{1}}}));
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith("WARN vyr_server::authority: cell authority write rejected: "
                                                        "reporter is not the cell authority player_id=2")));
    // Player 1 does simulate a cell, but this portable id was never tied to one, so the lookup
    // fails before any holder could be named.
    EXPECT_EQ(report(1, sync_interior(0x999), 1).error(), SessionError{E::UnknownCell{}});
    // Drops what the refused reports logged, so the last check sees the cellar report alone.
    capture.clear();
    // Observed by the simulator alone: nobody to tell, nothing logged.
    EXPECT_THAT(ok(report(4, sync_cellar, 1)), IsEmpty());
    EXPECT_THAT(capture.lines(), IsEmpty());
}

}  // namespace
}  // namespace vyr::server::testing
