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
// A queued datagram is a small record holding a reference to its payload,
// which every recipient of one fan-out shares (net/shared_bytes.hpp): queuing
// copies no bytes, and allocates nothing once the record array has grown. A
// datagram dropped from the middle leaves a dead record; dead records are
// squeezed out once they outnumber the live ones (and at least 32), which
// keeps the work per queued datagram constant and the array within about
// four times the count bound: 512 x 4 x 32 bytes = 64 KiB per connection at
// most. The byte bound counts every recipient's share of a payload in full,
// so the payload memory a connection holds on to is within it too.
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

#include "net/shared_bytes.hpp"

namespace vyr::server::net {

class DatagramQueue {
public:
    struct Limits {
        std::size_t max_count = 512;
        std::size_t max_bytes = 1'048'576;
    };

    explicit DatagramQueue(Limits limits);

    // Queues `payload`, first dropping what the bounds require. Returns how
    // many datagrams were dropped; a datagram larger than max_bytes is itself
    // dropped (and counted) without touching the queue.
    std::size_t push(SharedBytes payload, std::optional<std::uint64_t> sender);
    // Queues a copy of `bytes`.
    std::size_t push(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> sender);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    std::size_t bytes() const { return bytes_; }
    // The oldest datagram; the queue must not be empty. Valid until the next
    // push or pop.
    std::span<const std::uint8_t> front() const;
    std::optional<std::uint64_t> front_sender() const;
    // The oldest datagram's payload itself, shared.
    const SharedBytes& front_payload() const;
    void pop();
    // Empties the queue and frees its buffers.
    void clear();

    // Bytes held by the queue's own records, dead ones included (the
    // payloads are shared with the other recipients and counted by bytes()).
    std::size_t storage_bytes() const { return records_.capacity() * sizeof(Record); }

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    struct Record {
        SharedBytes payload;  // none once dead
        std::uint64_t sender = 0;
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
    void compact();

    Limits limits_;
    std::vector<Record> records_;  // in queue order; [head_, end) holds every live one
    std::vector<Bucket> buckets_;
    std::size_t head_ = 0;  // first live record
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace vyr::server::net
