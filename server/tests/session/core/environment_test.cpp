// Weather and time: the lease store's rules, and the session operations that
// lease scopes, accept the simulator's reports and copy them to the scope.
#include <algorithm>
#include <limits>
#include <vector>

#include <gmock/gmock.h>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::EnvironmentScope;
using protocol::EnvironmentSnapshot;
using namespace environment_errors;

// Names the same worldspace as the fixture's exterior cells, so a lease taken by walking into one
// of them is found under this scope.
EnvironmentScope the_worldspace() { return EnvironmentScope::of_worldspace(SyncFormId{"Base.esm", worldspace.value}); }

// Fields not set here keep their defaults, so two snapshots built from the same arguments compare
// equal and tests can compare whole values. Passing other `days` marks a report's contents apart
// from those already stored.
EnvironmentSnapshot snapshot(EnvironmentScope scope, std::uint64_t epoch, std::uint64_t sequence, float days = 1.5f) {
    EnvironmentSnapshot s;
    s.scope = std::move(scope);
    s.lease_epoch = epoch;
    s.sequence = sequence;
    s.game_time_days = days;
    s.current_weather = SyncFormId{"Base.esm", 0x81A};
    return s;
}

// ---- The store ------------------------------------------------------------------

// A scope whose lease passed from player 1 (epoch 1) to player 2 (epoch 2);
// player 1 had reached sequence 900.
struct HandedOverStore {
    EnvironmentStateStore store;
    EnvironmentScope scope = the_worldspace();
    HandedOverStore() {
        store.assign(scope, PlayerId{1});
        // The store now holds a snapshot at (epoch 1, sequence 900). The second assignment raises
        // the epoch to 2 but leaves that snapshot in place, which is the state the tests start
        // from.
        const auto first = store.apply_report(PlayerId{1}, snapshot(scope, 1, 900));
        // A fatal ASSERT returns from the function it is in, which a constructor does not allow,
        // so this has to be an EXPECT.
        EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(first));
        store.assign(scope, PlayerId{2});
    }
};

// The checks run in the order lease, holder, epoch, and the first that fails names the refusal.
// Player 3 with epoch 1 breaks two rules and gets NotSimulator{2}, not StaleLease{2, 1}.
TEST(EnvironmentStore, ReportsAreCheckedInOrderAndRefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::uint64_t reporter;
        EnvironmentScope scope;
        std::uint64_t epoch;
        std::uint64_t sequence;
        std::optional<EnvironmentReportError> refusal;  // none: accepted
    };
    const EnvironmentScope ws = the_worldspace();
    // StaleLease carries the epoch in force, then the one reported. The match must be exact: under
    // epoch 2, both 1 and 3 are refused.
    const std::vector<Case> cases = {
        {"unleased scope, even from its former simulator", 1, EnvironmentScope::of_interior_cell(sync_interior(7)), 1,
         5, NoLease{}},
        {"former simulator", 1, ws, 2, 901, NotSimulator{PlayerId{2}}},
        // The holder check comes before the epoch check.
        {"stranger with a stale epoch", 3, ws, 1, 901, NotSimulator{PlayerId{2}}},
        {"new simulator under the old epoch", 2, ws, 1, 901, StaleLease{2, 1}},
        {"new simulator under a future epoch", 2, ws, 3, 1, StaleLease{2, 3}},
        // The stored sequence 900 belongs to epoch 1 and does not block epoch 2.
        {"new simulator starting low", 2, ws, 2, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted case replaces the stored snapshot, so every case needs a store of its own.
        HandedOverStore f;
        // A copy, so that it still shows the old state after the report. The report below carries
        // 9.0 days against the stored 1.5, so a refused one that was written anyway would show.
        const EnvironmentSnapshot before = *f.store.snapshot_for(ws);
        auto result = f.store.apply_report(PlayerId{c.reporter}, snapshot(c.scope, c.epoch, c.sequence, 9.0f));
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<EnvironmentReportError>(result));
            EXPECT_EQ(std::get<EnvironmentReportError>(result), *c.refusal);
            EXPECT_EQ(*f.store.snapshot_for(ws), before);
        } else {
            ASSERT_TRUE(std::holds_alternative<EnvironmentSnapshot>(result));
            EXPECT_EQ(*f.store.snapshot_for(ws), snapshot(ws, c.epoch, c.sequence, 9.0f));
        }
    }
}

TEST(EnvironmentStore, SequenceMustRiseWithinAnEpoch) {
    // The stored 900 belongs to epoch 1, so player 2 can begin at 1 under epoch 2. From then on
    // the order is judged within epoch 2.
    HandedOverStore f;
    const auto report = [&](std::uint64_t sequence) {
        return f.store.apply_report(PlayerId{2}, snapshot(f.scope, 2, sequence));
    };
    EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(report(1)));
    // The sequence must be strictly greater, so a repeat of 1 is refused. Gaps are allowed: 5 may
    // follow 1, after which 4 comes too late.
    EXPECT_EQ(std::get<EnvironmentReportError>(report(1)), (EnvironmentReportError{StaleSequence{1, 1}}));
    EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(report(5)));
    EXPECT_EQ(std::get<EnvironmentReportError>(report(4)), (EnvironmentReportError{StaleSequence{5, 4}}));
    EXPECT_EQ(fmt::format("{:?}", (EnvironmentReportError{StaleSequence{5, 4}})),
              "StaleSequence { current: 5, incoming: 4 }");
}

// A table at its bound: `max_scopes` interiors, each reported once by a
// simulator of its own in one minute, whose leases are then cleared except
// where the test keeps them.
struct FullEnvironmentStore {
    // The first interior not in the full table.
    static constexpr auto fresh = static_cast<std::uint32_t>(EnvironmentStateStore::max_scopes);
    EnvironmentStateStore store;
    // Static, so that tests can name a scope of the table without going through an instance.
    static EnvironmentScope interior(std::uint32_t n) { return EnvironmentScope::of_interior_cell(sync_interior(n)); }
    FullEnvironmentStore() {
        for (std::uint32_t n = 0; n < fresh; ++n) {
            // Each interior gets its own player, n + 1, so that nobody uses up the share of new
            // scopes one player may bring in per minute.
            const auto lease = store.assign(interior(n), PlayerId{n + 1});
            // The fields are the time in seconds, the test for scopes in use, and the scope
            // dropped to make room, which the store fills in. All reports come at 60, so only
            // their order makes interior 0 the least recent.
            NewScopeRoom room{60, {}, std::nullopt};
            const auto taken = store.apply_report(PlayerId{n + 1}, snapshot(interior(n), lease.lease_epoch, 1), &room);
            EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(taken));
            // Clearing the lease keeps the snapshot but makes it one that may be dropped. A table
            // of leased scopes would have nothing to give up.
            store.clear_lease_for_scope(interior(n));
        }
    }
    // A report that brings interior `n` into being, by a player of its own.
    std::variant<EnvironmentSnapshot, EnvironmentReportError> bring(std::uint32_t n, NewScopeRoom& room) {
        // The constructor's players end at `fresh`, and this id lies above that for the new
        // interior, so the reporter has its whole share of new scopes left.
        const PlayerId reporter{1'000'000 + n};
        // The lease has to come first, as a report on an unleased scope is refused with NoLease
        // whatever room there is.
        const auto lease = store.assign(interior(n), reporter);
        return store.apply_report(reporter, snapshot(interior(n), lease.lease_epoch, 1), &room);
    }
};

TEST(EnvironmentStore, AFullTableDropsTheLeastRecentlyReportedScopeNobodySimulatesOrIsIn) {
    FullEnvironmentStore f;
    const auto interior = FullEnvironmentStore::interior;
    // Scope 0 has a simulator again, scope 1 has a player in it, scope 2 was
    // reported again since: scope 3 is the one to go.
    f.store.assign(interior(0), PlayerId{1});
    // A scope without a lease takes no report, so scope 2 is leased for a moment. Its epoch is
    // read back from the store because each assignment takes a new one.
    f.store.assign(interior(2), PlayerId{3});
    ASSERT_TRUE(std::holds_alternative<EnvironmentSnapshot>(
        f.store.apply_report(PlayerId{3}, snapshot(interior(2), f.store.lease_for(interior(2))->lease_epoch, 2))));
    // Without a lease again, scope 2 can be spared only for having been reported since.
    f.store.clear_lease_for_scope(interior(2));
    // The store does not know who stands where, so it asks this function. Only interior 1 counts
    // as having a player in it.
    NewScopeRoom room{120, [&](const EnvironmentScope& scope) { return scope == interior(1); }, std::nullopt};
    ASSERT_TRUE(std::holds_alternative<EnvironmentSnapshot>(f.bring(FullEnvironmentStore::fresh, room)));
    // The caller learns from `room` which scope went, as the returned snapshot is that of the new
    // one.
    EXPECT_EQ(room.evicted, interior(3));
    EXPECT_EQ(f.store.snapshot_for(interior(3)), nullptr);
    // Scope 4 would be next after 3, so finding it shows that only one scope was dropped. One out
    // and one in leaves the count at the bound.
    for (const std::uint32_t kept : {0u, 1u, 2u, 4u, FullEnvironmentStore::fresh}) {
        EXPECT_NE(f.store.snapshot_for(interior(kept)), nullptr) << kept;
    }
    EXPECT_EQ(f.store.snapshot_count(), EnvironmentStateStore::max_scopes);
}

TEST(EnvironmentStore, AFullTableWhoseScopesAreAllInUseRefusesANewScopeAndDropsNothing) {
    FullEnvironmentStore f;
    // The leases were all cleared, so it is this answer alone that protects the scopes.
    NewScopeRoom room{120, [](const EnvironmentScope&) { return true; }, std::nullopt};
    const auto refused = f.bring(FullEnvironmentStore::fresh, room);
    ASSERT_TRUE(std::holds_alternative<EnvironmentReportError>(refused));
    EXPECT_EQ(std::get<EnvironmentReportError>(refused),
              (EnvironmentReportError{ScopeTableFull{EnvironmentStateStore::max_scopes}}));
    EXPECT_FALSE(room.evicted.has_value());
    EXPECT_EQ(f.store.snapshot_count(), EnvironmentStateStore::max_scopes);
    // A scope already stored still takes its simulator's reports.
    const auto lease = f.store.assign(FullEnvironmentStore::interior(5), PlayerId{6});
    // The room passed in still allows no eviction, but a stored scope needs none. Sequence 1 is
    // accepted again because the new lease has a newer epoch.
    EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(
        f.store.apply_report(PlayerId{6}, snapshot(FullEnvironmentStore::interior(5), lease.lease_epoch, 1), &room)));
}

TEST(EnvironmentStore, APlayerBringsAtMostItsShareOfNewScopesIntoBeingPerMinute) {
    EnvironmentStateStore store;
    const auto report = [&](std::uint32_t n, std::uint64_t now) {
        const EnvironmentScope scope = EnvironmentScope::of_interior_cell(sync_interior(n));
        // An existing lease is reused so that the epoch stays put between reports; player 1 holds
        // them all, so every new scope counts against the same share.
        const auto lease = store.lease_for(scope) ? *store.lease_for(scope) : store.assign(scope, PlayerId{1});
        NewScopeRoom room{now, {}, std::nullopt};
        // One above the stored sequence, or 1 for a new scope. A repeated report is then never
        // refused as stale, which would hide the answer about the share.
        const std::uint64_t sequence = store.snapshot_for(scope) ? store.snapshot_for(scope)->sequence + 1 : 1;
        return store.apply_report(PlayerId{1}, snapshot(scope, lease.lease_epoch, sequence), &room);
    };
    for (std::uint32_t n = 0; n < EnvironmentStateStore::new_scopes_per_minute; ++n) {
        ASSERT_TRUE(std::holds_alternative<EnvironmentSnapshot>(report(n, 600))) << n;
    }
    // 600 and 659 fall in the same minute (both give 10 when divided by 60), while 660 starts
    // minute 11. Interior 1000 lies outside the loop's range, so it is a new scope.
    const auto over = report(1000, 659);
    ASSERT_TRUE(std::holds_alternative<EnvironmentReportError>(over));
    EXPECT_EQ(std::get<EnvironmentReportError>(over),
              (EnvironmentReportError{TooManyNewScopes{EnvironmentStateStore::new_scopes_per_minute}}));
    EXPECT_EQ(fmt::format("{:?}", std::get<EnvironmentReportError>(over)), "TooManyNewScopes { per_minute: 30 }");
    // Scopes already stored take reports as before; the next minute has a
    // new share.
    EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(report(0, 659)));
    // The refusal stored nothing, so this is still the first report of interior 1000. It uses the
    // lease the refused attempt had taken.
    EXPECT_TRUE(std::holds_alternative<EnvironmentSnapshot>(report(1000, 660)));
}

TEST(EnvironmentStore, RestoreKeepsTheNewestSnapshotOfEachScopeAndLeasesAboveIt) {
    const EnvironmentScope ws = the_worldspace();
    const EnvironmentScope global = EnvironmentScope::global_time();
    // (2, 50) then (2, 40) keeps the first; (1, 99) is older still; a later
    // epoch wins wherever it stands in the list.
    EnvironmentStateStore store =
        EnvironmentStateStore::from_snapshots({snapshot(ws, 2, 50), snapshot(ws, 2, 40), snapshot(ws, 1, 99),
                                               snapshot(global, 1, 7), snapshot(global, 2, 3)});
    // Epochs are compared first and sequences only within one epoch: (2, 50) beats (1, 99), and
    // for the clock (2, 3) beats (1, 7).
    EXPECT_EQ(store.snapshot_for(ws)->sequence, 50u);
    EXPECT_EQ(store.snapshot_for(global)->lease_epoch, 2u);
    EXPECT_EQ(store.snapshot_for(global)->sequence, 3u);
    // Leases are not restored with the snapshots: who simulates a scope is settled anew, while the
    // epoch goes on from the highest restored, 2, to 3. That keeps each new lease above what was
    // saved.
    EXPECT_TRUE(store.leased_scopes().empty());
    EXPECT_EQ(store.assign(ws, PlayerId{1}).lease_epoch, 3u);

    EXPECT_EQ(EnvironmentStateStore::from_snapshots({}).assign(ws, PlayerId{1}).lease_epoch, 1u);
}

// A save lists the snapshots by scope, so the same state saves to the same
// bytes whatever order its scopes were first reported in.
TEST(EnvironmentStore, SnapshotsForASaveAreOrderedByScopeWhateverTheOrderTheyCameIn) {
    std::vector<EnvironmentSnapshot> reported = {snapshot(the_worldspace(), 1, 1),
                                                 snapshot(EnvironmentScope::global_time(), 1, 1)};
    for (std::uint32_t i = 0; i < 40; ++i) {
        // The ids fall from 36864 to 33081 in steps of 97, so the cells arrive in descending
        // order. None repeats, so all 42 snapshots must come back.
        reported.push_back(snapshot(EnvironmentScope::of_interior_cell(sync_interior(0x9000 - 97 * i)), 1, i));
    }
    const std::vector<EnvironmentSnapshot> forward = EnvironmentStateStore::from_snapshots(reported).snapshots();
    // The same snapshots in the opposite order: a list that kept the order of arrival would now
    // differ from `forward`.
    std::ranges::reverse(reported);
    const std::vector<EnvironmentSnapshot> backward = EnvironmentStateStore::from_snapshots(reported).snapshots();
    EXPECT_EQ(forward.size(), reported.size());
    EXPECT_EQ(forward, backward);
    // Equal lists prove only that the order is repeatable; this pins it to the order of the
    // scopes.
    EXPECT_TRUE(std::ranges::is_sorted(forward, {}, &EnvironmentSnapshot::scope));
}

TEST(EnvironmentStore, TheEpochCounterStopsAtItsLastValue) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const EnvironmentScope ws = the_worldspace();
    EnvironmentStateStore store = EnvironmentStateStore::from_snapshots({snapshot(ws, last, 1)});
    // Adding one to the last value would wrap to 0, and the new lease would then rank below the
    // saved snapshot. The counter stays at the last value instead.
    EXPECT_EQ(store.assign(ws, PlayerId{1}).lease_epoch, last);
    EXPECT_EQ(store.assign(ws, PlayerId{2}).lease_epoch, last);

    // One below the last: the next lease takes the last epoch, and so does every later one.
    EnvironmentStateStore near = EnvironmentStateStore::from_snapshots({snapshot(ws, last - 1, 1)});
    EXPECT_EQ(near.assign(ws, PlayerId{1}).lease_epoch, last);
    EXPECT_EQ(near.assign(ws, PlayerId{1}).lease_epoch, last);
}

// Once the epoch stops at its last value, leases share it: each new holder
// still takes over, its first report replacing whatever was stored (a saved
// sequence of 2^64-1 included), and its later ones ordered among themselves.
TEST(EnvironmentStore, EveryHolderReportsUnderTheLastEpoch) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    const EnvironmentScope ws = the_worldspace();
    // No sequence is greater than the stored one, and no epoch is either. If the first report were
    // compared with it, the scope could never be updated again.
    EnvironmentStateStore store = EnvironmentStateStore::from_snapshots({snapshot(ws, last, last)});
    const auto accepted = [&store, &ws](std::uint64_t reporter, std::uint64_t sequence) {
        return std::holds_alternative<EnvironmentSnapshot>(
            store.apply_report(PlayerId{reporter}, snapshot(ws, last, sequence)));
    };
    store.assign(ws, PlayerId{1});
    EXPECT_TRUE(accepted(1, 1));
    EXPECT_EQ(store.snapshot_for(ws)->sequence, 1u);
    // Only the first report of a holder skips the comparison. Its second must rise above its own
    // first, so 1 is refused here and 2 is accepted next.
    EXPECT_EQ(std::get<EnvironmentReportError>(store.apply_report(PlayerId{1}, snapshot(ws, last, 1))),
              (EnvironmentReportError{StaleSequence{1, 1}}));
    EXPECT_TRUE(accepted(1, 2));

    store.assign(ws, PlayerId{2});
    EXPECT_FALSE(accepted(1, 3));  // no longer the holder
    // The store holds sequence 2 under this same epoch, yet 1 is accepted because the holder is
    // new.
    EXPECT_TRUE(accepted(2, 1));
    EXPECT_FALSE(accepted(2, 1));
}

// ---- The session --------------------------------------------------------------

class EnvironmentSessionTest : public SessionTest {
protected:
    const EnvironmentScope ws = the_worldspace();

    // The scope must have a lease, as the optional is read without a check. Tests that expect no
    // lease ask `lease_for` directly. The same holds for `simulator_of`.
    std::uint64_t epoch_of(const EnvironmentScope& scope) const {
        return session.environment.lease_for(scope)->lease_epoch;
    }
    PlayerId simulator_of(const EnvironmentScope& scope) const {
        return session.environment.lease_for(scope)->simulator;
    }
    // The simulators `messages` name to `player` for `scope`, in order.
    static std::vector<PlayerId> leases_told(const Messages& messages, PlayerId player, const EnvironmentScope& scope) {
        std::vector<PlayerId> told;
        for (const OutboundMessage* msg : messages_of<Ev::EnvironmentSimulatorAssigned>(messages)) {
            const auto* lease = event_as<Ev::EnvironmentSimulatorAssigned>(*msg);
            // Messages are narrowed by recipient and by scope, since one operation can tell
            // several players about several scopes.
            if (msg->target == player && lease->scope == scope) told.push_back(lease->simulator);
        }
        return told;
    }
};

// Whoever enters a scope hears who simulates it once: the first one in from
// the assignment itself, later ones from the replay.
TEST_F(EnvironmentSessionTest, AnEntrantIsToldTheScopesSimulatorOnce) {
    admit(1);
    admit(2);
    const Messages first = ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0), sync_exterior(0, 0)));
    EXPECT_EQ(leases_told(first, PlayerId{1}, ws), ids({1}));
    // Player 2 enters another cell of the same worldspace. The lease belongs to the worldspace, so
    // player 1 remains its simulator and has nothing new to hear.
    const Messages second = ok(enter_cell_as(session, PlayerId{2}, exterior(1, 0), sync_exterior(1, 0)));
    EXPECT_EQ(leases_told(second, PlayerId{2}, ws), ids({1}));
    EXPECT_TRUE(leases_told(second, PlayerId{1}, ws).empty());
}

TEST_F(EnvironmentSessionTest, AnAcceptedReportGoesToTheOtherObserversOnlyAndIsCommittedOnlyForThem) {
    admit(1);
    admit(2);
    admit(3);
    ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0), sync_exterior(0, 0)));
    ok(enter_cell_as(session, PlayerId{3}, interior(0x10), sync_interior(0x10)));
    ASSERT_EQ(simulator_of(ws), PlayerId{1});

    // Nobody else in the worldspace: accepted, stored, nothing committed.
    const std::uint64_t before = session.event_log.next_global_sequence();
    // Accepting a report and committing an event are separate: the snapshot is stored, but with no
    // recipient the log does not advance.
    EXPECT_TRUE(
        ok(report_environment_snapshot(session, PlayerId{1}, {.snapshot = snapshot(ws, epoch_of(ws), 1)})).empty());
    EXPECT_EQ(session.event_log.next_global_sequence(), before);
    EXPECT_EQ(session.environment.snapshot_for(ws)->sequence, 1u);

    // Player 2 walks in (player 3 stays in its interior): only player 2 gets the next one.
    ok(enter_cell_as(session, PlayerId{2}, exterior(1, 0), sync_exterior(1, 0)));
    const EnvironmentSnapshot second = snapshot(ws, epoch_of(ws), 2, 3.25f);
    const Messages m = ok(report_environment_snapshot(session, PlayerId{1}, {.snapshot = second}));
    const auto applied = messages_of<Ev::ApplyEnvironmentSnapshot>(m);
    // A single message shows that the simulator gets no echo of its own report and that player 3,
    // in its interior, gets nothing.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(targets(applied), ids({2}));
    EXPECT_EQ(event_as<Ev::ApplyEnvironmentSnapshot>(*applied[0])->snapshot, second);
    // The event took the last number given out, and the log's last entry is the very message sent.
    EXPECT_EQ(applied[0]->event()->sequence, session.event_log.next_global_sequence() - 1);
    EXPECT_EQ(session.event_log.entries().back(), applied[0]->message);
}

TEST_F(EnvironmentSessionTest, RefusedReportsNameTheirReason) {
    admit(1);
    admit(2);
    ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0), sync_exterior(0, 0)));
    ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0), sync_exterior(0, 0)));
    const std::uint64_t epoch = epoch_of(ws);
    ok(report_environment_snapshot(session, PlayerId{1}, {.snapshot = snapshot(ws, epoch, 4)}));
    struct Case {
        std::uint64_t reporter;
        EnvironmentSnapshot report;
        SessionError error;
    };
    // Player 9 would also fail the holder check, so its error shows that the connection is checked
    // first. Interior 4 was never leased, whoever reports it.
    const std::vector<Case> cases = {
        {9, snapshot(ws, epoch, 5), session_errors::PlayerNotConnected{PlayerId{9}}},
        {1, snapshot(EnvironmentScope::of_interior_cell(sync_interior(4)), 1, 1),
         session_errors::Environment{NoLease{}}},
        {2, snapshot(ws, epoch, 5), session_errors::Environment{NotSimulator{PlayerId{1}}}},
        {1, snapshot(ws, epoch + 1, 5), session_errors::Environment{StaleLease{epoch, epoch + 1}}},
        {1, snapshot(ws, epoch, 4), session_errors::Environment{StaleSequence{4, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:?}", c.error));
        // The cases share one session, unlike the store's: each is refused, so the log and
        // sequence 4 must stand unchanged for the next.
        const std::uint64_t before = session.event_log.next_global_sequence();
        const SessionResult r = report_environment_snapshot(session, PlayerId{c.reporter}, {.snapshot = c.report});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(session.event_log.next_global_sequence(), before);
        EXPECT_EQ(session.environment.snapshot_for(ws)->sequence, 4u);
    }
}

TEST_F(EnvironmentSessionTest, TheFirstPlayerSimulatesGameTimeAndTheNextIsReplayedTheLeaseAndSnapshot) {
    const EnvironmentScope global = EnvironmentScope::global_time();
    const SessionResult first = connect_player(session, PlayerId{1}, PlayerIdentity{"one", "https://a.example/1"});
    ASSERT_TRUE(first.has_value());
    const auto assigned = messages_of<Ev::EnvironmentSimulatorAssigned>(*first);
    ASSERT_EQ(targets(assigned), ids({1}));
    // This points into the messages of `first`, which have to stay alive until the replayed lease
    // is compared with it below.
    const auto* lease = event_as<Ev::EnvironmentSimulatorAssigned>(*assigned[0]);
    EXPECT_EQ(lease->scope, global);
    EXPECT_EQ(lease->simulator, PlayerId{1});
    EXPECT_EQ(lease->lease_epoch, 1u);
    const EnvironmentSnapshot time = snapshot(global, 1, 3, 42.0f);
    ok(report_environment_snapshot(session, PlayerId{1}, {.snapshot = time}));

    const std::size_t kept = session.event_log.size();
    const SessionResult second = connect_player(session, PlayerId{2}, PlayerIdentity{"two", "https://a.example/2"});
    ASSERT_TRUE(second.has_value());
    const auto replayed_lease = messages_of<Ev::EnvironmentSimulatorAssigned>(*second);
    const auto replayed_time = messages_of<Ev::ApplyEnvironmentSnapshot>(*second);
    ASSERT_EQ(targets(replayed_lease), ids({2}));
    ASSERT_EQ(targets(replayed_time), ids({2}));
    // The replay repeats the lease in force, epoch included. A new epoch here would make player
    // 1's next report stale.
    EXPECT_EQ(*event_as<Ev::EnvironmentSimulatorAssigned>(*replayed_lease[0]), *lease);
    EXPECT_EQ(event_as<Ev::ApplyEnvironmentSnapshot>(*replayed_time[0])->snapshot, time);
    // The lease comes before the snapshot, numbered in turn.
    EXPECT_EQ(replayed_time[0]->event()->sequence, replayed_lease[0]->event()->sequence + 1);
    // Replays are numbered but not kept: only the join itself was committed.
    EXPECT_EQ(session.event_log.size(), kept + 1);
    EXPECT_EQ(simulator_of(global), PlayerId{1});
}

// Nobody simulates the clock when the next player joins: it takes the clock
// under a new lease and is not sent the kept snapshot, which stays until its
// first report replaces it.
TEST_F(EnvironmentSessionTest, AJoinerWhoTakesTheClockIsNotSentTheKeptSnapshot) {
    const EnvironmentScope global = EnvironmentScope::global_time();
    ASSERT_TRUE(connect_player(session, PlayerId{1}, PlayerIdentity{"one", "https://a.example/1"}).has_value());
    const EnvironmentSnapshot time = snapshot(global, 1, 3, 42.0f);
    ok(report_environment_snapshot(session, PlayerId{1}, {.snapshot = time}));
    // With its only player gone, the clock has no simulator, but its snapshot stays in the store.
    ok(disconnect_player(session, PlayerId{1}));

    const SessionResult joined = connect_player(session, PlayerId{2}, PlayerIdentity{"two", "https://a.example/2"});
    ASSERT_TRUE(joined.has_value());
    const auto assigned = messages_of<Ev::EnvironmentSimulatorAssigned>(*joined);
    ASSERT_EQ(targets(assigned), ids({2}));
    EXPECT_EQ(event_as<Ev::EnvironmentSimulatorAssigned>(*assigned[0])->lease_epoch, 2u);
    EXPECT_TRUE(messages_of<Ev::ApplyEnvironmentSnapshot>(*joined).empty());
    // The kept snapshot still carries epoch 1, though the clock is now leased under epoch 2.
    EXPECT_EQ(environment_snapshot_for(session, global), time);
}

TEST_F(EnvironmentSessionTest, ASimulatorWhoDisconnectsHandsTheScopeToTheLowestObserver) {
    // Player 5 enters first and so gets the lease. Of those left, 7 came earlier but 4 has the
    // lower id, which tells the two possible rules of succession apart.
    for (const std::uint64_t p : {5, 7, 4}) {
        admit(p);
        ok(enter_cell_as(session, PlayerId{p}, exterior(0, 0), sync_exterior(0, 0)));
    }
    ASSERT_EQ(simulator_of(ws), PlayerId{5});
    const std::uint64_t old_epoch = epoch_of(ws);
    ok(report_environment_snapshot(session, PlayerId{5}, {.snapshot = snapshot(ws, old_epoch, 900)}));

    const Messages m = ok(disconnect_player(session, PlayerId{5}));
    EXPECT_EQ(simulator_of(ws), PlayerId{4});
    EXPECT_GT(epoch_of(ws), old_epoch);
    std::vector<PlayerId> told;
    for (const OutboundMessage* msg : messages_of<Ev::EnvironmentSimulatorAssigned>(m)) {
        // Only the worldspace is counted, as the same disconnect can also hand over the game
        // clock.
        if (event_as<Ev::EnvironmentSimulatorAssigned>(*msg)->scope == ws) told.push_back(msg->target);
    }
    EXPECT_EQ(told, ids({4, 7}));
    // The new simulator starts its own sequence under its epoch.
    ok(report_environment_snapshot(session, PlayerId{4}, {.snapshot = snapshot(ws, epoch_of(ws), 1)}));
}

TEST_F(EnvironmentSessionTest, LeavingTheScopePassesTheLeaseOrClearsItKeepingTheSnapshot) {
    admit(1);
    admit(2);
    ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0), sync_exterior(0, 0)));
    // A simulation cell of the worldspace keeps player 1 observing it inside an interior.
    ok(load_simulation_cell(
        session, PlayerId{1},
        {.player_id = PlayerId{1}, .cell_id = exterior(1, 0), .sync_cell_id = sync_exterior(1, 0)}));
    ok(enter_cell_as(session, PlayerId{1}, interior(0x10), sync_interior(0x10)));
    EXPECT_EQ(simulator_of(ws), PlayerId{1});
    ok(report_environment_snapshot(session, PlayerId{1}, {.snapshot = snapshot(ws, epoch_of(ws), 8)}));

    ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0), sync_exterior(0, 0)));
    const std::uint64_t old_epoch = epoch_of(ws);
    // The loaded cell was player 1's last tie to the worldspace. Player 2 is already inside, so
    // the lease passes on under a higher epoch instead of being cleared.
    ok(unload_simulation_cell(session, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = exterior(1, 0)}));
    EXPECT_EQ(simulator_of(ws), PlayerId{2});
    EXPECT_GT(epoch_of(ws), old_epoch);

    // Nobody left: no lease, the snapshot stays and is replayed to the next one in.
    ok(leave_cell(session, PlayerId{2}, {.player_id = PlayerId{2}}));
    EXPECT_FALSE(session.environment.lease_for(ws).has_value());
    ASSERT_NE(session.environment.snapshot_for(ws), nullptr);
    const Messages back = ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0), sync_exterior(0, 0)));
    const auto applied = messages_of<Ev::ApplyEnvironmentSnapshot>(back);
    ASSERT_EQ(targets(applied), ids({2}));
    // Sequence 8 is player 1's report, so it has outlived both the handover and the time without a
    // lease. A worldspace's entrant is sent the kept snapshot even when it takes the lease itself,
    // unlike a joiner who takes the clock.
    EXPECT_EQ(event_as<Ev::ApplyEnvironmentSnapshot>(*applied[0])->snapshot.sequence, 8u);
    EXPECT_EQ(simulator_of(ws), PlayerId{2});
    // The new lease once, then the kept snapshot.
    EXPECT_EQ(leases_told(back, PlayerId{2}, ws), ids({2}));
    const auto lease = messages_of<Ev::EnvironmentSimulatorAssigned>(back);
    EXPECT_LT(lease.back()->event()->sequence, applied[0]->event()->sequence);
}

TEST_F(EnvironmentSessionTest, TheSnapshotForAScopeIsTheStoredOneOrADefaultUnderTheLeaseEpoch) {
    const EnvironmentScope cell = EnvironmentScope::of_interior_cell(sync_interior(0x20));
    EnvironmentSnapshot expected;
    expected.scope = cell;
    EXPECT_EQ(environment_snapshot_for(session, cell), expected);
    // The epoch counter is shared by all scopes, and each assignment takes a number even for the
    // same player. Four on the worldspace use 1 to 4, so the cell's lease gets 5.
    for (int i = 0; i < 4; ++i) session.environment.assign(ws, PlayerId{9});
    session.environment.assign(cell, PlayerId{9});
    expected.lease_epoch = 5;
    const EnvironmentSnapshot fallback = environment_snapshot_for(session, cell);
    EXPECT_EQ(fallback, expected);
    EXPECT_EQ(fallback.timescale, 20.0f);
    // Asking for a snapshot must not create one: the default is built for the answer and takes no
    // place in the store.
    EXPECT_EQ(session.environment.snapshot_for(cell), nullptr);
}

}  // namespace
}  // namespace vyr::server::testing
