// Acknowledgement bookkeeping of a sending stream: when the peer has every
// byte and the end, as the QUIC library's acknowledgement reports reveal it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "net/connection_state.hpp"

namespace vyr::server::net::detail {
namespace {

struct Ack {
    std::uint64_t offset;
    std::uint64_t length;
    bool all_acknowledged_after;
};

struct AckCase {
    const char* name;
    std::vector<std::uint64_t> chunks;  // sizes of the queued chunks
    bool fin_with_data;                 // the end left in one frame with the last byte
    std::vector<Ack> acks;
};

class StreamAck : public ::testing::TestWithParam<AckCase> {};

TEST_P(StreamAck, KnowsWhenThePeerHasEverything) {
    const auto& param = GetParam();
    asio::io_context io;
    StreamState stream(0, io.get_executor());
    for (const auto size : param.chunks) {
        stream.chunks.push_back(std::make_shared<const std::vector<std::uint8_t>>(size, std::uint8_t{'x'}));
        stream.queued_offset += size;
    }
    stream.sent_offset = stream.fed_offset = stream.queued_offset;
    stream.fin_queued = true;
    stream.fin_sent = true;
    stream.fin_with_data = param.fin_with_data;

    std::uint64_t acked = 0;
    for (std::size_t i = 0; i < param.acks.size(); ++i) {
        const auto& ack = param.acks[i];
        acked += stream.on_acked(ack.offset, ack.length);
        EXPECT_EQ(stream.all_acknowledged(), ack.all_acknowledged_after) << "after report " << i;
    }
    EXPECT_EQ(acked, stream.queued_offset);
    EXPECT_TRUE(stream.chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, StreamAck,
    ::testing::Values(AckCase{"EndWithLastByte", {100, 50}, true, {{0, 100, false}, {100, 50, true}}},
                      // The end was queued after the data had gone out, in a frame of its own.
                      AckCase{"EndAloneAfterData", {100}, false, {{0, 100, false}, {100, 0, true}}},
                      // The end's frame is acknowledged first; the library reports it empty
                      // while the earlier data is still missing.
                      AckCase{"EndBeforeEarlierData", {100, 50}, true, {{0, 0, false}, {0, 150, true}}},
                      AckCase{"EmptyStream", {}, false, {{0, 0, true}}}),
    [](const auto& test) { return test.param.name; });

TEST(StreamAck, DataAloneIsNotEnoughWhileTheEndWasNotSent) {
    asio::io_context io;
    StreamState stream(0, io.get_executor());
    stream.chunks.push_back(std::make_shared<const std::vector<std::uint8_t>>(10, std::uint8_t{'x'}));
    stream.queued_offset = stream.fed_offset = stream.sent_offset = 10;
    EXPECT_EQ(stream.on_acked(0, 10), 10U);
    EXPECT_FALSE(stream.all_acknowledged());
    EXPECT_EQ(stream.on_acked(0, 10), 0U);  // a repeated report adds nothing
}

}  // namespace
}  // namespace vyr::server::net::detail
