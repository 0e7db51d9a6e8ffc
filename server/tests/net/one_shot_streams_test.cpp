// The table of one-message streams: opened in order, found by stream number,
// released as their streams close in any order, bytes kept in place until
// then.
#include "net/one_shot_streams.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vyr::server::net {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string text_of(const OneShotStreams::Message& message) {
    return {reinterpret_cast<const char*>(message.data), static_cast<std::size_t>(message.length)};
}

TEST(OneShotStreams, OpensInOrderAndFindsEachStreamByNumber) {
    OneShotStreams table;
    for (const char* text : {"first", "second", "third"}) table.queue(bytes_of(text));
    EXPECT_EQ(table.unopened(), 3u);
    ASSERT_NE(table.next_unopened(), nullptr);
    EXPECT_EQ(text_of(*table.next_unopened()), "first");
    table.open_next(3);
    table.open_next(7);
    EXPECT_EQ(table.unopened(), 1u);  // "third" waits for stream credit
    ASSERT_NE(table.find(7), nullptr);
    EXPECT_EQ(text_of(*table.find(7)), "second");
    EXPECT_EQ(table.find(11), nullptr);  // not opened yet
    EXPECT_EQ(table.find(5), nullptr);   // not a stream of this table
    EXPECT_EQ(table.find(-1), nullptr);
}

TEST(OneShotStreams, AcknowledgementsAndClosesInAnyOrderRelease) {
    OneShotStreams table;
    table.queue(bytes_of("0123456789"));
    table.queue(bytes_of("abc"));
    table.queue(bytes_of("xyz"));
    table.open_next(3);
    table.open_next(7);
    table.open_next(11);

    auto& first = *table.find(3);
    EXPECT_EQ(OneShotStreams::on_acked(first, 0, 4), 4u);
    EXPECT_EQ(OneShotStreams::on_acked(first, 0, 4), 0u);  // repeated
    // The second closes first; the others keep their places and bytes.
    EXPECT_EQ(table.on_closed(*table.find(7)), 3u);  // never acknowledged: reset
    EXPECT_EQ(table.find(7), nullptr);
    ASSERT_NE(table.find(11), nullptr);
    EXPECT_EQ(text_of(*table.find(11)), "xyz");
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.on_closed(*table.find(3)), 6u);
    EXPECT_EQ(OneShotStreams::on_acked(*table.find(11), 0, 3), 3u);
    EXPECT_EQ(table.on_closed(*table.find(11)), 0u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(11), nullptr);
}

// Thousands of events through one table: bytes never move while their
// stream is open, and memory comes back once they are done.
TEST(OneShotStreams, ManyMessagesShareBlocksThatAreReleased) {
    OneShotStreams table;
    std::int64_t next_stream = 3;
    std::vector<std::pair<std::int64_t, const std::uint8_t*>> open;
    for (int i = 0; i < 5000; ++i) {
        table.queue(bytes_of("event " + std::to_string(i)));
        auto& message = table.open_next(next_stream);
        open.emplace_back(next_stream, message.data);
        next_stream += 4;
        // Close streams a little out of order, keeping about 40 open.
        if (open.size() > 40) {
            const std::size_t pick = static_cast<std::size_t>(i) % open.size();
            auto* found = table.find(open[pick].first);
            ASSERT_NE(found, nullptr);
            ASSERT_EQ(found->data, open[pick].second);  // never moved
            table.on_closed(*found);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
        }
    }
    EXPECT_LE(table.storage_bytes(), 4 * OneShotStreams::block_size);
    for (const auto& [stream, data] : open) {
        auto* found = table.find(stream);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->data, data);
        table.on_closed(*found);
    }
    EXPECT_EQ(table.size(), 0u);
    EXPECT_LE(table.storage_bytes(), OneShotStreams::block_size);  // the newest block is kept

    // A long message gets a block of its own, freed when it is done.
    table.queue(std::vector<std::uint8_t>(100'000, 'x'));
    auto& big = table.open_next(next_stream);
    EXPECT_GE(table.storage_bytes(), 100'000u);
    table.on_closed(big);
    EXPECT_LE(table.storage_bytes(), OneShotStreams::block_size);
}

}  // namespace
}  // namespace vyr::server::net
