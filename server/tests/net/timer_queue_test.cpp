// The endpoint's one timer queue: every connection's deadline, rounded up to
// the millisecond, served earliest first, re-armed and cancelled cheaply.
#include "net/timer_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace vyr::server::net {
namespace {

constexpr TimerQueue::Time ms = 1'000'000;

std::vector<TimerQueue::Slot> due_at(TimerQueue& queue, TimerQueue::Time now) {
    std::vector<TimerQueue::Slot> due;
    queue.take_due(now, due);
    return due;
}

TEST(TimerQueue, ServesDeadlinesEarliestFirstOncePassed) {
    TimerQueue queue;
    const auto a = queue.add();
    const auto b = queue.add();
    const auto c = queue.add();
    queue.arm(a, 30 * ms);
    queue.arm(b, 10 * ms);
    queue.arm(c, 20 * ms);
    EXPECT_EQ(queue.next(), 10 * ms);

    EXPECT_TRUE(due_at(queue, 9 * ms).empty());
    EXPECT_EQ(due_at(queue, 25 * ms), (std::vector{b, c}));
    EXPECT_EQ(queue.next(), 30 * ms);
    EXPECT_EQ(due_at(queue, 100 * ms), std::vector{a});
    // Served slots are disarmed: nothing fires twice.
    EXPECT_EQ(queue.next(), TimerQueue::never);
    EXPECT_TRUE(due_at(queue, 1000 * ms).empty());
    EXPECT_EQ(queue.armed(), 0u);
}

TEST(TimerQueue, RoundsUpToTheMillisecondSoNearbyDeadlinesShareOneEntry) {
    TimerQueue queue;
    const auto slot = queue.add();
    queue.arm(slot, 5 * ms + 1);
    EXPECT_EQ(queue.deadline(slot), 6 * ms);  // late by under 1 ms, never early
    const auto entries = queue.heap_size();
    queue.arm(slot, 5 * ms + 700'000);  // the same millisecond: nothing to do
    queue.arm(slot, 6 * ms);
    EXPECT_EQ(queue.heap_size(), entries);
    EXPECT_TRUE(due_at(queue, 5 * ms + 999'999).empty());
    EXPECT_EQ(due_at(queue, 6 * ms), std::vector{slot});

    queue.arm(slot, 7 * ms);  // on the boundary: not moved
    EXPECT_EQ(queue.deadline(slot), 7 * ms);
}

TEST(TimerQueue, ReArmingAndCancellingLeaveOnlyTheLatestDeadline) {
    TimerQueue queue;
    const auto later = queue.add();
    const auto earlier = queue.add();
    const auto cancelled = queue.add();
    queue.arm(later, 10 * ms);
    queue.arm(later, 50 * ms);  // moved later: the old entry must not fire
    queue.arm(earlier, 40 * ms);
    queue.arm(earlier, 5 * ms);  // moved earlier
    queue.arm(cancelled, 20 * ms);
    queue.disarm(cancelled);
    EXPECT_EQ(queue.armed(), 2u);

    EXPECT_EQ(due_at(queue, 45 * ms), std::vector{earlier});
    EXPECT_EQ(due_at(queue, 50 * ms), std::vector{later});
    EXPECT_TRUE(due_at(queue, 1000 * ms).empty());
}

TEST(TimerQueue, AReusedSlotIsNotWokenByItsFormerOwnersDeadline) {
    TimerQueue queue;
    const auto first = queue.add();
    queue.arm(first, 10 * ms);
    queue.remove(first);
    const auto second = queue.add();
    EXPECT_EQ(second, first);  // slots are recycled
    EXPECT_EQ(queue.deadline(second), TimerQueue::never);
    EXPECT_TRUE(due_at(queue, 100 * ms).empty());
    queue.arm(second, 200 * ms);
    EXPECT_EQ(due_at(queue, 200 * ms), std::vector{second});
}

// Thousands of connections re-arming all the time, as under load: what comes
// out is exactly each slot's last deadline, in order, and the stale entries
// left behind stay bounded.
TEST(TimerQueue, ManyConnectionsReArmingKeepTheirLatestDeadlines) {
    TimerQueue queue;
    std::mt19937_64 random(20);
    constexpr std::size_t connections = 2000;
    std::vector<TimerQueue::Slot> slots;
    for (std::size_t i = 0; i < connections; ++i) slots.push_back(queue.add());
    std::map<TimerQueue::Slot, TimerQueue::Time> expected;
    for (int round = 0; round < 100'000; ++round) {
        const auto slot = slots[random() % connections];
        if (random() % 10 == 0) {
            queue.disarm(slot);
            expected.erase(slot);
        } else {
            const TimerQueue::Time deadline = 1 + random() % (1000 * ms);
            queue.arm(slot, deadline);
            expected[slot] = (deadline + ms - 1) / ms * ms;
        }
        ASSERT_LE(queue.heap_size(), 2 * queue.armed() + 65);
    }
    EXPECT_EQ(queue.armed(), expected.size());

    std::vector<TimerQueue::Slot> due;
    TimerQueue::Time last = 0;
    for (TimerQueue::Time now = 0; now < 1007 * ms; now += 7 * ms) {
        const auto before = due.size();
        queue.take_due(now, due);
        for (std::size_t i = before; i < due.size(); ++i) {
            const auto deadline = expected.at(due[i]);
            EXPECT_LE(deadline, now);
            EXPECT_GT(deadline, now < 7 * ms ? 0 : now - 7 * ms);  // not served late
            EXPECT_GE(deadline, last);                             // earliest first
            last = deadline;
        }
    }
    EXPECT_EQ(due.size(), expected.size());
    std::sort(due.begin(), due.end());
    EXPECT_TRUE(std::adjacent_find(due.begin(), due.end()) == due.end());
    EXPECT_EQ(queue.next(), TimerQueue::never);
}

}  // namespace
}  // namespace vyr::server::net
