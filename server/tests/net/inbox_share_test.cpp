// What other threads send a connection while its owner thread is behind:
// held to the connection's share of the owner's inbox, datagrams by
// dropping the oldest, stream messages by refusing and closing.
#include "net/inbox_share.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/fan_out_batch.hpp"
#include "stand_in_link.hpp"

namespace vyr::server::net {
namespace {

using detail::ConnectionAccess;

SharedBytes bytes_of(std::size_t size, std::uint8_t fill) {
    return std::make_shared<const std::vector<std::uint8_t>>(size, fill);
}

// An owner thread that does not get to its inbox while the session thread
// fans out 10,000 rounds of snapshots: what waits for the connection stays
// within one datagram queue's bounds, and once the owner runs, the newest
// datagrams are the ones it queues.
TEST(InboxShare, DatagramsWaitingForABusyOwnerAreBoundedAndTheOldestGo) {
    testing::StandInLink owner(true);
    const Connection connection = owner.connect(20'000);
    const auto& state = ConnectionAccess::state(connection);
    const std::size_t bound = owner.config().options.datagram_send_count;

    // Two senders, one payload each, handed over again and again: each send
    // held a reference to its payload until the owner ran.
    const SharedBytes first = bytes_of(100, 1);
    const SharedBytes second = bytes_of(100, 2);
    for (int round = 0; round < 10'000; ++round) {
        FanOutBatch batch;
        ASSERT_TRUE(batch.send_datagram(connection, first, 1));
        ASSERT_TRUE(connection.send_datagram(second, 2));
    }
    EXPECT_EQ(state->inbox_share().staged_datagrams(), bound);
    EXPECT_LE(static_cast<std::size_t>(first.use_count() + second.use_count()), bound + 2);

    // Large payloads from many senders: the byte bound holds too, and the
    // newest of them are what waits.
    const SharedBytes large = bytes_of(4'000, 3);
    for (std::uint64_t i = 0; i < 2'000; ++i) ASSERT_TRUE(connection.send_datagram(large, 1'000 + i));
    EXPECT_EQ(static_cast<std::size_t>(large.use_count() - 1),
              owner.config().options.datagram_send_buffer / large->size());
    EXPECT_EQ(first.use_count() + second.use_count(), 2);

    // The owner runs: everything staged moves to its queue, which keeps its
    // own bounds, and the next datagram asks for the owner again.
    owner.run_owner();
    EXPECT_EQ(state->inbox_share().staged_datagrams(), 0u);
    ASSERT_TRUE(connection.send_datagram(second, 2));
    EXPECT_EQ(state->inbox_share().staged_datagrams(), 1u);
    owner.run_owner();
    EXPECT_EQ(state->inbox_share().staged_datagrams(), 0u);
}

// Events are not dropped: past the connection's outbound queue limit in
// the inbox, the send is refused, the caller learns it, and the owner is
// asked once to close the connection.
TEST(InboxShare, StreamMessagesWaitingForABusyOwnerAreRefusedPastTheLimit) {
    testing::StandInLink owner(true);
    const Connection connection = owner.connect(20'001);
    const auto& state = ConnectionAccess::state(connection);
    const std::size_t limit = owner.config().options.outbound_queue_limit;

    const SharedBytes event = bytes_of(1'024, 7);
    std::size_t accepted = 0;
    std::vector<SendError> refused;
    for (int i = 0; i < 10'000; ++i) {
        FanOutBatch batch;
        const auto sent = batch.send_on_new_stream(connection, event);
        if (sent) {
            ++accepted;
        } else {
            refused.push_back(sent.error());
        }
    }
    EXPECT_EQ(accepted, limit / event->size());
    EXPECT_EQ(state->inbox_share().staged_stream_bytes(), accepted * event->size());
    ASSERT_EQ(refused.size(), 10'000 - accepted);
    for (const SendError error : refused) EXPECT_EQ(error, SendError::OutboundQueueFull);
    const auto copied = connection.send_on_new_stream(std::vector<std::uint8_t>(16, 1));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), SendError::OutboundQueueFull);
}

TEST(InboxShare, TheStreamBoundCountsEveryMessageAndRefusesOnceFirst) {
    detail::InboxShare share({4, 1'000}, 100);
    bool first = false;
    EXPECT_TRUE(share.reserve_stream(60, first));
    EXPECT_TRUE(share.reserve_stream(40, first));
    EXPECT_FALSE(share.reserve_stream(1, first));
    EXPECT_TRUE(first);
    EXPECT_FALSE(share.reserve_stream(1, first));
    EXPECT_FALSE(first);
    EXPECT_FALSE(share.reserve_stream(SIZE_MAX, first));
    share.release_stream(60);
    EXPECT_TRUE(share.reserve_stream(60, first));
    EXPECT_EQ(share.staged_stream_bytes(), 100u);
}

}  // namespace
}  // namespace vyr::server::net
