// Private: what other threads have handed one connection and its owner has
// not taken yet, bounded per connection.
//
// A send to a connection of another transport thread waits in the owner's
// inbox (owner_inbox.hpp) until that thread gets to it. An owner that falls
// behind, under overload, would otherwise see its inbox grow with every tick
// outside any of the connection's own bounds. So what waits for one
// connection is held here, under bounds of its own:
//
// - Datagrams wait in a queue with the bounds of the connection's outbound
//   datagram queue (512 and 1 MiB by default) and its drop policy: when it is
//   full the newcomer's sender's oldest goes first, else the oldest of all
//   (datagram_queue.hpp). The inbox holds no datagram itself, only one task
//   per connection that takes them all, asked for when the first one arrives
//   and not again before it ran. At the bound a connection holds 512 + 512
//   datagrams (1 MiB + 1 MiB of payload, counted in full though fan-outs
//   share them), twice the queue's bound, whatever the owner's delay.
// - Stream messages (reliable events) may not be dropped, so they stay in
//   the inbox in order, and their bytes are counted here against the
//   connection's outbound queue limit (4 MiB by default), every recipient's
//   share of a fan-out's message counted in full. A message past it is
//   refused, the caller is told, and the connection is closed as the owner
//   closes one whose own queue passes the limit: the client has stopped
//   taking data, or its owner thread has, and it resynchronises when it
//   comes back. A connection then holds at most 4 MiB in the inbox and 4 MiB
//   in its own queue.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "net/datagram_queue.hpp"
#include "net/shared_bytes.hpp"

namespace vyr::server::net::detail {

class InboxShare {
public:
    InboxShare(DatagramQueue::Limits datagrams, std::size_t stream_bytes);

    // Queues a datagram for the owner, first dropping what the bounds
    // require. True when the owner must be asked to take the datagrams
    // (`take_datagrams`): none was waiting for it to do so.
    bool stage_datagram(SharedBytes payload, std::optional<std::uint64_t> sender);
    // On the owner: each datagram staged, oldest first, to `take(payload,
    // sender)`. Takes every one staged before the call, and is asked again for
    // any staged after it.
    template <class Take>
    void take_datagrams(Take&& take) {
        {
            std::lock_guard lock(mutex_);
            std::swap(staged_, taking_);
            take_asked_ = false;
        }
        while (!taking_.empty()) {
            SharedBytes payload = taking_.front_payload();
            const auto sender = taking_.front_sender();
            taking_.pop();
            take(std::move(payload), sender);
        }
    }

    // Room for a stream message of `size` bytes, counted until
    // `release_stream`. False when it would pass the bound: nothing is
    // counted, and `first_refusal` is set the first time only, for the caller
    // to close the connection once.
    bool reserve_stream(std::size_t size, bool& first_refusal);
    // On the owner, as it queues the message (or drops it, the connection
    // having ended).
    void release_stream(std::size_t size) { stream_bytes_.fetch_sub(size, std::memory_order_relaxed); }

    std::size_t staged_datagrams() const;
    std::size_t staged_stream_bytes() const { return stream_bytes_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    DatagramQueue staged_;  // under mutex_
    DatagramQueue taking_;  // owner only; swapped with staged_ so both keep their storage
    bool take_asked_ = false;

    std::size_t stream_limit_;
    std::atomic<std::size_t> stream_bytes_{0};
    std::atomic<bool> stream_refused_{false};
};

}  // namespace vyr::server::net::detail
