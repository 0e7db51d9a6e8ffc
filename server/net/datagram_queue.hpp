// The datagrams waiting to go out on one connection, bounded by count and
// by bytes.
//
// A datagram carries fresh state, such as a player's snapshot or an object's
// transform, that the next one from the same sender supersedes. So when the
// queue is full, room is made by dropping the oldest queued datagram of the
// incoming one's sender, and only when that sender has none queued, the
// oldest datagram of all: under overload a player keeps receiving every
// sender's newest state, never a backlog of stale ones.
//
// Storage is one byte buffer and one record array per connection, reused as
// the queue drains, so queuing a datagram copies its bytes and allocates
// nothing once the buffers have grown. A datagram dropped from the middle
// leaves a hole; holes are squeezed out before the buffer would grow while
// they hold as much as the live datagrams, which keeps the work per queued
// byte constant and the buffer within about four times the queued bytes.
//
// Each sender's datagrams are chained, oldest first, in one of a fixed set of
// buckets (as many as the count bound, rounded up to a power of two), so
// finding a sender's oldest datagram walks only the few datagrams sharing its
// bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vyr::server::net {

class DatagramQueue {
public:
    struct Limits {
        std::size_t max_count = 512;
        std::size_t max_bytes = 1'048'576;
    };

    explicit DatagramQueue(Limits limits);

    // Queues a copy of `bytes`, first dropping what the bounds require.
    // Returns how many datagrams were dropped; a datagram larger than
    // max_bytes is itself dropped (and counted) without touching the queue.
    std::size_t push(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> sender);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::size_t bytes() const { return bytes_; }
    // The oldest datagram; the queue must not be empty. Valid until the next
    // push or pop.
    std::span<const std::uint8_t> front() const;
    std::optional<std::uint64_t> front_sender() const;
    void pop();
    // Empties the queue and frees its buffers.
    void clear();

    // Bytes held by the buffers, holes included.
    std::size_t storage_bytes() const { return storage_.capacity(); }

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    struct Record {
        std::uint64_t sender = 0;
        std::size_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t next_in_bucket = none;
        bool has_sender = false;
        bool live = false;
    };
    struct Bucket {
        std::uint32_t oldest = none;
        std::uint32_t newest = none;
    };

    std::size_t bucket_of(std::uint64_t sender) const;
    void link(std::uint32_t index);
    void unlink(std::uint32_t index);
    std::optional<std::uint32_t> oldest_of(std::uint64_t sender) const;
    void kill(std::uint32_t index);
    void make_room(std::size_t length);
    void compact();

    Limits limits_;
    std::vector<Record> records_;  // in queue order; [head_, end) holds every live one
    std::vector<std::uint8_t> storage_;  // the bytes of [head_, end), holes included
    std::vector<Bucket> buckets_;
    std::size_t head_ = 0;  // first live record
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace vyr::server::net
