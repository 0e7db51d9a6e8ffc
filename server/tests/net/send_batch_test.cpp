// The turn's send batch: connections write packets straight into it, and a
// packet written past the committed end (one that could not join the burst
// before it) must survive the buffer growing under it.
#include "net/send_batch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vyr::server::net {
namespace {

std::vector<std::uint8_t> bytes_of(SendBatch& batch, std::size_t i) {
    const auto& message = batch[i];
    const std::uint8_t* data = batch.data(message);
    return {data, data + message.length};
}

TEST(SendBatch, PendingBytesSurviveGrowthAndBurstsKeepTheirSegments) {
    SendBatch batch;
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 4433);
    // A burst of two 1,000-byte packets, then a longer one written after them.
    std::uint8_t* room = batch.room(3'000);
    std::memset(room, 'a', 2'000);
    std::memset(room + 2'000, 'b', 1'000);
    batch.commit(to, 2'000, 1'000);
    // The longer packet now opens the next burst; asking for far more room
    // than the buffer has moves it, and it must come along.
    room = batch.room(1'000'000);
    ASSERT_EQ(room[0], 'b');
    ASSERT_EQ(room[999], 'b');
    batch.commit(to, 1'000, 0);
    batch.append(to, reinterpret_cast<const std::uint8_t*>("end"), 3, 0);

    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].segment, 1'000u);
    EXPECT_EQ(bytes_of(batch, 0), std::vector<std::uint8_t>(2'000, 'a'));
    EXPECT_EQ(batch[1].segment, 0u);
    EXPECT_EQ(bytes_of(batch, 1), std::vector<std::uint8_t>(1'000, 'b'));
    EXPECT_EQ(bytes_of(batch, 2), (std::vector<std::uint8_t>{'e', 'n', 'd'}));

    // Sent in part (the socket filled up): the rest stays intact and in order.
    batch.drop_front(1);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(bytes_of(batch, 0), std::vector<std::uint8_t>(1'000, 'b'));
    batch.drop_front(2);
    EXPECT_TRUE(batch.empty());
    // A single packet never carries a segment size, even when one is given.
    batch.append(to, reinterpret_cast<const std::uint8_t*>("x"), 1, 1'200);
    EXPECT_EQ(batch[0].segment, 0u);
}

}  // namespace
}  // namespace vyr::server::net
