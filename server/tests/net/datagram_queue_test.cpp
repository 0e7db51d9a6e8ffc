// A connection's outbound datagram queue: bounded by count and bytes, and
// when full it drops the oldest datagram of the newcomer's sender first, so a
// player always gets every sender's recent state.
#include "net/datagram_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vyr::server::net {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::string> drain(DatagramQueue& queue) {
    std::vector<std::string> out;
    while (!queue.empty()) {
        const auto front = queue.front();
        out.emplace_back(front.begin(), front.end());
        queue.pop();
    }
    return out;
}

struct Push {
    std::string bytes;
    std::optional<std::uint64_t> sender;
};

struct DropCase {
    const char* name;
    DatagramQueue::Limits limits;
    std::vector<Push> pushes;
    std::vector<std::size_t> dropped;  // per push
    std::vector<std::string> left;     // in queue order
};

class DatagramDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(DatagramDrops, MakeRoomAsThePolicySays) {
    const auto& param = GetParam();
    DatagramQueue queue(param.limits);
    for (std::size_t i = 0; i < param.pushes.size(); ++i) {
        const auto bytes = bytes_of(param.pushes[i].bytes);
        EXPECT_EQ(queue.push(bytes, param.pushes[i].sender), param.dropped[i]) << "push " << i;
        EXPECT_LE(queue.size(), param.limits.max_count);
        EXPECT_LE(queue.bytes(), param.limits.max_bytes);
    }
    EXPECT_EQ(drain(queue), param.left);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, DatagramDrops,
    ::testing::Values(
        DropCase{"UnderTheBoundsNothingIsDropped",
                 {4, 100},
                 {{"a1", 1}, {"b1", 2}, {"c", {}}},
                 {0, 0, 0},
                 {"a1", "b1", "c"}},
        // Full by count: the newcomer's sender loses its oldest, wherever it sits.
        DropCase{"FullDropsTheSameSendersOldest",
                 {3, 100},
                 {{"a1", 1}, {"b1", 2}, {"b2", 2}, {"b3", 2}},
                 {0, 0, 0, 1},
                 {"a1", "b2", "b3"}},
        DropCase{"SameSenderInTheMiddle",
                 {3, 100},
                 {{"a1", 1}, {"b1", 2}, {"c1", 3}, {"b2", 2}},
                 {0, 0, 0, 1},
                 {"a1", "c1", "b2"}},
        // A sender with nothing queued takes the oldest of all.
        DropCase{"NewSenderDropsTheOldest",
                 {3, 100},
                 {{"a1", 1}, {"b1", 2}, {"c1", 3}, {"d1", 4}},
                 {0, 0, 0, 1},
                 {"b1", "c1", "d1"}},
        DropCase{"NoSenderDropsTheOldest", {2, 100}, {{"a1", 1}, {"b1", 2}, {"x", {}}}, {0, 0, 1}, {"b1", "x"}},
        // Datagrams without a sender are never taken for a sender's.
        DropCase{"AnonymousAreNotASender", {2, 100}, {{"x", {}}, {"a1", 1}, {"a2", 1}}, {0, 0, 1}, {"x", "a2"}},
        DropCase{"SenderZeroIsASender", {2, 100}, {{"z1", 0}, {"x", {}}, {"z2", 0}}, {0, 0, 1}, {"x", "z2"}},
        // Full by bytes: as many go as the newcomer needs, same sender first.
        DropCase{"ByteBoundDropsAsManyAsNeeded",
                 {10, 10},
                 {{"aaa", 1}, {"bbb", 2}, {"ccc", 3}, {"dddddd", 2}},
                 {0, 0, 0, 2},
                 {"ccc", "dddddd"}},
        DropCase{"LargerThanTheByteBoundIsItselfDropped", {10, 4}, {{"ab", 1}, {"abcde", 1}}, {0, 1}, {"ab"}}),
    [](const auto& test) { return test.param.name; });

// The policy against a plain model, through a long random mix of pushes and
// sends, which exercises the hole squeezing and the sender chains.
TEST(DatagramQueue, MatchesTheModelThroughARandomOverload) {
    const DatagramQueue::Limits limits{64, 4096};
    DatagramQueue queue(limits);
    struct Entry {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint64_t> sender;
    };
    std::deque<Entry> model;
    std::size_t model_bytes = 0;
    std::mt19937 random(5);
    for (int step = 0; step < 200'000; ++step) {
        if (random() % 4 == 0 && !model.empty()) {
            ASSERT_FALSE(queue.empty());
            const auto front = queue.front();
            ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front().bytes) << "step " << step;
            ASSERT_EQ(queue.front_sender(), model.front().sender);
            model_bytes -= model.front().bytes.size();
            model.pop_front();
            queue.pop();
            continue;
        }
        Entry entry;
        entry.bytes.resize(1 + random() % 200);
        for (auto& byte : entry.bytes) byte = static_cast<std::uint8_t>(random());
        if (random() % 8 != 0) entry.sender = random() % 80;
        std::size_t dropped = 0;
        while (!model.empty() &&
               (model.size() + 1 > limits.max_count || model_bytes + entry.bytes.size() > limits.max_bytes)) {
            auto victim = model.begin();
            if (entry.sender) {
                for (auto it = model.begin(); it != model.end(); ++it) {
                    if (it->sender == entry.sender) {
                        victim = it;
                        break;
                    }
                }
            }
            model_bytes -= victim->bytes.size();
            model.erase(victim);
            ++dropped;
        }
        ASSERT_EQ(queue.push(entry.bytes, entry.sender), dropped) << "step " << step;
        model_bytes += entry.bytes.size();
        model.push_back(std::move(entry));
        ASSERT_EQ(queue.size(), model.size());
        ASSERT_EQ(queue.bytes(), model_bytes);
        ASSERT_LE(queue.storage_bytes(), 4 * limits.max_bytes + 400);
    }
    while (!model.empty()) {
        const auto front = queue.front();
        ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front().bytes);
        model.pop_front();
        queue.pop();
    }
    EXPECT_TRUE(queue.empty());
}

// Under steady overload from many senders, what a recipient would get next
// is each sender's latest few snapshots, never a stale backlog.
TEST(DatagramQueue, OverloadKeepsEverySendersNewest) {
    const DatagramQueue::Limits limits{128, 1'048'576};
    DatagramQueue queue(limits);
    constexpr std::uint64_t senders = 100;
    for (std::uint32_t round = 0; round < 50; ++round) {
        for (std::uint64_t sender = 0; sender < senders; ++sender) {
            const std::uint8_t bytes[] = {static_cast<std::uint8_t>(sender), static_cast<std::uint8_t>(round)};
            queue.push(bytes, sender);
        }
    }
    EXPECT_EQ(queue.size(), limits.max_count);
    std::vector<int> newest(senders, -1);
    while (!queue.empty()) {
        const auto front = queue.front();
        const int round = front[1];
        auto& last = newest[front[0]];
        EXPECT_GT(round, last);    // a sender's datagrams stay in order
        EXPECT_GE(round, 50 - 2);  // and all from the last two rounds
        last = round;
        queue.pop();
    }
    for (const int round : newest) EXPECT_EQ(round, 49);
}

// One payload fanned out to many recipients is shared, not copied, and
// stays alive while any queue still holds it.
TEST(DatagramQueue, SharedPayloadIsHeldNotCopied) {
    DatagramQueue first({4, 1'000});
    DatagramQueue second({4, 1'000});
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    const std::uint8_t* bytes = payload->data();
    first.push(payload, 7);
    second.push(payload, 7);
    payload.reset();
    EXPECT_EQ(first.front().data(), bytes);
    EXPECT_EQ(second.bytes(), 3u);
    first.pop();
    ASSERT_EQ(second.front().size(), 3u);
    EXPECT_EQ(second.front().data(), bytes);
    EXPECT_EQ(second.front()[2], 3);
}

TEST(DatagramQueue, ClearFreesTheBuffers) {
    DatagramQueue queue({512, 1'048'576});
    const std::vector<std::uint8_t> snapshot(80, 7);
    for (std::uint64_t i = 0; i < 2000; ++i) queue.push(snapshot, i % 300);
    EXPECT_EQ(queue.size(), 512u);
    EXPECT_GT(queue.storage_bytes(), 0u);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.storage_bytes(), 0u);
    queue.push(snapshot, 1);
    EXPECT_EQ(drain(queue).size(), 1u);
}

}  // namespace
}  // namespace vyr::server::net
