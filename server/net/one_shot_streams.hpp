// Messages that each go out on a server-opened unidirectional stream of
// their own, finished after the message: the events pushed to a player.
//
// One flat table per connection holds them in queue order: a record per
// message (its stream once opened, how far it was sent and acknowledged) and
// the bytes in blocks shared by many messages; no message has a heap object
// of its own. Streams open in queue order and the QUIC library numbers a
// connection's server-opened unidirectional streams 3, 7, 11, ..., so the
// opened records carry consecutive stream numbers and a stream's record is
// found by arithmetic. Records leave the front of the table as their streams
// close.
//
// The library reads sent stream data again when it retransmits, until the
// peer acknowledges it, so a message's bytes never move: they sit in 4 KiB
// blocks (a longer message gets a block of its own), and a block is freed, or
// reused when it is the newest, once every message in it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace vyr::server::net {

class OneShotStreams {
public:
    static constexpr std::size_t block_size = 4096;

    struct Message {
        std::int64_t stream_id = -1;   // none while waiting for stream credit
        std::uint8_t* data = nullptr;  // in a block; the library's vectors take it mutable
        std::uint64_t length = 0;
        std::uint64_t block = 0;
        std::uint64_t sent = 0;   // bytes handed to the library
        std::uint64_t acked = 0;  // bytes the peer acknowledged, from the start
        bool fin_sent = false;
        bool stopped = false;  // the peer asked us to stop sending
        bool done = false;     // the library closed the stream
        bool in_write_queue = false;

        bool has_pending_send() const { return stream_id >= 0 && !done && !stopped && (sent < length || !fin_sent); }
    };

    // Queues a copy of `bytes` as the next message.
    void queue(std::span<const std::uint8_t> bytes);
    // The oldest message still waiting for a stream, or null.
    Message* next_unopened();
    // Gives that message its stream, which must be the next one the library
    // opened. Returns it.
    Message& open_next(std::int64_t stream_id);
    // The message on `stream_id`, or null (unknown, or done).
    Message* find(std::int64_t stream_id);
    // The library reports [offset, offset + length) acknowledged, growing the
    // acknowledged prefix; returns the bytes newly acknowledged.
    static std::uint64_t on_acked(Message& message, std::uint64_t offset, std::uint64_t length);
    // The library closed the message's stream (acknowledged or reset): its
    // bytes are released. Returns the bytes that were never acknowledged.
    // Invalidates every Message pointer.
    std::uint64_t on_closed(Message& message);

    // Messages not yet done, opened or not.
    std::size_t size() const { return live_; }
    std::size_t unopened() const { return records_.size() - first_unopened_; }
    // Bytes held by the blocks.
    std::size_t storage_bytes() const;
    // Drops every message and frees the blocks.
    void clear();

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t live = 0;  // messages not yet done
    };

    Block& block_for(std::size_t length);
    void release(std::uint64_t block);

    std::vector<Message> records_;  // [head_, end) not done
    std::size_t head_ = 0;
    std::size_t first_unopened_ = 0;
    std::size_t live_ = 0;
    std::deque<Block> blocks_;
    std::uint64_t first_block_ = 0;  // number of blocks_.front()
};

}  // namespace vyr::server::net
