/*
 * Checks which player simulates a cell, and how that role is assigned, handed over, released and
 * taken from a player whose world has stopped. The scenarios drive a session through loads,
 * entries, unloads, world ticks and declared pauses, then compare the returned messages with the
 * session's own cell and liveness records. Time is a shared counter that the session reads through
 * a callback, so it passes only when a test moves it. Stopped simulators lose their cells in a
 * sweep, which runs at most once per clock second, so the stall scenarios advance the clock first,
 * let the wanted players tick, and sweep last.
 */
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::AuthorityReason;
using protocol::WorldPauseReason;

class AuthorityTest : public SessionTest {
protected:
    // Most scenarios fight over this one cell. The portable id belongs to the same cell, but the
    // session learns that link only from a load or an entry that carries both.
    const CellId cell = interior(0x100);
    const SyncCellId sync_cell = sync_interior(0x100);

    // A missing record fails the test without ending it. The caller then reads a default record
    // that lives for the whole run, so the reference is valid in both cases.
    const CellAuthority& authority() {
        const CellAuthority* current = session.cells.authority_of(cell);
        EXPECT_NE(current, nullptr);
        static const CellAuthority none{};
        return current == nullptr ? none : *current;
    }
    // Works like authority(): a failure is recorded and a default record stands in for the missing
    // one, so later comparisons can go on.
    const WorldLiveness& liveness(PlayerId player) {
        const WorldLiveness* record = session.cells.liveness_of(player);
        EXPECT_NE(record, nullptr);
        static const WorldLiveness none{};
        return record == nullptr ? none : *record;
    }
    // Only the tick value is passed. The session stamps it with its own clock, so a test has to
    // advance the clock before ticking, not after.
    void tick(std::uint64_t player, std::uint32_t world_tick) {
        report_world_tick(session, PlayerId{player}, world_tick);
    }

    // Looks at the first copy only, which is enough for the content. Who received the copies has
    // to be checked apart, and null means that nobody was assigned.
    static const Ev::CellAuthorityAssigned* assigned(const Messages& m) {
        const auto all = messages_of<Ev::CellAuthorityAssigned>(m);
        return all.empty() ? nullptr : event_as<Ev::CellAuthorityAssigned>(*all.front());
    }
};

// Each time a simulator is named the generation rises by one, and a release neither uses a number
// nor resets the count. The three loads up to the first check give 1 to player 3, 2 to player 2
// and 3 to player 3 again.
TEST_F(AuthorityTest, GenerationsRiseWithEveryAssignment) {
    admit(1);
    admit(2);
    admit(3);
    ok(load_simulation_cell(
        session, PlayerId{3},
        {.player_id = PlayerId{3}, .cell_id = cell, .sync_cell_id = std::nullopt}));  // 3 loads first and simulates
    ok(unload_simulation_cell(session, PlayerId{3}, {.player_id = PlayerId{3}, .cell_id = cell}));  // released again
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = sync_cell}));
    ok(unload_simulation_cell(session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = cell}));
    ok(load_simulation_cell(session, PlayerId{3},
                            {.player_id = PlayerId{3}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    EXPECT_EQ(authority().simulator, PlayerId{3});
    EXPECT_EQ(authority().generation, 3u);

    // A repeated load of a cell already loaded never takes the authority.
    EXPECT_TRUE(ok(load_simulation_cell(session, PlayerId{3},
                                        {.player_id = PlayerId{3}, .cell_id = cell, .sync_cell_id = std::nullopt}))
                    .empty());

    // Player 3 is the only loader left, so there is no successor and the cell ends up without a
    // simulator. That is what lets the next load assign it afresh.
    ok(unload_simulation_cell(session, PlayerId{3}, {.player_id = PlayerId{3}, .cell_id = cell}));
    ASSERT_EQ(session.cells.authority_of(cell), nullptr);
    ok(load_simulation_cell(
        session, PlayerId{2},
        {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));  // 2 simulates, generation 4
    const Messages entered = ok(enter_cell_as(session, PlayerId{1}, cell, sync_cell));
    // 1 loads the cell by entering it but does not take it over.
    EXPECT_EQ(assigned(entered), nullptr);

    ok(unload_simulation_cell(session, PlayerId{2},
                              {.player_id = PlayerId{2}, .cell_id = cell}));  // hands over to 1, the remaining loader
    // The handover takes generation 5, straight after player 2's 4, so player 1's entry in between
    // used no number.
    EXPECT_EQ(authority().simulator, PlayerId{1});
    EXPECT_EQ(authority().generation, 5u);
}

TEST_F(AuthorityTest, EntryAssignsWithFirstPlayerEnteredCell) {
    admit(1);
    admit(2);
    // This load of another cell uses up generation 1. The entry below then gets 2, which shows
    // that the count runs across the session and not per cell.
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = interior(0x200), .sync_cell_id = std::nullopt}));
    const Messages m = ok(enter_cell_as(session, PlayerId{1}, cell, sync_cell));
    const auto* event = assigned(m);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->simulator, PlayerId{1});
    EXPECT_EQ(event->reason, AuthorityReason::FirstPlayerEnteredCell);
    EXPECT_EQ(event->generation, 2u);
    // Player 2 has loaded a different cell and is not told about this one.
    EXPECT_EQ(targets(messages_of<Ev::CellAuthorityAssigned>(m)), ids({1}));
    const auto& committed = *messages_of<Ev::CellAuthorityAssigned>(m).front()->event();
    // The assignment belongs to the cell's own event domain, so it is numbered with the cell's
    // events and not with the global ones.
    EXPECT_EQ(committed.domain, protocol::EventDomain::of_cell(cell));
}

TEST_F(AuthorityTest, UnloadHandsOverToTheFirstEligibleLoader) {
    struct Case {
        const char* name;
        // Zero switches stall detection off, and with it the passing over of loaders in probation.
        std::uint64_t stall_seconds;
        bool second_loader_recovering;  // player 2 is in probation
        std::optional<std::uint64_t> expected_successor;
    };
    const Case cases[] = {
        {"ticking loader takes over", 5, false, 2},
        {"loader in probation is passed over", 5, true, 3},
        {"without stall detection the lowest loader takes over", 0, true, 2},
    };
    // Each case gets a fresh session, so generations start over at 1. The clock is shared and
    // keeps running from case to case, which is harmless because only time differences count.
    for (const Case& c : cases) {
        Session s{[clock = now] { return *clock; }};
        // The second value says whether declared pauses are honoured. It plays no part here, as
        // nobody declares one.
        s.cells.set_stall_rules({c.stall_seconds, true});
        for (std::uint64_t id : {1, 2, 3}) admit_player(s, PlayerId{id});
        // Loading in the order 1, 2, 3 makes player 1 the simulator and leaves 2 and 3 as
        // candidates.
        for (std::uint64_t id : {1, 2, 3})
            ASSERT_TRUE(load_simulation_cell(
                s, PlayerId{id}, {.player_id = PlayerId{id}, .cell_id = cell, .sync_cell_id = std::nullopt}));
        // Counted from the loads, all three worlds are reported stopped at second 6, and players 1
        // and 3 tick again in that second. Player 2 ticks at second 12, when player 1 unloads.
        // Player 3 has then served six seconds and qualifies, while player 2 has served none.
        if (c.second_loader_recovering) {
            // Every world stops and comes back; 2 comes back last and is still
            // in probation when 1 unloads.
            *now += 6;
            (void)reassign_stalled_cell_authorities(s);
            for (std::uint64_t id : {1, 3}) report_world_tick(s, PlayerId{id}, 1);
            *now += 6;
            report_world_tick(s, PlayerId{2}, 1);
        }
        const Messages m = *unload_simulation_cell(s, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = cell});
        const auto all = messages_of<Ev::CellAuthorityAssigned>(m);
        ASSERT_EQ(all.size(), 3u) << c.name;  // 1 (extra) and the remaining loaders 2 and 3
        EXPECT_EQ(targets(all), ids({1, 2, 3})) << c.name;
        const auto* event = event_as<Ev::CellAuthorityAssigned>(*all.front());
        EXPECT_EQ(event->simulator, PlayerId{*c.expected_successor}) << c.name;
        EXPECT_EQ(event->reason, AuthorityReason::PreviousSimulatorUnloadedCell) << c.name;
        // Generation 1 went to player 1 with the first load, so the single handover is number 2.
        EXPECT_EQ(event->generation, 2u) << c.name;
    }
}

TEST_F(AuthorityTest, UnloadWithoutEligibleLoaderReleasesTheCell) {
    admit(1);
    admit(2);
    // This load carries the portable id, which is how the roster seeded below and the mapping
    // checked at the end come to belong to this cell.
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = sync_cell}));
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    // A pause while streaming cells makes 2 ineligible at once.
    declare_world_pause(session, PlayerId{2}, {.paused = true, .reason = WorldPauseReason::CellStreaming});
    // The roster is planted only so that its removal can be seen: it has to go together with the
    // simulator.
    session.actor_rosters.seed_if_absent(sync_cell, {}, 1);

    const Messages m = ok(unload_simulation_cell(session, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = cell}));
    const auto released = messages_of<Ev::CellAuthorityReleased>(m);
    // The player who unloaded is told as well as the loader who stays behind.
    ASSERT_EQ(targets(released), ids({1, 2}));
    // A release repeats the generation that has just ended instead of drawing a new one.
    EXPECT_EQ(event_as<Ev::CellAuthorityReleased>(*released.front())->generation, 1u);
    EXPECT_EQ(session.cells.authority_of(cell), nullptr);
    EXPECT_EQ(session.actor_rosters.find(sync_cell), nullptr);
    ASSERT_NE(session.cells.cell_of(sync_cell), nullptr);  // the mapping stays
    EXPECT_EQ(*session.cells.cell_of(sync_cell), cell);
}

TEST_F(AuthorityTest, UnloadAllGoesInAscendingCellOrder) {
    admit(1);
    admit(2);
    // Loaded out of order on purpose. The expected result puts interiors before exteriors,
    // interiors by number, and exteriors by their first coordinate with its sign, so -1 comes
    // before 2.
    const CellId cells[] = {exterior(2, 0), interior(0x300), exterior(-1, 5), interior(0x10)};
    for (const CellId& c : cells)
        ok(load_simulation_cell(session, PlayerId{1},
                                {.player_id = PlayerId{1}, .cell_id = c, .sync_cell_id = std::nullopt}));
    // With a second loader this cell is handed over while the other three are released, so the
    // order is checked across both kinds of event.
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = exterior(2, 0), .sync_cell_id = std::nullopt}));

    const Messages m = unload_all_simulation_cells(session, PlayerId{1});
    std::vector<CellId> order;
    for (const OutboundMessage& msg : m) {
        // event_as gives null for any other kind of event, so a message adds at most one cell to
        // the list.
        if (const auto* a = event_as<Ev::CellAuthorityAssigned>(msg)) order.push_back(a->cell_id);
        if (const auto* r = event_as<Ev::CellAuthorityReleased>(msg)) order.push_back(r->cell_id);
    }
    // Every cell is announced once per recipient, so its copies have to be folded into one entry.
    // unique joins neighbours only: if the copies of two cells were interleaved, repeats would
    // remain and the comparison would fail.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    EXPECT_EQ(order, (std::vector<CellId>{interior(0x10), interior(0x300), exterior(-1, 5), exterior(2, 0)}));
    ASSERT_NE(session.cells.authority_of(exterior(2, 0)), nullptr);
    EXPECT_EQ(session.cells.authority_of(exterior(2, 0))->simulator, PlayerId{2});
    // After the last unload the player's record of loaded cells is gone altogether, not merely
    // empty.
    EXPECT_EQ(session.cells.loads_of(PlayerId{1}), nullptr);
}

// Stall scenarios: player 1 simulates, player 2 has loaded the cell and keeps
// ticking. Each step advances the clock, optionally lets 1 report a tick, and
// sweeps. The clock reads whole seconds, so a tick read at second t may have
// come just before t + 1: only at t + 6 have 5 seconds surely passed.
TEST_F(AuthorityTest, StalledSimulatorLosesItsCellOnlyOnceStallSecondsHavePassedInFull) {
    admit(1);
    admit(2);
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));

    // Player 2 ticks at second 4 and is still fresh at second 6, when a successor is needed.
    // Player 1 never ticks, so its time runs from the start.
    advance(4);
    tick(2, 1);
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty()) << "4 of 5 seconds: still running";
    advance(1);
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty()) << "5 clock seconds may be 4.1 real ones";
    // The sweep sets this flag when it finds a stopped world, so it must still be clear after the
    // sweep at second 5.
    EXPECT_FALSE(liveness(PlayerId{1}).stall_reported);
    advance(1);
    const Messages m = reassign_stalled_cell_authorities(session);
    const auto all = messages_of<Ev::CellAuthorityAssigned>(m);
    ASSERT_EQ(targets(all), ids({1, 2}));
    EXPECT_EQ(event_as<Ev::CellAuthorityAssigned>(*all.front())->reason, AuthorityReason::PreviousSimulatorStalled);
    EXPECT_EQ(authority().simulator, PlayerId{2});
    EXPECT_TRUE(liveness(PlayerId{1}).stall_reported);
}

// What keeps a cell, as docs/protocol.md tells client authors: only a
// world_tick that changes from one snapshot to the next, and it counts even
// in a snapshot that is refused. Each case has its own cell, loaded by a
// simulator that is in no cell (so each of its snapshots is refused) and then
// by a successor whose tick runs.
TEST_F(AuthorityTest, OnlyAChangingWorldTickKeepsACell) {
    struct Case {
        const char* name;
        std::uint32_t (*tick_at)(std::uint32_t second);
        bool kept;
    };
    // The constant 7 may count as a change when it first arrives, but not afterwards. Counting
    // down keeps the cell as well, because any difference from the last value counts and not just
    // a rise.
    const std::vector<Case> cases = {
        {"always 0", [](std::uint32_t) -> std::uint32_t { return 0; }, false},
        {"constant 7", [](std::uint32_t) -> std::uint32_t { return 7; }, false},
        {"counting up", [](std::uint32_t s) -> std::uint32_t { return s + 1; }, true},
        {"counting down", [](std::uint32_t s) -> std::uint32_t { return 1000 - s; }, true},
    };
    // Every case gets its own pair of players and its own cell. Case 3, for example, has simulator
    // 16, successor 17 and interior 0x203, so no case can affect another.
    const auto simulator = [](std::size_t i) { return PlayerId{10 + 2 * i}; };
    const auto successor = [](std::size_t i) { return PlayerId{11 + 2 * i}; };
    const auto cell_of = [](std::size_t i) { return interior(0x200 + static_cast<std::uint32_t>(i)); };
    const auto snapshot = [](PlayerId player, const CellId& named, std::uint32_t second, std::uint32_t world_tick) {
        protocol::PlayerSnapshot s;
        s.player_id = player;
        s.cell_id = named;
        // Starts at 1 and rises with each second, so no two snapshots of one player carry the same
        // movement number.
        s.movement.sequence.value = second + 1;
        s.world_tick = world_tick;
        return s;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The order within the pair decides the roles: the simulator loads first and gets the
        // cell, the successor only joins as a loader.
        for (const PlayerId player : {simulator(i), successor(i)}) {
            admit(player.value);
            ok(load_simulation_cell(session, player, {.player_id = player, .cell_id = cell_of(i), .sync_cell_id = {}}));
        }
    }
    // Eight seconds are enough for a steady value to fail. If the constant 7 counts once in the
    // first round, six full seconds have passed by the seventh, and that round's sweep moves the
    // cell.
    for (std::uint32_t second = 0; second < 8; ++second) {
        advance(1);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto refused = update_player_snapshot(
                session, simulator(i), snapshot(simulator(i), cell_of(i), second, cases[i].tick_at(second)));
            EXPECT_FALSE(refused.has_value()) << cases[i].name;
            (void)update_player_snapshot(session, successor(i), snapshot(successor(i), cell_of(i), second, second + 1));
        }
        (void)reassign_stalled_cell_authorities(session);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CellAuthority* held = session.cells.authority_of(cell_of(i));
        // A lost cell goes to the ticking successor and is not released, so there is a simulator
        // to compare in every case.
        ASSERT_NE(held, nullptr) << cases[i].name;
        EXPECT_EQ(held->simulator, cases[i].kept ? simulator(i) : successor(i)) << cases[i].name;
    }
}

// A candidate counts as running exactly as long as its world does not count
// as stopped: the two never overlap and leave no gap.
TEST_F(AuthorityTest, CandidateRunsUntilItsOwnWorldCountsAsStopped) {
    admit(1);
    admit(2);
    // Neither player has ever ticked, so the time counts from admission. Second 5 is the last one
    // that counts as running and second 6 the first that counts as stopped.
    advance(5);
    EXPECT_FALSE(session.cells.world_stalled(PlayerId{2}, *now));
    EXPECT_TRUE(session.cells.eligible_for_stall_takeover(PlayerId{2}, *now));
    advance(1);
    EXPECT_TRUE(session.cells.world_stalled(PlayerId{2}, *now));
    EXPECT_FALSE(session.cells.eligible_for_stall_takeover(PlayerId{2}, *now));
    // A player the session keeps no liveness record for is not held back by the stall rules.
    EXPECT_TRUE(session.cells.eligible_for_stall_takeover(PlayerId{99}, *now));  // no record
}

TEST_F(AuthorityTest, RecoveredWorldServesProbationBeforeTakingCells) {
    admit(1);
    // Six seconds without a tick make the world count as stopped. The sweep then has to report it,
    // because the recovery below starts from a reported stop.
    advance(6);
    (void)reassign_stalled_cell_authorities(session);  // reports the stopped world
    ASSERT_TRUE(liveness(PlayerId{1}).stall_reported);
    tick(1, 7);  // comes back at t
    const std::uint64_t t = *now;
    const WorldLiveness& record = liveness(PlayerId{1});
    EXPECT_FALSE(record.stall_reported);
    EXPECT_EQ(record.recovered_at, t);
    // The later times are passed in directly, so the clock stays at t. Probation follows the same
    // whole-second rule as a stall: five clock seconds are too few, six are enough.
    EXPECT_FALSE(session.cells.eligible_for_stall_takeover(PlayerId{1}, t + 5));
    EXPECT_TRUE(session.cells.eligible_for_stall_takeover(PlayerId{1}, t + 6));
    // Repeating the same tick does not count as ticking.
    advance(3);
    tick(1, 7);
    // The value 7 was already known, so three seconds later the time of the last tick is still t.
    EXPECT_EQ(liveness(PlayerId{1}).last_world_tick_at, t);
}

TEST_F(AuthorityTest, DeclaredCellStreamingYieldsAtTheNextSweep) {
    struct Case {
        const char* name;
        bool honour;
        WorldPauseReason reason;
        std::uint64_t wait;  // seconds between the declaration and the sweep
        bool hands_over;
        // Compared only when a handover is expected, so the cases without one leave it at its
        // default.
        AuthorityReason expected_reason;
    };
    // A menu pause is treated like a missing tick: 5 seconds are too few and 6 suffice. Streaming
    // needs no wait as long as pauses are honoured. If they are ignored, the missing tick alone
    // decides when the cell moves, yet the announced reason is still the declared pause.
    const Case cases[] = {
        {"streaming counts at once", true, WorldPauseReason::CellStreaming, 1, true,
         AuthorityReason::PreviousSimulatorDeclaredPause},
        {"menu counts only after stall seconds", true, WorldPauseReason::Menu, 5, false, {}},
        {"menu after stall seconds in full", true, WorldPauseReason::Menu, 6, true,
         AuthorityReason::PreviousSimulatorDeclaredPause},
        {"ignored pause: streaming alone changes nothing", false, WorldPauseReason::CellStreaming, 1, false, {}},
        {"ignored pause: a stale tick still reports the declaration", false, WorldPauseReason::CellStreaming, 6, true,
         AuthorityReason::PreviousSimulatorDeclaredPause},
    };
    for (const Case& c : cases) {
        // Each case has a clock of its own starting at 1000, so the waits are not mixed with time
        // from other cases or from the fixture.
        auto clock = std::make_shared<std::uint64_t>(1000);
        Session s{[clock] { return *clock; }};
        s.cells.set_stall_rules({5, c.honour});
        admit_player(s, PlayerId{1});
        admit_player(s, PlayerId{2});
        ASSERT_TRUE(load_simulation_cell(s, PlayerId{1},
                                         {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));
        ASSERT_TRUE(load_simulation_cell(s, PlayerId{2},
                                         {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));
        declare_world_pause(s, PlayerId{1}, {.paused = true, .reason = c.reason});
        *clock += c.wait;
        // Player 2 ticks in the very second of the sweep, for example with 1006 after a wait of 6.
        // Otherwise the successor would be as stale as the simulator in the longer cases.
        report_world_tick(s, PlayerId{2}, static_cast<std::uint32_t>(*clock));
        const Messages m = reassign_stalled_cell_authorities(s);
        const auto all = messages_of<Ev::CellAuthorityAssigned>(m);
        if (!c.hands_over) {
            EXPECT_TRUE(all.empty()) << c.name;
            EXPECT_EQ(s.cells.authority_of(cell)->simulator, PlayerId{1}) << c.name;
            // There is no message to look at in these cases, so the checks on the first one have
            // to be skipped.
            continue;
        }
        ASSERT_EQ(all.size(), 2u) << c.name;
        EXPECT_EQ(event_as<Ev::CellAuthorityAssigned>(*all.front())->reason, c.expected_reason) << c.name;
        EXPECT_EQ(s.cells.authority_of(cell)->simulator, PlayerId{2}) << c.name;
        EXPECT_TRUE(s.cells.liveness_of(PlayerId{1})->stall_reported) << c.name;
    }
}

TEST_F(AuthorityTest, DeclarationBookkeeping) {
    admit(1);
    declare_world_pause(session, PlayerId{1}, {.paused = true, .reason = WorldPauseReason::Menu});
    // Keeps the time of the first declaration, to show that neither of the two later ones restarts
    // the pause.
    const std::uint64_t since = *now;
    advance(2);
    declare_world_pause(session, PlayerId{1},
                        {.paused = true, .reason = WorldPauseReason::Menu});  // same reason: nothing
    // A new reason replaces the old one but leaves the start alone, so changing reasons cannot
    // stretch a pause.
    declare_world_pause(session, PlayerId{1}, {.paused = true, .reason = WorldPauseReason::FrozenTime});
    EXPECT_EQ(liveness(PlayerId{1}).declared_since, since);
    EXPECT_EQ(liveness(PlayerId{1}).pause_reason, WorldPauseReason::FrozenTime);

    // Two seconds before the change of reason and four after it make six, which is enough only
    // because the start was kept.
    advance(4);  // the pause now counts as a stopped world
    (void)reassign_stalled_cell_authorities(session);
    ASSERT_TRUE(liveness(PlayerId{1}).stall_reported);
    advance(1);
    // Ending the pause counts as a sign of life in itself. No tick is reported, yet both the
    // recovery and the last tick are set to the current second, and probation starts from there.
    declare_world_pause(session, PlayerId{1}, {.paused = false, .reason = WorldPauseReason::Unknown});
    const WorldLiveness& record = liveness(PlayerId{1});
    EXPECT_FALSE(record.declared_paused);
    EXPECT_FALSE(record.declared_since.has_value());
    EXPECT_FALSE(record.stall_reported);
    EXPECT_EQ(record.recovered_at, *now);
    EXPECT_EQ(record.last_world_tick_at, *now);

    // A declaration from a player who is not connected leaves nothing behind.
    declare_world_pause(session, PlayerId{9}, {.paused = true, .reason = WorldPauseReason::CellStreaming});
    EXPECT_EQ(session.cells.liveness_of(PlayerId{9}), nullptr);
}

TEST_F(AuthorityTest, StrandedCellStaysAndIsReportedOnce) {
    admit(1);
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    // Player 1's world has stopped, but no other loader could take the cell. It therefore keeps
    // its simulator and is marked as stranded, and no message goes out.
    advance(6);
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty());
    EXPECT_TRUE(session.cells.is_stranded(cell));
    EXPECT_EQ(authority().simulator, PlayerId{1});

    // Later sweeps pass over it silently; a second loader that ticks takes it.
    advance(1);
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty());
    admit(2);
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    // A sweep has already run in this second, so the clock has to move on before another one can
    // hand the cell over.
    advance(1);
    tick(2, 1);
    const Messages m = reassign_stalled_cell_authorities(session);
    EXPECT_EQ(messages_of<Ev::CellAuthorityAssigned>(m).size(), 2u);
    EXPECT_EQ(authority().simulator, PlayerId{2});
    // The handover also clears the mark, so the cell no longer counts as stranded.
    EXPECT_FALSE(session.cells.is_stranded(cell));
}

TEST_F(AuthorityTest, SweepRunsOncePerSecondAndNotAtAllWithoutStallDetection) {
    admit(1);
    admit(2);
    ok(load_simulation_cell(session, PlayerId{1},
                            {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    advance(4);
    tick(2, 1);
    // Four seconds are too few for a stall, so nothing moves, but the sweep still records the
    // second in which it ran.
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty());
    const std::uint64_t swept_at = *now;
    EXPECT_EQ(session.cells.last_stall_sweep_secs(), swept_at);
    // Streaming cells makes 1 yield at once, but not before the next second:
    // a sweep already ran this one.
    declare_world_pause(session, PlayerId{1}, {.paused = true, .reason = WorldPauseReason::CellStreaming});
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty());

    // A limit of zero turns the sweep off. The hundred seconds that follow would otherwise be far
    // more than enough, and the unchanged sweep time shows that the call did not even count as a
    // sweep.
    session.cells.set_stall_rules({0, true});
    advance(100);
    EXPECT_TRUE(reassign_stalled_cell_authorities(session).empty());
    EXPECT_EQ(session.cells.last_stall_sweep_secs(), swept_at);
    // Without stall detection a world does not count as stopped, even with a streaming pause still
    // declared and pauses honoured.
    EXPECT_FALSE(session.cells.world_stalled(PlayerId{1}, *now));
}

TEST_F(AuthorityTest, EnsureCellAuthorityChecksReporterAndMapping) {
    admit(1);
    admit(2);
    // A success becomes a default error value, so error() is read only when the result really
    // holds one.
    auto error = [](const auto& r) { return r.has_value() ? SessionError{} : r.error(); };
    EXPECT_EQ(error(ensure_cell_authority(session, PlayerId{9}, sync_cell)),
              SessionError{session_errors::PlayerNotConnected{PlayerId{9}}});
    ok(load_simulation_cell(
        session, PlayerId{1},
        {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));  // no portable id learnt
    // Player 1 does simulate the cell, but the session cannot yet tell which cell the portable id
    // means, so the report is refused.
    EXPECT_EQ(error(ensure_cell_authority(session, PlayerId{1}, sync_cell)),
              SessionError{session_errors::UnknownCell{}});
    // The link between the two ids is learnt from any loader, not just from the simulator: player
    // 2's load makes player 1's next check succeed.
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = sync_cell}));
    // On success the check returns the generation, here 1. A failed call would turn into 0 and
    // could not pass for it.
    EXPECT_EQ(ensure_cell_authority(session, PlayerId{1}, sync_cell).value_or(0), 1u);
    EXPECT_EQ(error(ensure_cell_authority(session, PlayerId{2}, sync_cell)),
              SessionError{(session_errors::NotCellAuthority{PlayerId{2}, PlayerId{1}})});
    ok(unload_simulation_cell(session, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = cell}));
    ok(unload_simulation_cell(session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = cell}));
    // The link between the ids outlives the simulator, so the refusal is still about authority and
    // not about an unknown cell. It names no holder because there is none.
    EXPECT_EQ(error(ensure_cell_authority(session, PlayerId{2}, sync_cell)),
              SessionError{(session_errors::NotCellAuthority{PlayerId{2}, std::nullopt})});
}

}  // namespace
}  // namespace vyr::server::testing

namespace vyr::server::testing {
namespace {

// Covers leaving a cell, as opposed to unloading it. Player 1 enters first and simulates, player 2
// stands in the cell too, and player 3 has only loaded it.
TEST(AuthorityDeparture, LeavingSimulatorHandsTheCellToAnotherMember) {
    auto now = std::make_shared<std::uint64_t>(1000);
    Session s{[now] { return *now; }};
    for (std::uint64_t id : {1, 2, 3}) admit_player(s, PlayerId{id});
    const CellId cell = interior(0x100);
    ASSERT_TRUE(enter_cell(s, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    ASSERT_TRUE(enter_cell(s, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = cell, .sync_cell_id = std::nullopt}));
    ASSERT_TRUE(load_simulation_cell(s, PlayerId{3},
                                     {.player_id = PlayerId{3}, .cell_id = cell, .sync_cell_id = std::nullopt}));

    const Messages m = *leave_cell(s, PlayerId{1}, {.player_id = PlayerId{1}});
    const auto assigned = messages_of<Ev::CellAuthorityAssigned>(m);
    // Player 3 is told as well, because loading the cell is enough to hear who simulates it. The
    // player who left still gets a copy.
    ASSERT_EQ(targets(assigned), ids({1, 2, 3}));
    const auto* event = event_as<Ev::CellAuthorityAssigned>(*assigned.front());
    EXPECT_EQ(event->simulator, PlayerId{2});
    EXPECT_EQ(event->reason, protocol::AuthorityReason::PreviousSimulatorLeft);
    EXPECT_EQ(event->generation, 2u);
    // The departure is told before the handover.
    const std::string trace = describe(m);
    // A missing departure would be found at npos, the largest position, and fail the comparison.
    // That the assignment is present was already settled by the check on its recipients.
    EXPECT_LT(trace.find("PlayerLeftCell"), trace.find("CellAuthorityAssigned")) << trace;
}

}  // namespace
}  // namespace vyr::server::testing
