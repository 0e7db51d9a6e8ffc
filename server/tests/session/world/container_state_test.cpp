// The container store on its own: seeding, the transaction statuses, the
// revision rule that lets one player run ahead of its answers, remembered
// answers and their bound, corpse resets, seed holds and the save records.
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/address_key.hpp"
#include "protocol/records.hpp"
#include "session/core/save_record_limits.hpp"
#include "session/world/container_store.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using protocol::ContainerEntry;
using protocol::ContainerIdentity;
using protocol::ContainerSnapshot;
using protocol::ContainerStackIdentity;
using protocol::ContainerTransaction;
using protocol::ContainerTransactionResult;
using protocol::ObjectMod;
using protocol::PlayerId;
using protocol::ReferenceIdentity;
using protocol::SyncCellId;
using protocol::SyncFormId;
using Status = protocol::ContainerTransactionStatus;
using Direction = protocol::ContainerTransferDirection;

const SyncCellId cell = SyncCellId::interior(SyncFormId{"Base.esm", 0x100});

ContainerIdentity placed_container(std::uint32_t form) {
    return ContainerIdentity::StaticReference{ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, cell)};
}
const ContainerIdentity chest = placed_container(0xC1);
const ContainerIdentity crate = placed_container(0xC2);

ObjectMod mod(std::uint32_t form) { return ObjectMod{SyncFormId{"Base.esm", form}, 0, 0, false}; }
ContainerStackIdentity stack(std::uint32_t item, std::vector<ObjectMod> mods = {}) {
    return ContainerStackIdentity{SyncFormId{"Base.esm", item}, std::move(mods)};
}
ContainerEntry entry(std::uint32_t item, std::uint32_t count) { return ContainerEntry{stack(item), count}; }

ContainerTransaction put(std::uint64_t op, std::uint64_t expected, ContainerStackIdentity s, std::uint32_t count,
                         const ContainerIdentity& container = chest) {
    return ContainerTransaction{op, container, expected, Direction::Put, std::move(s), count};
}
ContainerTransaction take(std::uint64_t op, std::uint64_t expected, ContainerStackIdentity s, std::uint32_t count,
                          const ContainerIdentity& container = chest) {
    return ContainerTransaction{op, container, expected, Direction::Take, std::move(s), count};
}

const PlayerId alice{1};
const PlayerId bob{2};

// The Session clock of every call below, unless a test moves it.
constexpr std::uint64_t now = 1'000;

ContainerTransactionResult apply(ContainerStateStore& store, PlayerId player, const ContainerTransaction& t) {
    return store.apply_transaction(player, t, now).result;
}
ContainerTransactionResult remembered(ContainerStateStore& store, PlayerId player, const ContainerTransaction& t) {
    return store.apply_transaction_for_player(player, t, now).result;
}
protocol::ContainerSeedResult seed(ContainerStateStore& store, ContainerSnapshot snapshot, PlayerId player = alice) {
    return store.seed_snapshot_if_absent(std::move(snapshot), player, now).result;
}

TEST(ContainerStateStore, SeedingStoresNonEmptyStacksOnceAtRevisionOne) {
    ContainerStateStore store;
    EXPECT_EQ(store.snapshot_for(chest), (ContainerSnapshot{chest, 0, {}}));

    const auto first = seed(store, ContainerSnapshot{chest, 42, {entry(1, 3), entry(2, 0), entry(3, 5)}});
    EXPECT_EQ(first.status, protocol::ContainerSeedStatus::Accepted);
    EXPECT_EQ(first.snapshot, (ContainerSnapshot{chest, 1, {entry(1, 3), entry(3, 5)}}));

    const auto second = seed(store, ContainerSnapshot{chest, 1, {entry(9, 9)}});
    EXPECT_EQ(second.status, protocol::ContainerSeedStatus::AlreadyExists);
    EXPECT_EQ(second.snapshot, first.snapshot);
}

// Every status, each from a fresh chest seeded with 3 of item 1 and 4 of
// item 2 carrying mod 7 (revision 1).
TEST(ContainerStateStore, TransactionStatuses) {
    struct Case {
        std::string name;
        ContainerTransaction transaction;
        Status status;
        std::vector<ContainerEntry> entries_after;
        std::uint64_t revision_after;
    };
    const ContainerEntry modded{stack(2, {mod(7)}), 4};
    const std::vector<Case> cases = {
        {"put onto an existing stack", put(1, 1, stack(1), 2), Status::Committed, {entry(1, 5), modded}, 2},
        {"put of a new stack appends it",
         put(1, 1, stack(5), 1),
         Status::Committed,
         {entry(1, 3), modded, entry(5, 1)},
         2},
        {"take of a whole stack removes it", take(1, 1, stack(1), 3), Status::Committed, {modded}, 2},
        {"take without mods falls back to the same item",
         take(1, 1, stack(2), 1),
         Status::Committed,
         {entry(1, 3), ContainerEntry{stack(2, {mod(7)}), 3}},
         2},
        {"stale revision", put(1, 0, stack(1), 1), Status::StaleRevision, {entry(1, 3), modded}, 1},
        {"revision from the future", put(1, 2, stack(1), 1), Status::StaleRevision, {entry(1, 3), modded}, 1},
        {"zero count", put(1, 1, stack(1), 0), Status::ZeroCount, {entry(1, 3), modded}, 1},
        {"zero count with a wrong revision is stale first",
         put(1, 5, stack(1), 0),
         Status::StaleRevision,
         {entry(1, 3), modded},
         1},
        {"take of more than the stack holds",
         take(1, 1, stack(1), 4),
         Status::InsufficientCount,
         {entry(1, 3), modded},
         1},
        {"take of an item not held", take(1, 1, stack(9), 1), Status::InsufficientCount, {entry(1, 3), modded}, 1},
        {"take with mods needs the exact stack",
         take(1, 1, stack(1, {mod(7)}), 1),
         Status::InsufficientCount,
         {entry(1, 3), modded},
         1},
        {"put past the 32-bit count",
         put(1, 1, stack(2, {mod(7)}), std::numeric_limits<std::uint32_t>::max() - 3),
         Status::CountOverflow,
         {entry(1, 3), modded},
         1},
    };
    for (const Case& c : cases) {
        ContainerStateStore store;
        seed(store, ContainerSnapshot{chest, 0, {entry(1, 3), modded}});
        const ContainerTransactionResult result = remembered(store, alice, c.transaction);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.operation_id, 1u) << c.name;
        EXPECT_EQ(result.snapshot, (ContainerSnapshot{chest, c.revision_after, c.entries_after})) << c.name;
        EXPECT_EQ(store.snapshot_for(chest), result.snapshot) << c.name;
    }
}

TEST(ContainerStateStore, StacksCompareByModsInAnyOrderCountingCopies) {
    ContainerStateStore store;
    seed(store, ContainerSnapshot{chest, 0, {ContainerEntry{stack(1, {mod(7), mod(8)}), 1}}});
    EXPECT_EQ(apply(store, alice, put(1, 1, stack(1, {mod(8), mod(7)}), 1)).snapshot.entries.size(), 1u);
    const auto copies = apply(store, alice, put(2, 2, stack(1, {mod(7), mod(7), mod(8)}), 1));
    EXPECT_EQ(copies.snapshot.entries.size(), 2u);  // a third mod makes another stack
    EXPECT_EQ(copies.snapshot.entries[0].count, 2u);
}

TEST(ContainerStateStore, AContainerWithoutContents) {
    ContainerStateStore store;
    // A take creates nothing.
    EXPECT_EQ(apply(store, alice, take(1, 0, stack(1), 1)).status, Status::InsufficientCount);
    EXPECT_FALSE(store.holds(chest));
    // A first put creates the contents at revision 1.
    const auto first = apply(store, alice, put(2, 0, stack(1), 2));
    EXPECT_EQ(first.status, Status::Committed);
    EXPECT_EQ(first.snapshot, (ContainerSnapshot{chest, 1, {entry(1, 2)}}));
}

TEST(ContainerStateStore, APlayerMayRunAheadOfItsAnswersUntilSomeoneElseWrites) {
    ContainerStateStore store;
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 10)}});
    for (std::uint64_t op = 1; op <= 3; ++op) {
        ASSERT_EQ(apply(store, bob, put(op, op, stack(1), 1)).status, Status::Committed);
    }
    // Revision 4 now; Alice commits at 4 (giving 5) and sends another still
    // expecting 4: her own run covers it.
    EXPECT_EQ(apply(store, alice, take(10, 4, stack(1), 1)).status, Status::Committed);
    EXPECT_EQ(apply(store, alice, take(11, 4, stack(1), 1)).snapshot.revision, 6u);
    // A revision before her run began is stale.
    EXPECT_EQ(apply(store, alice, take(12, 3, stack(1), 1)).status, Status::StaleRevision);

    // Once Bob writes in between, the same kind of transaction is stale.
    EXPECT_EQ(apply(store, bob, put(4, 6, stack(1), 1)).status, Status::Committed);
    EXPECT_EQ(apply(store, alice, take(13, 6, stack(1), 1)).status, Status::StaleRevision);
    // And Bob, the latest writer, may not claim a revision above the current one.
    EXPECT_EQ(apply(store, bob, put(5, 8, stack(1), 1)).status, Status::StaleRevision);
}

TEST(ContainerStateStore, ARepeatedOperationGetsItsFirstAnswerPerPlayer) {
    ContainerStateStore store;
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 10)}});
    const auto first = remembered(store, alice, take(7, 1, stack(1), 2));
    ASSERT_EQ(first.status, Status::Committed);
    remembered(store, bob, take(1, 2, stack(1), 1));  // the chest moves on

    // The same operation id again, even with another body, changes nothing.
    EXPECT_EQ(remembered(store, alice, take(7, 3, stack(1), 5)), first);
    EXPECT_EQ(store.snapshot_for(chest), (ContainerSnapshot{chest, 3, {entry(1, 7)}}));
    // A refusal is remembered too: a retry needs a new id.
    EXPECT_EQ(remembered(store, alice, take(8, 0, stack(1), 1)).status, Status::StaleRevision);
    EXPECT_EQ(remembered(store, alice, take(8, 3, stack(1), 1)).status, Status::StaleRevision);
    // Bob's operation 7 is his own.
    EXPECT_EQ(remembered(store, bob, take(7, 3, stack(1), 1)).status, Status::Committed);
}

TEST(ContainerStateStore, RememberedAnswersAreBoundedPerPlayer) {
    ContainerStateStore store(ContainerBounds{.answers_per_player = 3});
    for (std::uint64_t op = 1; op <= 5; ++op) remembered(store, alice, put(op, op - 1, stack(1), 1));
    remembered(store, bob, put(1, 5, stack(1), 1));
    EXPECT_EQ(store.answers_kept_for(alice), 3u);
    EXPECT_EQ(store.answers_kept_for(bob), 1u);
    // Operation 1's answer was forgotten, but not that it committed: it is
    // answered `Committed` again and applied once; operation 5 is still
    // answered from memory.
    EXPECT_EQ(remembered(store, alice, put(1, 0, stack(1), 1)).status, Status::Committed);
    EXPECT_EQ(store.committed_operations().kept_for(alice), 2u);
    EXPECT_EQ(remembered(store, alice, put(5, 0, stack(1), 1)).status, Status::Committed);
}

ContainerIdentity runtime_container(std::uint64_t id) {
    return ContainerIdentity::RuntimeReference{protocol::ServerRefId{id}};
}

// Each bound refuses the container that would pass it, as a full store: the
// put is `CountOverflow` at revision 0, a seeding is refused, nothing stored
// changes, and the containers already there still take changes.
TEST(ContainerStateStore, BoundsOnNewContainers) {
    // Two containers of one stack each; what the cost bound leaves room for.
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{runtime_container(1), 0, {entry(1, 1)}});
    seed(sizing, ContainerSnapshot{runtime_container(2), 0, {entry(1, 1)}});
    const std::size_t two = sizing.container_cost();

    struct Case {
        std::string name;
        ContainerBounds bounds;
        ContainerBound refused_by;
    };
    const std::vector<Case> cases = {
        {"the server's table", ContainerBounds{.known_containers = 2}, ContainerBound::KnownContainers},
        {"the server's cost", ContainerBounds{.container_cost = two}, ContainerBound::ContainerCost},
        {"the player's share", ContainerBounds{.containers_per_player = 2}, ContainerBound::PlayerContainers},
        {"the player's rate", ContainerBounds{.new_containers_per_minute = 2}, ContainerBound::PlayerRate},
        {"the player's cost", ContainerBounds{.container_cost_per_player = two}, ContainerBound::PlayerCost},
    };
    for (const Case& c : cases) {
        ContainerStateStore store(c.bounds);
        ASSERT_EQ(
            store.apply_transaction_for_player(alice, put(1, 0, stack(1), 1, runtime_container(1)), now).result.status,
            Status::Committed)
            << c.name;
        ASSERT_EQ(store.seed_snapshot_if_absent(ContainerSnapshot{runtime_container(2), 0, {entry(1, 1)}}, alice, now)
                      .result.status,
                  protocol::ContainerSeedStatus::Accepted)
            << c.name;

        const auto put_refused =
            store.apply_transaction_for_player(alice, put(2, 0, stack(1), 1, runtime_container(3)), now);
        EXPECT_EQ(put_refused.result.status, Status::CountOverflow) << c.name;
        EXPECT_EQ(put_refused.result.snapshot, (ContainerSnapshot{runtime_container(3), 0, {}})) << c.name;
        EXPECT_EQ(put_refused.refused_by, c.refused_by) << c.name;
        const auto seed_refused =
            store.seed_snapshot_if_absent(ContainerSnapshot{runtime_container(4), 0, {entry(1, 1)}}, alice, now);
        EXPECT_EQ(seed_refused.refused_by, c.refused_by) << c.name;
        EXPECT_EQ(seed_refused.result.snapshot.revision, 0u) << c.name;
        EXPECT_EQ(store.container_count(), 2u) << c.name;
        EXPECT_EQ(store.saved_containers().size(), 2u) << c.name;
        // What is stored keeps working (a count on an existing stack costs
        // nothing).
        EXPECT_EQ(remembered(store, alice, put(3, 1, stack(1), 5, runtime_container(1))).status, Status::Committed)
            << c.name;
    }
}

TEST(ContainerStateStore, APlayersShareAndRateLeaveRoomForOthers) {
    ContainerStateStore store(ContainerBounds{.containers_per_player = 4, .new_containers_per_minute = 2});
    const auto new_one = [&](PlayerId player, std::uint64_t id, std::uint64_t at) {
        return store.apply_transaction(player, put(id, 0, stack(1), 1, runtime_container(id)), at).refused_by;
    };
    // Two at once, then one every 30 seconds.
    EXPECT_EQ(new_one(alice, 1, now), std::nullopt);
    EXPECT_EQ(new_one(alice, 2, now), std::nullopt);
    EXPECT_EQ(new_one(alice, 3, now + 29), ContainerBound::PlayerRate);
    EXPECT_EQ(new_one(alice, 3, now + 30), std::nullopt);
    EXPECT_EQ(new_one(alice, 4, now + 59), ContainerBound::PlayerRate);
    EXPECT_EQ(new_one(alice, 4, now + 60), std::nullopt);
    EXPECT_EQ(new_one(alice, 5, now + 600), ContainerBound::PlayerContainers);
    // Bob has his own share and rate.
    EXPECT_EQ(new_one(bob, 10, now), std::nullopt);
    EXPECT_EQ(new_one(bob, 11, now), std::nullopt);
    // A corpse reset gives a container of Alice's share back.
    store.reset_for_new_corpse(runtime_container(1));
    EXPECT_EQ(new_one(alice, 5, now + 600), std::nullopt);
}

// Stacks a player adds to anyone's container count against its share of
// the cost until they, or the container, go.
TEST(ContainerStateStore, APlayersCostShareCountsTheStacksItAdds) {
    const std::vector<ContainerSnapshot> saved = {ContainerSnapshot{chest, 7, {entry(1, 1)}}};
    const std::size_t one_stack = [&] {
        ContainerStateStore sizing = ContainerStateStore::from_durable_state(saved, {});
        apply(sizing, alice, put(1, 7, stack(2), 1));
        return sizing.container_cost_for(alice);
    }();
    ContainerStateStore store =
        ContainerStateStore::from_durable_state(saved, {}, ContainerBounds{.container_cost_per_player = 2 * one_stack});
    EXPECT_EQ(store.container_cost_for(alice), 0u);  // restored stacks are nobody's

    EXPECT_EQ(apply(store, alice, put(1, 7, stack(2), 1)).status, Status::Committed);
    EXPECT_EQ(apply(store, alice, put(2, 8, stack(3), 1)).status, Status::Committed);
    const auto refused = store.apply_transaction(alice, put(3, 9, stack(4), 1), now);
    EXPECT_EQ(refused.result.status, Status::CountOverflow);
    EXPECT_EQ(refused.refused_by, ContainerBound::PlayerCost);
    EXPECT_EQ(store.container_cost_for(alice), 2 * one_stack);
    // More of a stack already there costs nothing; Bob has his own share.
    EXPECT_EQ(apply(store, alice, put(4, 9, stack(2), 5)).status, Status::Committed);
    EXPECT_EQ(apply(store, bob, put(5, 10, stack(4), 1)).status, Status::Committed);

    // Taking a stack out gives its cost back to whoever added it, whoever takes it.
    EXPECT_EQ(apply(store, bob, take(6, 11, stack(2), 6)).status, Status::Committed);
    EXPECT_EQ(store.container_cost_for(alice), one_stack);
    EXPECT_EQ(apply(store, alice, put(7, 12, stack(5), 1)).status, Status::Committed);

    store.reset_for_new_corpse(chest);
    EXPECT_EQ(store.container_cost_for(alice), 0u);
    EXPECT_EQ(store.container_cost_for(bob), 0u);
}

TEST(ContainerStateStore, RestoredContainersPastTheTableStayAndBlockNewOnes) {
    std::vector<ContainerSnapshot> saved;
    for (std::uint64_t id = 1; id <= 3; ++id)
        saved.push_back(ContainerSnapshot{runtime_container(id), 7, {entry(1, 1)}});
    ContainerStateStore store =
        ContainerStateStore::from_durable_state(saved, {}, ContainerBounds{.known_containers = 2});
    EXPECT_EQ(store.saved_containers(), saved);
    EXPECT_EQ(store.apply_transaction(alice, put(1, 0, stack(1), 1, runtime_container(4)), now).refused_by,
              ContainerBound::KnownContainers);
    EXPECT_EQ(apply(store, alice, put(2, 7, stack(2), 1, runtime_container(3))).status, Status::Committed);
}

// Past a player's answer cost its oldest answers go; past the server's, the
// oldest of whoever holds the most. The answer just given always stays.
TEST(ContainerStateStore, RememberedAnswersHaveACostBudget) {
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    remembered(sizing, alice, put(1, 1, stack(1), 1));
    const std::size_t one = sizing.answer_cost();  // a small answer

    ContainerStateStore store(
        ContainerBounds{.answer_cost_per_player = 3 * one + one / 2, .answer_cost = 5 * one + one / 2});
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    for (std::uint64_t op = 1; op <= 4; ++op) remembered(store, alice, put(op, op, stack(1), 1));
    EXPECT_EQ(store.answers_kept_for(alice), 3u);
    EXPECT_LE(store.answer_cost_for(alice), 3 * one + one / 2);
    // Alice's operation 1's answer is forgotten; that it committed is not.
    EXPECT_EQ(remembered(store, alice, put(1, 0, stack(1), 1)).status, Status::Committed);
    EXPECT_EQ(remembered(store, alice, put(4, 99, stack(1), 9)).snapshot.revision, 5u);  // still remembered

    // Bob's two answers pass the server's budget: Alice, holding the most,
    // gives up her oldest.
    for (std::uint64_t op = 1; op <= 2; ++op) remembered(store, bob, put(op, 4 + op, stack(1), 1));
    EXPECT_EQ(store.answers_kept_for(bob), 2u);
    EXPECT_EQ(store.answers_kept_for(alice), 3u);
    remembered(store, bob, put(3, 7, stack(1), 1));
    EXPECT_EQ(store.answers_kept_for(bob) + store.answers_kept_for(alice), 5u);
    EXPECT_GE(store.answers_kept_for(alice), 2u);
    EXPECT_LE(store.answer_cost(), 5 * one + one / 2);
    EXPECT_EQ(store.saved_operations().size(), 5u);

    // A corpse reset keeps the operations that named the container.
    store.reset_for_new_corpse(chest);
    EXPECT_EQ(store.saved_operations().size(), 5u);
    EXPECT_LE(store.answer_cost(), 5 * one + one / 2);
}

// A retry names the revision its first attempt named. Once the player's
// own 1,000 newer operations push that attempt out, its own run of writes
// must not take the retry for a new transaction: a put would be
// duplicated, a take doubled.
TEST(ContainerStateStore, ARetryPastThePlayersOwnWindowIsNeverAppliedTwice) {
    const auto transfer = [](Direction direction, std::uint64_t op, std::uint64_t expected) {
        return ContainerTransaction{op, chest, expected, direction, stack(1), 2};
    };
    for (const Direction direction : {Direction::Put, Direction::Take}) {
        SCOPED_TRACE(direction == Direction::Put ? "put" : "take");
        ContainerStateStore store;
        seed(store, ContainerSnapshot{chest, 0, {entry(1, 10)}});
        seed(store, ContainerSnapshot{crate, 0, {entry(1, 10)}});
        // Two transactions run ahead of their answers, both naming revision 1.
        ASSERT_EQ(remembered(store, alice, transfer(direction, 1, 1)).status, Status::Committed);
        const auto second = remembered(store, alice, transfer(direction, 2, 1));
        ASSERT_EQ(second.snapshot.revision, 3u);
        for (std::uint64_t i = 0; i < 999; ++i) {
            remembered(store, alice, put(100 + i, store.snapshot_for(crate).revision, stack(1), 1, crate));
        }

        // The second is still remembered, and her run after the forgotten
        // commit goes on.
        EXPECT_EQ(remembered(store, alice, transfer(direction, 2, 1)), second);
        const auto third = remembered(store, alice, transfer(direction, 3, 2));
        EXPECT_EQ(third.status, Status::Committed);
        // The retry of the first is told it committed and changes nothing.
        EXPECT_EQ(remembered(store, alice, transfer(direction, 1, 1)),
                  (ContainerTransactionResult{third.snapshot, 1, Status::Committed}));
        EXPECT_EQ(store.snapshot_for(chest), third.snapshot);
    }
}

ContainerSnapshot full_of(const ContainerIdentity& container, std::uint32_t stacks) {
    ContainerSnapshot snapshot{container, 0, {}};
    for (std::uint32_t item = 1; item <= stacks; ++item) snapshot.entries.push_back(entry(item, 10));
    return snapshot;
}

// A cost bound lets go of an answer's snapshot, never of its operation: the
// retry of a commit is told it committed, with the contents as they are
// now, and changes nothing; the player's run of writes from before that
// commit goes on; a restart keeps it so.
TEST(ContainerStateStore, ARetryOfACommitWhoseSnapshotWentIsToldItCommitted) {
    ContainerStateStore sizing;
    seed(sizing, full_of(chest, 40));
    remembered(sizing, alice, put(1, 1, stack(1), 1));
    const std::size_t full = sizing.answer_cost();
    remembered(sizing, bob, take(1, 0, stack(1), 1, crate));  // the crate holds nothing: no entries
    const std::size_t bare = sizing.answer_cost() - full;
    ASSERT_LT(bare + 500, full);

    struct Case {
        std::string name;
        ContainerBounds bounds;
        PlayerId pusher;  // whose answer on the crate passes the bound
    };
    const std::vector<Case> cases = {
        {"the player's answer cost", {.answer_cost_per_player = 2 * full + bare}, alice},
        {"the server's answer cost", {.answer_cost = 2 * full + bare}, bob},
    };
    const auto transfer = [](Direction direction, std::uint64_t op, std::uint64_t expected) {
        return ContainerTransaction{op, chest, expected, direction, stack(1), 2};
    };
    for (const Case& c : cases) {
        for (const Direction direction : {Direction::Put, Direction::Take}) {
            SCOPED_TRACE(c.name + (direction == Direction::Put ? ", put" : ", take"));
            ContainerStateStore store(c.bounds);
            seed(store, full_of(chest, 40));
            seed(store, full_of(crate, 40));
            // Two transactions run ahead of their answers, both naming revision 1.
            ASSERT_EQ(remembered(store, alice, transfer(direction, 1, 1)).status, Status::Committed);
            const auto second = remembered(store, alice, transfer(direction, 2, 1));
            ASSERT_EQ(second.snapshot.revision, 3u);
            remembered(store, c.pusher, put(9, 1, stack(1), 1, crate));
            EXPECT_LE(store.answer_cost(), 2 * full + bare);

            const auto retried = remembered(store, alice, transfer(direction, 1, 1));
            EXPECT_EQ(retried.status, Status::Committed);
            EXPECT_EQ(retried.snapshot, store.snapshot_for(chest));
            EXPECT_EQ(store.snapshot_for(chest).revision, 3u);
            EXPECT_EQ(remembered(store, alice, transfer(direction, 2, 1)), second);
            // Her run still goes back to revision 1.
            EXPECT_EQ(remembered(store, alice, transfer(direction, 3, 1)).status, Status::Committed);

            ContainerStateStore restarted =
                ContainerStateStore::from_durable_state(store.saved_containers(), store.saved_operations(), c.bounds);
            restarted.restore_committed_operations(store.committed_operations().saved());
            const auto after_restart = remembered(restarted, alice, transfer(direction, 1, 1));
            EXPECT_EQ(after_restart.status, Status::Committed);
            EXPECT_EQ(after_restart.snapshot, (ContainerSnapshot{store.snapshot_for(chest)}));
            EXPECT_EQ(restarted.snapshot_for(chest).revision, 4u);
        }
    }
}

// A revision never wraps to 0 (which means no contents): a container at the
// top takes no more changes.
TEST(ContainerStateStore, ARevisionAtItsTopTakesNoMoreChanges) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    ContainerStateStore store =
        ContainerStateStore::from_durable_state({ContainerSnapshot{chest, top - 1, {entry(1, 3)}}}, {});
    EXPECT_EQ(remembered(store, alice, put(1, top - 1, stack(1), 1)).snapshot.revision, top);
    const ContainerSnapshot at_top{chest, top, {entry(1, 4)}};
    for (const ContainerTransaction& t : {put(2, top, stack(1), 1), take(3, top, stack(1), 1)}) {
        const auto refused = remembered(store, bob, t);
        EXPECT_EQ(refused.status, Status::CountOverflow);
        EXPECT_EQ(refused.snapshot, at_top);
    }
    EXPECT_EQ(store.snapshot_for(chest), at_top);
}

const AddressBlock home = address_block("203.0.113.7");
const AddressBlock elsewhere = address_block("198.51.100.9");

// Keys are free: 20 players from one address hold four players' shares of
// new containers, whichever share runs out, and a player from another
// address still brings containers into being.
TEST(ContainerStateStore, AnAddressBlockHoldsFourPlayersSharesOfContainers) {
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{runtime_container(1), 0, {entry(1, 1)}});
    seed(sizing, ContainerSnapshot{runtime_container(2), 0, {entry(1, 1)}});
    const std::size_t two = sizing.container_cost();  // a player holding two containers

    struct Case {
        std::string name;
        ContainerBounds bounds;  // each player may bring two into being
        ContainerBound refused_by;
    };
    const std::vector<Case> cases = {
        {"containers", ContainerBounds{.containers_per_player = 2}, ContainerBound::BlockContainers},
        {"rate", ContainerBounds{.new_containers_per_minute = 2}, ContainerBound::BlockRate},
        {"cost", ContainerBounds{.container_cost_per_player = two}, ContainerBound::BlockCost},
    };
    const auto new_one = [](ContainerStateStore& store, std::uint64_t player, std::uint64_t id, std::uint64_t at,
                            const AddressBlock& block) {
        return store.apply_transaction(PlayerId{player}, put(1, 0, stack(1), 1, runtime_container(id)), at, block)
            .refused_by;
    };
    for (const Case& c : cases) {
        ContainerStateStore store(c.bounds);
        std::size_t committed = 0;
        for (std::uint64_t key = 101; key <= 120; ++key) {
            for (std::uint64_t k = 0; k < 2; ++k) {
                const auto refused = new_one(store, key, key * 10 + k, now, home);
                if (!refused) {
                    ++committed;
                } else {
                    EXPECT_EQ(*refused, c.refused_by) << c.name;
                }
            }
        }
        // Four keys each at their share keep all they hold.
        EXPECT_EQ(committed, 8u) << c.name;
        EXPECT_EQ(store.containers_brought_by(home), 8u) << c.name;
        EXPECT_EQ(store.containers_given_up(), 0u) << c.name;
        EXPECT_EQ(new_one(store, 99, 9999, now, elsewhere), std::nullopt) << c.name;
        // A container that goes gives its share back (and a minute its rate).
        store.reset_for_new_corpse(runtime_container(1010));
        EXPECT_EQ(new_one(store, 101, 9998, now + 60, home), std::nullopt) << c.name;
    }
}

// Griefers with four keys on each of four /24s fill the store; a player of
// another network still brings a container into being, in the place of the
// oldest container of the network that brought the most, and the griefers
// going on only trade their own networks' containers. Sixteen networks
// holding one share each give nothing up.
TEST(ContainerStateStore, AFullStoreMakesRoomFromTheNetworkHoldingTheMost) {
    const ContainerBounds bounds{.known_containers = 64, .containers_per_player = 4};  // 16 a network
    std::uint64_t next_id = 1;
    const auto new_one = [&](ContainerStateStore& store, std::uint64_t player, const AddressBlock& block) {
        const std::uint64_t id = next_id++;
        return store.apply_transaction(PlayerId{player}, put(1, 0, stack(1), 1, runtime_container(id)), now, block)
            .refused_by;
    };
    const auto griefer = [](std::uint64_t net, std::uint64_t key) {
        return address_block(fmt::format("198.51.{}.{}", 100 + net, 1 + key));
    };

    ContainerStateStore store(bounds);
    for (std::uint64_t net = 0; net < 4; ++net) {
        for (std::uint64_t key = 0; key < 4; ++key) {
            for (int k = 0; k < 4; ++k) ASSERT_EQ(new_one(store, 10 + net * 4 + key, griefer(net, key)), std::nullopt);
        }
    }
    ASSERT_EQ(store.container_count(), 64u);
    ASSERT_TRUE(store.holds(runtime_container(1)));
    const ContainerSnapshot honest{runtime_container(1000), 0, {entry(1, 5)}};
    const ContainerSeedOutcome seeded = store.seed_snapshot_if_absent(honest, PlayerId{200}, now, home);
    EXPECT_EQ(seeded.result.status, protocol::ContainerSeedStatus::Accepted);
    EXPECT_EQ(seeded.refused_by, std::nullopt);
    EXPECT_FALSE(store.holds(runtime_container(1)));  // the oldest of the first network
    EXPECT_EQ(store.containers_given_up(), 1u);
    EXPECT_EQ(store.container_count(), 64u);
    // New keys of the griefers' networks only trade their own containers.
    for (std::uint64_t n = 0; n < 40; ++n) (void)new_one(store, 50 + n, griefer(n % 4, 9));
    EXPECT_EQ(store.container_count(), 64u);
    EXPECT_TRUE(store.holds(runtime_container(1000)));
    EXPECT_EQ(store.containers_brought_by(home), 1u);

    ContainerStateStore spread(bounds);
    next_id = 1;
    for (std::uint64_t net = 0; net < 16; ++net) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(new_one(spread, 10 + net, griefer(net, 0)), std::nullopt);
    }
    const ContainerSeedOutcome refused = spread.seed_snapshot_if_absent(honest, PlayerId{200}, now, home);
    EXPECT_EQ(refused.refused_by, ContainerBound::KnownContainers);
    EXPECT_TRUE(spread.holds(runtime_container(1)));
}

// What one container of one stack costs, and what a player's share entry
// adds to the first it holds.
struct ContainerSizes {
    std::size_t container = 0;
    std::size_t share_entry = 0;
};
ContainerSizes container_sizes() {
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{runtime_container(1001), 0, {entry(1, 1)}});
    const std::size_t one = sizing.container_cost();
    seed(sizing, ContainerSnapshot{runtime_container(1002), 0, {entry(1, 1)}});
    const std::size_t container = sizing.container_cost() - one;
    return {container, one - container};
}

// Brings a container of one stack into being for `player` from `block`;
// the bound that refused it, if any.
std::optional<ContainerBound> new_container(ContainerStateStore& store, std::uint64_t player, std::uint64_t id,
                                            const AddressBlock& block) {
    return store.apply_transaction(PlayerId{player}, put(1, 0, stack(1), 1, runtime_container(id)), now, block)
        .refused_by;
}

// A network's shares filled by four keys behind one of its addresses do not
// lock out a player on another address of it who holds nothing: room comes
// from the oldest container of the heaviest key of the heaviest address,
// whichever share (of containers or of cost) is full, in an IPv4 /24 as in
// an IPv6 /48.
TEST(ContainerStateStore, AFullNetworkMakesRoomFromItsHeaviestKeyForAnotherAddress) {
    const ContainerSizes size = container_sizes();
    // Each key may hold three; the keys below fill four players' shares of
    // either: 11 containers and 4 share entries on one address, 1 and 1 on
    // another, and room for one more share entry (the newcomer's).
    const std::size_t cost_share = 3 * size.container + 3 * size.share_entry / 2;
    struct Case {
        std::string name;
        ContainerBounds bounds;
        std::array<AddressBlock, 3> blocks;  // the keys', a co-user's, the newcomer's
    };
    const std::array v4{address_block("203.0.113.7"), address_block("203.0.113.8"), address_block("203.0.113.9")};
    const std::array v6{address_block("2001:db8:1:100::7"), address_block("2001:db8:1:200::7"),
                        address_block("2001:db8:1:300::7")};
    const std::vector<Case> cases = {
        {"containers, /24", ContainerBounds{.containers_per_player = 3}, v4},
        {"cost, /24", ContainerBounds{.container_cost_per_player = cost_share}, v4},
        {"containers, /48", ContainerBounds{.containers_per_player = 3}, v6},
        {"cost, /48", ContainerBounds{.container_cost_per_player = cost_share}, v6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& [keys, co_user, newcomer] = c.blocks;
        ContainerStateStore store(c.bounds);
        // Key 101 first, with two; then 102, 103 and 104 with three each,
        // 102's the oldest of them; then one of 105 on the next address.
        std::uint64_t id = 1000;
        for (const auto& [key, held] :
             std::vector<std::pair<std::uint64_t, int>>{{101, 2}, {102, 3}, {103, 3}, {104, 3}})
            for (int i = 0; i < held; ++i) ASSERT_EQ(new_container(store, key, id++, keys), std::nullopt);
        ASSERT_EQ(new_container(store, 105, 2000, co_user), std::nullopt);

        EXPECT_EQ(new_container(store, 200, 3000, newcomer), std::nullopt);
        EXPECT_EQ(store.containers_given_up(), 1u);
        EXPECT_FALSE(store.holds(runtime_container(1002)));  // 102's oldest
        for (const std::uint64_t kept : {1000, 1001, 1003, 1004, 1005, 2000, 3000})
            EXPECT_TRUE(store.holds(runtime_container(kept))) << kept;
    }
}

// Co-users behind a player's address holding more than a share each (their
// holdings restored past lowered shares) fill the address: a player within
// its share takes from the heaviest of them, who is known after the
// restart, while a co-user over its share is refused and takes nothing. A
// stack another player adds takes room as well, never the container it
// goes into.
TEST(ContainerStateStore, APlayerWithinItsShareTakesFromCoUsersHoldingMore) {
    const ContainerSizes size = container_sizes();
    struct Case {
        std::string name;
        ContainerBounds bounds;  // a share of two containers, as the restart lowers it to
        ContainerBound over_share;
        // What a stack added to the heaviest co-user's oldest container
        // meets, and whether one added elsewhere takes room.
        std::optional<ContainerBound> stack_into_heaviest;
        bool stack_takes_room = false;
    };
    const std::vector<Case> cases = {
        {"containers", ContainerBounds{.containers_per_player = 2}, ContainerBound::PlayerContainers, std::nullopt,
         false},
        // Room for two containers and the share entry, and less than a stack
        // (196 bytes and more) besides.
        {"cost", ContainerBounds{.container_cost_per_player = 2 * size.container + size.share_entry + 16},
         ContainerBound::PlayerCost, ContainerBound::BlockCost, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerStateStore before;
        std::uint64_t id = 1000;
        // 101 four, 102 three, 103 (within the share) one: four players'
        // shares of either, 101's the oldest.
        for (const auto& [key, held] : std::vector<std::pair<std::uint64_t, int>>{{101, 4}, {102, 3}, {103, 1}})
            for (int i = 0; i < held; ++i) ASSERT_EQ(new_container(before, key, id++, home), std::nullopt);
        ContainerStateStore store =
            ContainerStateStore::from_durable_state(before.saved_containers(), {}, c.bounds, before.saved_payers());
        ASSERT_EQ(store.containers_brought_by(home), 8u);

        EXPECT_EQ(new_container(store, 102, 2000, home), c.over_share);
        EXPECT_EQ(new_container(store, 103, 2001, home), std::nullopt);
        EXPECT_EQ(store.containers_given_up(), 1u);
        EXPECT_FALSE(store.holds(runtime_container(1000)));  // 101's oldest
        EXPECT_TRUE(store.holds(runtime_container(1004)));   // 102's oldest
        EXPECT_EQ(store.containers_brought_by(home), 8u);

        // 104, holding nothing, adds stacks.
        const auto add_stack = [&](const ContainerIdentity& container) {
            return store.apply_transaction(PlayerId{104}, put(1, 1, stack(2), 1, container), now, home).refused_by;
        };
        EXPECT_EQ(add_stack(runtime_container(1001)), c.stack_into_heaviest);
        EXPECT_TRUE(store.holds(runtime_container(1001)));
        EXPECT_EQ(add_stack(runtime_container(2001)), std::nullopt);
        EXPECT_EQ(store.holds(runtime_container(1001)), !c.stack_takes_room);
        EXPECT_EQ(store.containers_given_up(), c.stack_takes_room ? 2u : 1u);
    }
}

// What others add to a player's container is theirs, not the player's: co-
// users filling the network's cost share with stacks in her chest do not
// make her the one holding the most, so nothing of hers goes to make room
// (nor of anyone: what they hold is stacks, never given up for room).
TEST(ContainerStateStore, StacksOthersAddDoNotMakeTheCreatorGiveUpItsContainer) {
    const ContainerSizes size = container_sizes();
    ContainerStateStore store(ContainerBounds{.container_cost_per_player = 2 * size.container});
    const AddressBlock hers = address_block("203.0.113.7");
    ASSERT_EQ(new_container(store, 101, 1000, hers), std::nullopt);
    const ContainerIdentity chest_of_hers = runtime_container(1000);
    std::uint32_t item = 2;
    for (std::uint64_t co_user = 102; co_user <= 105; ++co_user) {
        while (!store
                    .apply_transaction(
                        PlayerId{co_user},
                        put(1, store.snapshot_for(chest_of_hers).revision, stack(item), 1, chest_of_hers), now, hers)
                    .refused_by) {
            ++item;
        }
    }
    ASSERT_GT(store.container_cost_for(hers), 6 * size.container);

    EXPECT_EQ(new_container(store, 200, 2000, address_block("203.0.113.8")), ContainerBound::BlockCost);
    EXPECT_TRUE(store.holds(chest_of_hers));
    EXPECT_EQ(store.containers_given_up(), 0u);
}

// One address cannot push everyone's answers out: past four players' cost,
// its players holding the most give up theirs, between players holding as
// many the newest identity (the highest id) first, so the keys that came
// first keep their latest answer.
TEST(ContainerStateStore, AnAddressBlockHoldsFourPlayersSharesOfAnswers) {
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    remembered(sizing, alice, put(1, 1, stack(1), 0));
    const std::size_t one = sizing.answer_cost();

    ContainerStateStore store(ContainerBounds{.answer_cost_per_player = 3 * one, .answer_cost = 16 * one});
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    // Answers that change nothing, all of one size.
    const auto answer = [&](std::uint64_t player, std::uint64_t op, const AddressBlock& block) {
        store.apply_transaction_for_player(PlayerId{player}, put(op, 1, stack(1), 0), now, block);
    };
    answer(2, 1, elsewhere);
    answer(2, 2, elsewhere);
    for (std::uint64_t key = 101; key <= 120; ++key) {
        answer(key, 1, home);
        answer(key, 2, home);
    }
    EXPECT_LE(store.answer_cost_for(home), 12 * one);
    EXPECT_GT(store.answer_cost_for(home), 11 * one);
    for (std::uint64_t key = 101; key <= 120; ++key) {
        EXPECT_LE(store.answer_cost_for(PlayerId{key}), 12 * one / 8) << key;
        if (key <= 105) {
            EXPECT_EQ(store.answers_kept_for(PlayerId{key}), 1u) << key;
        }
    }
    EXPECT_EQ(store.answers_kept_for(bob), 2u);
    EXPECT_EQ(store.answer_cost_for(elsewhere), 2 * one);
}

// A co-user's keys behind the honest player's address, or elsewhere in its
// network, fill the network's answers: each key holding more than she
// does, they give up their own, and her answer is told again as it was
// given, although the chest has changed since.
TEST(ContainerStateStore, KeysSharingAPlayersNetworkCannotPushOutHerAnswer) {
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    remembered(sizing, alice, put(1, 1, stack(1), 0));
    const std::size_t one = sizing.answer_cost();

    struct Case {
        std::string name;
        std::function<AddressBlock(std::uint64_t)> key_block;
    };
    const std::vector<Case> cases = {
        {"her address", [](std::uint64_t) { return home; }},
        {"her /24", [](std::uint64_t key) { return address_block(fmt::format("203.0.113.{}", key)); }},
        {"her /48", [](std::uint64_t key) { return address_block(fmt::format("2001:db8:1:{:x}::1", key)); }},
    };
    for (const Case& c : cases) {
        const AddressBlock hers = c.name == "her /48" ? address_block("2001:db8:1:ffff::7") : home;
        ContainerStateStore store(ContainerBounds{.answer_cost_per_player = 3 * one, .answer_cost = 64 * one});
        seed(store, ContainerSnapshot{chest, 0, {entry(1, 1)}});
        seed(store, ContainerSnapshot{crate, 0, {entry(1, 1)}});
        const auto first = store.apply_transaction_for_player(alice, put(1, 1, stack(1), 2), now, hers).result;
        ASSERT_EQ(first.status, Status::Committed) << c.name;
        ASSERT_EQ(apply(store, bob, put(1, 2, stack(1), 1)).status, Status::Committed) << c.name;
        for (std::uint64_t key = 101; key <= 120; ++key) {
            for (std::uint64_t op = 1; op <= 2; ++op)
                store.apply_transaction_for_player(PlayerId{key}, put(op, 1, stack(1), 0, crate), now,
                                                   c.key_block(key));
        }
        EXPECT_LE(store.answer_cost_for(hers), 12 * one) << c.name;
        const auto again = store.apply_transaction_for_player(alice, put(1, 1, stack(1), 2), now, hers);
        EXPECT_TRUE(again.replayed) << c.name;
        EXPECT_EQ(again.result, first) << c.name;
        EXPECT_EQ(store.snapshot_for(chest).revision, 3u) << c.name;
    }
}

// Past the server's bound the block holding the most answers gives up one:
// however many addresses answer after her, a player on another address
// keeps her answer as it was given.
TEST(ContainerStateStore, OtherAddressesCannotPushOutAPlayersAnswers) {
    ContainerStateStore sizing;
    seed(sizing, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    remembered(sizing, alice, put(1, 1, stack(1), 0));
    const std::size_t one = sizing.answer_cost();

    ContainerStateStore store(ContainerBounds{.answer_cost_per_player = 3 * one, .answer_cost = 20 * one});
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    const auto first = store.apply_transaction_for_player(alice, put(1, 1, stack(1), 2), now, elsewhere).result;
    ASSERT_EQ(first.status, Status::Committed);
    for (std::uint64_t key = 101; key <= 140; ++key) {
        const AddressBlock block = address_block(fmt::format("192.0.2.{}", key % 5));
        for (std::uint64_t op = 1; op <= 4; ++op)
            store.apply_transaction_for_player(PlayerId{key}, put(op, 2, stack(1), 0, crate), now, block);
    }
    EXPECT_LE(store.answer_cost(), 20 * one);
    EXPECT_EQ(store.apply_transaction_for_player(alice, put(1, 1, stack(1), 2), now, elsewhere).result, first);
    EXPECT_EQ(store.snapshot_for(chest).revision, 2u);
}

// A player's share entry lasts while it holds a container or a stack, so
// the table of shares never outgrows what is stored.
TEST(ContainerStateStore, ShareEntriesLastWhileTheyHoldSomething) {
    ContainerStateStore store(ContainerBounds{.containers_per_player = 1});
    EXPECT_EQ(apply(store, alice, put(1, 0, stack(1), 1)).status, Status::Committed);
    EXPECT_EQ(apply(store, bob, put(2, 1, stack(2), 1)).status, Status::Committed);
    EXPECT_EQ(store.creator_share_count(), 2u);
    EXPECT_EQ(store.apply_transaction(alice, put(3, 0, stack(1), 1, crate), now).refused_by,
              ContainerBound::PlayerContainers);
    EXPECT_EQ(apply(store, alice, take(4, 2, stack(2), 1)).status, Status::Committed);  // Bob's stack
    EXPECT_EQ(store.creator_share_count(), 1u);
    store.reset_for_new_corpse(chest);
    EXPECT_EQ(store.creator_share_count(), 0u);
    EXPECT_EQ(store.container_cost(), 0u);
}

// A save takes the records as shared chunks: after a change only the chunk
// holding the changed record is new, and the save taken before is unchanged.
TEST(ContainerStateStore, ASaveSharesEveryUnchangedChunk) {
    ContainerStateStore store;
    const std::size_t count = 3 * SharedRecordTable::slots_per_chunk;
    for (std::uint64_t id = 1; id <= count; ++id) {
        store.seed_snapshot(ContainerSnapshot{runtime_container(id), 1, {entry(1, 1)}});
    }
    const ContainerSaveRecords before = store.save_records();
    ASSERT_EQ(before.containers.chunks.size(), 3u);
    apply(store, alice, put(1, 1, stack(1), 1, runtime_container(count)));
    const ContainerSaveRecords after = store.save_records();
    EXPECT_EQ(after.containers.chunks[0], before.containers.chunks[0]);
    EXPECT_EQ(after.containers.chunks[1], before.containers.chunks[1]);
    EXPECT_NE(after.containers.chunks[2], before.containers.chunks[2]);
    EXPECT_EQ(*before.containers.chunks[2]->back(),
              protocol::encode_container_snapshot(ContainerSnapshot{runtime_container(count), 1, {entry(1, 1)}}));
    EXPECT_EQ(*after.containers.chunks[2]->back(),
              protocol::encode_container_snapshot(ContainerSnapshot{runtime_container(count), 2, {entry(1, 2)}}));
    EXPECT_EQ(after.containers.size, count);
}

TEST(ContainerStateStore, AContainerNeverOutgrowsASaveRecord) {
    // Stacks of 100 mods with long plug-in names fill a record in about 50
    // entries (some 21 KB each).
    const std::string long_plugin(200, 'p');
    const auto big_stack = [&](std::uint32_t item) {
        std::vector<ObjectMod> mods(100, ObjectMod{SyncFormId{long_plugin, 1}, 0, 0, false});
        return ContainerStackIdentity{SyncFormId{"Base.esm", item}, std::move(mods)};
    };
    protocol::Bytes one_stack;
    protocol::write_container_stack_identity(one_stack, big_stack(0));
    const std::size_t entry_bytes = one_stack.size() + 4;

    ContainerStateStore store;
    std::uint32_t item = 0;
    ContainerTransactionResult last;
    for (;; ++item) {
        last = apply(store, alice, put(item, item, big_stack(item), 1));
        if (last.status != Status::Committed) break;
    }
    EXPECT_EQ(last.status, Status::CountOverflow);
    EXPECT_EQ(last.snapshot.revision, item);
    const ContainerSnapshot full = store.snapshot_for(chest);
    EXPECT_EQ(full.entries.size(), item);
    EXPECT_LE(protocol::encode_container_snapshot(full).size(), container_snapshot_limit);
    EXPECT_GT(protocol::encode_container_snapshot(full).size() + entry_bytes, container_snapshot_limit);
    // An existing stack still takes more, and a take makes room again.
    EXPECT_EQ(apply(store, alice, put(100, item, big_stack(0), 1)).status, Status::Committed);
    EXPECT_EQ(apply(store, alice, take(101, item + 1, big_stack(1), 1)).status, Status::Committed);
    EXPECT_EQ(apply(store, alice, put(102, item + 2, big_stack(200), 1)).status, Status::Committed);
}

// A reset corpse starts over, but the operations on its old contents stay
// answered: a retried take is told it committed and never takes from the
// new contents.
TEST(ContainerStateStore, ACorpseResetForgetsContentsAndHoldButNotOperations) {
    ContainerStateStore store;
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 3)}});
    seed(store, ContainerSnapshot{crate, 0, {entry(1, 3)}});
    remembered(store, alice, take(1, 1, stack(1), 1));
    remembered(store, alice, take(2, 1, stack(1), 1, crate));
    store.hold_seed_for_cell_authority(chest, now + 5);

    EXPECT_TRUE(store.reset_for_new_corpse(chest));
    EXPECT_EQ(store.snapshot_for(chest).revision, 0u);
    EXPECT_FALSE(store.seed_is_held_for_cell_authority(chest, now));
    EXPECT_FALSE(store.reset_for_new_corpse(chest));
    EXPECT_EQ(store.answers_kept_for(alice), 2u);

    seed(store, ContainerSnapshot{chest, 0, {entry(1, 3)}});
    const auto retried = remembered(store, alice, take(1, 1, stack(1), 1));
    EXPECT_EQ(retried.status, Status::Committed);
    EXPECT_EQ(retried.snapshot, (ContainerSnapshot{chest, 1, {entry(1, 3)}}));
    EXPECT_EQ(store.snapshot_for(chest), retried.snapshot);
}

TEST(ContainerStateStore, SeedHolds) {
    ContainerStateStore store;
    EXPECT_TRUE(store.hold_seed_for_cell_authority(chest, 1005));
    EXPECT_TRUE(store.hold_seed_for_cell_authority(chest, 1003));  // keeps the later time
    EXPECT_TRUE(store.seed_is_held_for_cell_authority(chest, 1004));
    EXPECT_FALSE(store.seed_is_held_for_cell_authority(chest, 1005));
    store.expire_seed_holds(1005);
    EXPECT_EQ(store.held_seed_count(), 0u);

    // Any seeding ends a hold; a container with contents takes none.
    store.hold_seed_for_cell_authority(chest, 2000);
    seed(store, ContainerSnapshot{chest, 0, {entry(1, 1)}});
    EXPECT_FALSE(store.seed_is_held_for_cell_authority(chest, 1500));
    EXPECT_FALSE(store.hold_seed_for_cell_authority(chest, 2000));
}

TEST(ContainerStateStore, SaveRecordsComeBackInTheOrderTheyWereRead) {
    const ContainerIdentity player_inventory =
        ContainerIdentity::StaticReference{ReferenceIdentity::static_placed(SyncFormId{"HOSTGAME.DAT", 0x14}, cell)};
    const std::vector<ContainerSnapshot> snapshots = {ContainerSnapshot{crate, 9, {entry(1, 2)}},
                                                      ContainerSnapshot{player_inventory, 3, {entry(1, 1)}},
                                                      ContainerSnapshot{chest, 4, {entry(2, 0), entry(3, 1)}}};
    const std::vector<ContainerOperationRecord> operations = {
        {bob, ContainerTransactionResult{ContainerSnapshot{crate, 9, {entry(1, 2)}}, 5, Status::Committed}},
        {alice, ContainerTransactionResult{ContainerSnapshot{chest, 4, {entry(3, 1)}}, 6, Status::Committed}},
        {bob, ContainerTransactionResult{ContainerSnapshot{chest, 4, {entry(3, 1)}}, 2, Status::ZeroCount}},
    };
    const ContainerStateStore store = ContainerStateStore::from_durable_state(snapshots, operations);

    // The player's own inventory is dropped, and so is the empty stack.
    EXPECT_THAT(store.saved_containers(), ElementsAre(snapshots[0], ContainerSnapshot{chest, 4, {entry(3, 1)}}));
    EXPECT_EQ(store.saved_operations(), operations);

    // Restored answers are answered again.
    ContainerStateStore restored = store;
    EXPECT_EQ(remembered(restored, alice, take(6, 0, stack(9), 9)), operations[1].result);
    EXPECT_EQ(remembered(restored, alice, take(1, 4, stack(3), 1)).status, Status::Committed);
    EXPECT_EQ(restored.saved_containers()[1], (ContainerSnapshot{chest, 5, {}}));
    EXPECT_EQ(restored.saved_operations().size(), 4u);
}

// Payer records from a save: one naming a container the save lacks is
// ignored, payers past a container's stacks are ignored, stacks past its
// payers count against nobody, and what is charged is given back exactly.
TEST(ContainerStateStore, RestoredPayersChargeWhatTheyNameAndNoMore) {
    const ContainerPayer alice_home{alice, home};
    const ContainerPayer bob_away{bob, elsewhere};
    const std::vector<ContainerSnapshot> snapshots = {ContainerSnapshot{crate, 3, {entry(1, 2), entry(2, 1)}},
                                                      ContainerSnapshot{chest, 4, {entry(3, 1)}}};
    const std::vector<ContainerPayerRecord> payers = {
        {placed_container(0xDEAD), alice_home, {alice_home}},
        {crate, alice_home, {alice_home, bob_away, ContainerPayer{PlayerId{3}, home}}},
        {chest, bob_away, {}},
    };
    ContainerStateStore store = ContainerStateStore::from_durable_state(snapshots, {}, {}, payers);
    EXPECT_EQ(store.saved_payers(), (std::vector<ContainerPayerRecord>{{crate, alice_home, {alice_home, bob_away}},
                                                                       {chest, bob_away, {ContainerPayer{}}}}));
    EXPECT_EQ(store.containers_brought_by(home), 1u);
    EXPECT_EQ(store.containers_brought_by(elsewhere), 1u);
    EXPECT_EQ(store.container_cost_for(PlayerId{3}), 0u);
    const std::size_t bob_before = store.container_cost_for(bob);

    store.reset_for_new_corpse(crate);
    EXPECT_EQ(store.container_cost_for(alice), 0u);
    EXPECT_EQ(store.containers_brought_by(home), 0u);
    EXPECT_EQ(store.container_cost_for(home), 0u);
    EXPECT_LT(store.container_cost_for(bob), bob_before);
    store.reset_for_new_corpse(chest);
    EXPECT_EQ(store.container_cost_for(bob), 0u);
    EXPECT_EQ(store.container_cost_for(elsewhere), 0u);
    EXPECT_EQ(store.creator_share_count(), 0u);
}

// A container many players added to lists at most `max_listed_payers`
// payers, so its record stays far inside a save frame; the stacks of any
// further payer are written as nobody's.
TEST(ContainerPayerRecord, ListsEachPayerOnceUpToItsBound) {
    std::vector<ContainerPayer> adders;
    for (std::uint64_t p = 1; p <= 5'000; ++p) adders.push_back({PlayerId{p}, home});
    const protocol::Bytes body = encode_container_payer_record(chest, {}, adders);
    EXPECT_LT(body.size(), 200'000u);
    const ContainerPayerRecord read = decode_container_payer_record(body).value();
    ASSERT_EQ(read.adders.size(), 5'000u);
    // Index 0 is nobody, so 4,095 payers are listed.
    EXPECT_EQ(read.adders[4'094], adders[4'094]);
    EXPECT_EQ(read.adders[4'095], ContainerPayer{});
    EXPECT_EQ(read.creator, ContainerPayer{});
    // One player's 65,535 stacks take two bytes each.
    const std::vector<ContainerPayer> one(protocol::max_list_elements, ContainerPayer{alice, home});
    EXPECT_LT(encode_container_payer_record(chest, one[0], one).size(), 132'000u);
}

TEST(ContainerStateStore, PlayerReferenceNames) {
    const auto named = [](SyncFormId reference, std::optional<SyncFormId> base) {
        return container_names_player_reference(
            ContainerIdentity::StaticReference{ReferenceIdentity::static_placed(std::move(reference), cell, base)});
    };
    EXPECT_TRUE(named(SyncFormId{"Hostgame.dat", 0x14}, std::nullopt));
    EXPECT_TRUE(named(SyncFormId{"hOSTGAME.dat", 0x14}, std::nullopt));
    EXPECT_TRUE(named(SyncFormId{"Base.esm", 0x999}, SyncFormId{"Hostgame.dat", 0x7}));
    EXPECT_FALSE(named(SyncFormId{"Hostgame.dat ", 0x14}, std::nullopt));
    EXPECT_FALSE(named(SyncFormId{"Base.esm", 0x14}, std::nullopt));
    EXPECT_FALSE(named(SyncFormId{"Hostgame.dat", 0x7}, std::nullopt));
    EXPECT_FALSE(container_names_player_reference(ContainerIdentity::RuntimeReference{protocol::ServerRefId{0x14}}));
}

}  // namespace
}  // namespace vyr::server::testing
