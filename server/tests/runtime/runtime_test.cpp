/*
 * Drives a session runtime through its public calls and checks what comes back. Players join
 * directly, their commands wait in a queue, and one tick applies them in order of arrival, then
 * runs the bleed-out sweep and the handover of stalled cells. The tick returns the outbound
 * messages and the errors it collected, and a failed command does not stop those after it.
 * Requests are answered outside the tick, from the state the last one left. Time comes from a
 * counter that the tests advance by hand, so deadlines pass without waiting.
 */
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include <gmock/gmock.h>

#include "log/log.hpp"
#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using M = protocol::ReliableClientMessage;
namespace errors = session_errors;

class RuntimeTest : public ::testing::Test {
protected:
    // The clock in seconds, shared with the runtime's clock function: raising it here moves the
    // runtime's time. It must be declared before the runtime, whose initialiser copies the
    // pointer, since members are initialised in order of declaration.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    SessionRuntime runtime{[clock = now] { return *clock; }};
    const CellId cell = interior(0x10);

    // Takes effect at once, without a tick. Ids are handed out from 1 in order of joining, so
    // tests join key 1 before key 2 to have key and player id agree.
    void join(std::uint8_t key) {
        ASSERT_TRUE(runtime.connect_player_with_identity(local_key(key), profile("p")).has_value());
    }
    // Queues a message as sent by the actor, who need not be the player the message names, nor
    // even be connected. Nothing is applied before the next tick.
    template <class Kind>
    void queue(std::uint64_t actor, Kind kind) {
        runtime.queue(client_command(PlayerId{actor}, std::move(kind)));
    }
    // Ticks as well, so anything queued earlier is applied too. The first player to enter a cell
    // becomes its simulator, which the handover tests rely on.
    void enter(std::uint64_t id) {
        queue(id, M::EnterCell{PlayerId{id}, cell, std::nullopt});
        ASSERT_TRUE(runtime.tick().errors.empty());
    }
};

TEST_F(RuntimeTest, AnEmptyTickStillSweepsAndSummarises) {
    log::Capture capture;
    const TickResult r = runtime.tick();
    EXPECT_TRUE(r.outbound.empty());
    EXPECT_TRUE(r.errors.empty());
    // Matches the whole capture, so an idle tick logs its summary and nothing else.
    EXPECT_THAT(capture.lines(), ElementsAre("TRACE vyr_server::runtime: runtime tick complete command_count=0 "
                                             "outbound_count=0 error_count=0"));
}

TEST_F(RuntimeTest, CommandsApplyInArrivalOrderAndFailuresAreCollected) {
    join(1);
    join(2);
    log::Capture capture;
    queue(1, M::EnterCell{PlayerId{1}, cell, std::nullopt});
    // Player 7 never joined, so this command fails between two good ones; player 2's entry after
    // it must still be applied.
    queue(7, M::LeaveCell{PlayerId{7}});
    queue(2, M::EnterCell{PlayerId{2}, cell, std::nullopt});
    EXPECT_EQ(runtime.queued(), 3u);
    const TickResult r = runtime.tick();
    EXPECT_EQ(runtime.queued(), 0u);

    const auto entered = messages_of<Ev::PlayerEnteredCell>(r.outbound);
    ASSERT_EQ(entered.size(), 3u);  // 1 to itself, then 2's entry to 1 and 2
    EXPECT_EQ(event_as<Ev::PlayerEnteredCell>(*entered[0])->player_id, PlayerId{1});
    EXPECT_EQ(event_as<Ev::PlayerEnteredCell>(*entered[2])->player_id, PlayerId{2});

    // The error keeps the command that failed, so a caller can tell which of the three it was.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(to_debug_string(r.errors[0].command), "ClientCommand(7, LeaveCell { player_id: 7 })");
    EXPECT_EQ(r.errors[0].error, CommandError{SessionError{errors::PlayerNotConnected{PlayerId{7}}}});

    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    // The summary comes last and has its own wording when something failed. The outbound count is
    // read from the result, because entering a cell sends other events besides the three counted
    // above.
    EXPECT_EQ(records.back().text(), fmt::format("TRACE vyr_server::runtime: runtime tick complete with errors "
                                                 "command_count=3 outbound_count={} error_count=1",
                                                 r.outbound.size()));
    EXPECT_THAT(capture.lines(), ::testing::Contains("WARN vyr_server::runtime: runtime command failed "
                                                     "command=ClientCommand(7, LeaveCell { player_id: 7 }) "
                                                     "error=PlayerNotConnected(7)"));
}

TEST_F(RuntimeTest, StalledCellHandoverRunsAfterTheCommands) {
    join(1);
    join(2);
    enter(1);  // 1 simulates the cell
    enter(2);
    *now += 10;  // 1 has not ticked its world since
    // Player 2's world tick shows that its world is running, which lets it take over the cell. The
    // snapshot also puts a datagram for player 1 into the output, which marks where the commands'
    // messages lie.
    queue(2, snapshot_of(PlayerId{2}, cell, {}, 1, /*world_tick=*/1));
    const TickResult r = runtime.tick();
    ASSERT_TRUE(r.errors.empty());
    ASSERT_FALSE(r.outbound.empty());
    // The size of the list stands for "no handover found", and the loop replaces it only once, so
    // it keeps the first handover. It is checked against the size before the order is compared;
    // otherwise a missing handover would pass as one that came last.
    std::size_t last_datagram = 0, first_handover = r.outbound.size();
    for (std::size_t i = 0; i < r.outbound.size(); ++i) {
        if (r.outbound[i].event() == nullptr) last_datagram = i;
        if (event_as<Ev::CellAuthorityAssigned>(r.outbound[i]) && first_handover == r.outbound.size()) {
            first_handover = i;
        }
    }
    ASSERT_LT(first_handover, r.outbound.size());
    EXPECT_LT(last_datagram, first_handover);
    EXPECT_EQ(runtime.session().cells.authority_of(cell)->simulator, PlayerId{2});
}

TEST_F(RuntimeTest, SpecialDispatchRules) {
    join(1);
    // Damage from an attacker who is not connected relays nothing.
    queue(5, M::ReportDamage{PlayerId{1}, {}});
    // A pause declaration never fails and sends nothing, even from a stranger.
    queue(5, M::DeclareWorldPause{true, protocol::WorldPauseReason::Menu});
    runtime.queue(RuntimeCommand::DisconnectPlayer{PlayerId{5}});
    // Three commands give two errors: the damage report and the disconnect fail, and the pause
    // between them does not. The error at index 1 is therefore the disconnect.
    const TickResult r = runtime.tick();
    EXPECT_TRUE(r.outbound.empty());
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].error, CommandError{SessionError{errors::PlayerNotConnected{PlayerId{5}}}});
    EXPECT_EQ(to_debug_string(r.errors[1].command), "DisconnectPlayer { player_id: 5 }");
    EXPECT_EQ(r.errors[1].error, CommandError{SessionError{errors::PlayerNotConnected{PlayerId{5}}}});
    // The stranger's pause left nothing behind that a disconnect would clear.
    EXPECT_EQ(runtime.session().cells.liveness_of(PlayerId{5}), nullptr);
}

// The kinds answered on the stream never become commands there; queued
// anyway, they fail by name.
TEST_F(RuntimeTest, KindsAnsweredOnTheStreamFailByNameAsCommands) {
    join(1);
    const ClientCommand commands[] = {
        client_command(PlayerId{1}, M::ConnectLocal{}),
        client_command(PlayerId{1}, M::Request{}),
        client_command(PlayerId{1}, M::AdminAuthenticate{}),
    };
    for (const ClientCommand& c : commands) runtime.queue(c);
    const TickResult r = runtime.tick();
    ASSERT_EQ(r.errors.size(), std::size(commands));
    // Errors are collected in the order the commands were queued, so one index pairs each error
    // with its command.
    for (std::size_t i = 0; i < r.errors.size(); ++i) {
        EXPECT_EQ(r.errors[i].error, CommandError{OperationUnavailable{commands[i].kind_name()}});
    }
    EXPECT_EQ(fmt::format("{:?}", r.errors[2].error), "OperationUnavailable { command: \"AdminAuthenticate\" }");
}

// Every kind, default-built, from a connected player: exactly the kinds
// answered on the stream fail with `OperationUnavailable`; every other kind
// reaches a session operation.
TEST_F(RuntimeTest, EveryKindReachesAnOperationOrFailsByName) {
    join(1);
    // The fold below queues one default-built message for each alternative of the variant, so a
    // kind added there is tested without a change here, and fails the final list if it has no
    // operation.
    std::vector<std::string_view> unavailable;
    // clang-format off
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (queue(1, std::variant_alternative_t<I, M::Variant>{}), ...);
    }(std::make_index_sequence<std::variant_size_v<M::Variant>>{});
    // clang-format on
    queue(1, protocol::PlayerSnapshot{});
    // The fold covers only the alternatives of the variant; the snapshot and the transforms are
    // separate types and are queued one by one.
    queue(1, protocol::HeldObjectTransform{});
    queue(1, protocol::ObjectTransform{});
    queue(1, protocol::ActorTransform{});
    const TickResult r = runtime.tick();
    // Other errors are expected and passed over: an empty message may well be refused by the
    // session, which still proves that it reached an operation.
    for (const RuntimeError& e : r.errors) {
        if (const auto* missing = std::get_if<OperationUnavailable>(&e.error)) {
            EXPECT_EQ(missing->command, e.command.get_if<ClientCommand>()->kind_name());
            unavailable.push_back(missing->command);
        }
    }
    // The names come in the variant's order, since the commands were queued in that order.
    EXPECT_THAT(unavailable, ElementsAre("ConnectLocal", "ConnectKernel", "Request", "AdminAuthenticate"));
}

// Combat commands act for the sending player: the attacker of its own damage
// report, the reviver of the player a revive names.
TEST_F(RuntimeTest, CombatCommandsActForTheSender) {
    join(1);
    join(2);
    enter(1);
    enter(2);
    queue(1, M::ReportDamage{PlayerId{2}, protocol::DamageInfo{5.0f}});
    // A snapshot of player 2 on its feet, applied before the revive, so the revive finds nobody to
    // help: it gives no event and no error.
    queue(2, protocol::PlayerSnapshot{snapshot_of(PlayerId{2}, cell, Vec3{}, 1)});
    queue(1, M::ReportRevivePlayer{PlayerId{2}});
    TickResult r = runtime.tick();
    ASSERT_TRUE(r.errors.empty());
    const auto damage = messages_of<Ev::IncomingDamage>(r.outbound);
    ASSERT_EQ(targets(damage), ids({2}));
    EXPECT_EQ(event_as<Ev::IncomingDamage>(*damage[0])->attacker,
              protocol::DamageSource{protocol::DamageSource::Player{PlayerId{1}}});
    EXPECT_TRUE(messages_of<Ev::LocalPlayerRevived>(r.outbound).empty()) << "player 2 is not down";

    protocol::PlayerSnapshot down = snapshot_of(PlayerId{2}, cell, Vec3{}, 2);
    // This flag is what makes player 2 count as down. The snapshot is queued before the revive, so
    // the revive in the same tick already sees it.
    down.animation.dead = true;
    queue(2, down);
    queue(1, M::ReportRevivePlayer{PlayerId{2}});
    r = runtime.tick();
    ASSERT_TRUE(r.errors.empty());
    const auto revived = messages_of<Ev::LocalPlayerRevived>(r.outbound);
    // Only the revived player is told; player 1, who sent the revive, appears in the event as the
    // reviver.
    ASSERT_EQ(targets(revived), ids({2}));
    EXPECT_EQ(event_as<Ev::LocalPlayerRevived>(*revived[0])->reviver, PlayerId{1});
}

// The cell messages act for the player they name (the stream road has
// checked it is the sender); every other kind acts for the command's actor.
TEST_F(RuntimeTest, CellMessagesActForTheNamedPlayerOthersForTheActor) {
    join(1);
    join(2);
    // Sender and named player differ on purpose: had the runtime used the sender, player 1 would
    // have entered. The single event below goes to player 2, alone in the cell.
    queue(1, M::EnterCell{PlayerId{2}, cell, std::nullopt});
    queue(1, M::ReportAttention{protocol::PlayerAttention::Menu});
    const TickResult r = runtime.tick();
    ASSERT_TRUE(r.errors.empty());
    const auto entered = messages_of<Ev::PlayerEnteredCell>(r.outbound);
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(event_as<Ev::PlayerEnteredCell>(*entered[0])->player_id, PlayerId{2});
    // An attention report names no player, so it can only be stored under the sender.
    const protocol::PlayerAttention* attention = runtime.session().reports.attention_of(PlayerId{1});
    ASSERT_NE(attention, nullptr);
    EXPECT_EQ(*attention, protocol::PlayerAttention::Menu);
}

// Bleed-out expiry runs after the commands and before the stall handover,
// sends nothing, and never expires anyone when `bleedout_seconds` is 0.
TEST_F(RuntimeTest, BleedOutSweepRunsBetweenTheCommandsAndTheStallHandover) {
    join(1);
    join(2);
    enter(1);  // 1 simulates the cell
    enter(2);
    // The sequence number serves as the world tick too, so each call also shows player 2's world
    // moving on, and player 2 can take over the cell when player 1 stalls.
    auto down = [&](std::uint32_t seq) {
        auto s = snapshot_of(PlayerId{2}, cell, {}, seq, /*world_tick=*/seq);
        s.animation.dead = true;
        return client_command(PlayerId{2}, s);
    };
    runtime.queue(down(1));
    ASSERT_TRUE(runtime.tick().errors.empty());

    // 30 seconds on, 2 is still down (its first instant counts) and 1 has
    // not ticked its world since: both sweeps act in the same tick.
    *now += 30;
    // Player 2 went down at 1000 and the clock now reads 1030, so the 30 seconds are just reached.
    // This later snapshot still says dead but does not start the time again.
    runtime.queue(down(2));
    // The filter lets through only the two sweeps' log targets, so the first two lines show the
    // order in which the sweeps ran.
    log::Capture capture("vyr_server::downed=trace,vyr_server::authority=info");
    const TickResult r = runtime.tick();
    ASSERT_TRUE(r.errors.empty());
    // The expiry ends the downed state although the snapshot applied in this same tick said dead.
    EXPECT_FALSE(runtime.session().downed.is_down(PlayerId{2}));
    EXPECT_EQ(runtime.session().cells.authority_of(cell)->simulator, PlayerId{2});
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO vyr_server::downed: bleedout deadline reached: nobody revived this player player_id=2 "
                        "bleedout_seconds=30");
    EXPECT_EQ(lines[1], "INFO vyr_server::authority: player world stopped ticking player_id=1");
    // The expiry itself sends nothing.
    EXPECT_EQ(describe(r.outbound), "1:datagram 1:PlayerMapPosition 1:CellAuthorityAssigned 2:CellAuthorityAssigned");

    protocol::GameplayRules never;
    never.bleedout_seconds = 0;
    runtime.set_gameplay_rules(never);
    // A newer dead snapshot puts player 2 down again after the expiry, now under the rule without
    // a deadline.
    runtime.queue(down(3));
    runtime.tick();
    *now += 1000;
    // No command is queued, so only the sweeps could end the downed state; 1000 seconds on, it
    // still holds.
    runtime.tick();
    EXPECT_TRUE(runtime.session().downed.is_down(PlayerId{2}));
}

TEST_F(RuntimeTest, InterestRadiusRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero, negative and NaN radii fall back to 250 metres, and 80 is kept. NaN compares false
    // with every number, so a plain test for "zero or less" would let it through.
    for (const auto& [given, used] : std::vector<std::pair<float, float>>{{0, 250}, {-3, 250}, {nan, 250}, {80, 80}}) {
        EXPECT_EQ(SessionRuntime::with_interest_radius(given).session().interest.radius_meters(), used) << given;
    }
}

TEST_F(RuntimeTest, StartUpGameplayRulesAreInstalledSilently) {
    protocol::GameplayRules rules;
    rules.bleedout_seconds = 90;
    // Takes effect at once, without a tick.
    runtime.set_gameplay_rules(rules);
    EXPECT_EQ(runtime.session().settings.gameplay_rules, rules);
}

TEST(ClientCommandTest, DebugFormsNameTheActorAndTheBody) {
    // The debug form of a snapshot gives its ids, sequences and world tick but leaves out the
    // position.
    EXPECT_EQ(
        to_debug_string(RuntimeCommand{client_command(PlayerId{3}, snapshot_of(PlayerId{3}, interior(0x10), {}, 8))}),
        "ClientCommand(3, PlayerSnapshot { player_id: 3, cell_id: " + protocol::to_string(interior(0x10)) +
            ", movement_sequence: 8, animation_sequence: 0, world_tick: 0 })");
    // A transform's kind name is not its type name: it gains a prefix, while a reliable message
    // uses the name of its alternative.
    EXPECT_EQ(client_command(PlayerId{3}, protocol::ObjectTransform{}).kind_name(), "UpdateObjectTransform");
    EXPECT_EQ(client_command(PlayerId{3}, M::LeaveParty{}).kind_name(), "LeaveParty");
}

// The scope's simulator reports through the tick; the request answers the
// stored snapshot, or nothing before the first report; a refusal reaches the
// tick's errors as the environment error.
TEST_F(RuntimeTest, EnvironmentReportsAreStoredAndAnsweredOnRequest) {
    join(1);
    const protocol::EnvironmentScope global = protocol::EnvironmentScope::global_time();
    // The one joined player holds the lease of the global scope. The test takes simulator and
    // epoch from the lease instead of assuming them, as a report must carry both.
    const auto lease = runtime.session().environment.lease_for(global);
    ASSERT_TRUE(lease.has_value());
    const protocol::ClientRequest asked{protocol::ClientRequest::EnvironmentSnapshot{global}};
    using Answer = protocol::ServerResponse::EnvironmentSnapshot;

    const RequestAnswer before = runtime.answer_request(lease->simulator, asked);
    ASSERT_NE(before.response.get_if<Answer>(), nullptr);
    // Before the first report the answer is still a snapshot response, only empty, and not a
    // rejection.
    EXPECT_EQ(before.response.get_if<Answer>()->snapshot, std::nullopt);
    EXPECT_EQ(before.response_count, 0u);

    protocol::EnvironmentSnapshot report;
    report.scope = global;
    report.lease_epoch = lease->lease_epoch;
    report.sequence = 1;
    report.game_time_days = 12.5f;
    runtime.queue(client_command(lease->simulator, M::ReportEnvironmentSnapshot{report}));
    // The same report again: the first copy is stored with sequence 1, so the second, also 1, is
    // not newer and is refused as stale.
    runtime.queue(client_command(lease->simulator, M::ReportEnvironmentSnapshot{report}));
    const TickResult r = runtime.tick();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(fmt::format("{:?}", r.errors[0].error), "Environment(StaleSequence { current: 1, incoming: 1 })");

    const RequestAnswer after = runtime.answer_request(lease->simulator, asked);
    ASSERT_NE(after.response.get_if<Answer>(), nullptr);
    // The refused copy left the stored report as it was. The response count goes from 0 to 1 now
    // that there is a snapshot to return.
    EXPECT_EQ(after.response.get_if<Answer>()->snapshot, report);
    EXPECT_EQ(after.response_count, 1u);
}

}  // namespace
}  // namespace vyr::server::testing
