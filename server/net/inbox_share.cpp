/*
 * Bounds what other threads hand to one connection: datagrams wait in a queue under a mutex,
 * stream bytes are counted by an atomic that takes no lock.
 */
#include "inbox_share.hpp"

#include <utility>

namespace vyr::server::net::detail {

InboxShare::InboxShare(DatagramQueue::Limits datagrams, std::size_t stream_bytes)
    : staged_(datagrams), taking_(datagrams), stream_limit_(stream_bytes) {}

bool InboxShare::stage_datagram(SharedBytes payload, std::optional<std::uint64_t> sender) {
    std::lock_guard lock(mutex_);
    (void)staged_.push(std::move(payload), sender);
    // Only the call that finds the flag clear returns true; later ones rely on the task already
    // asked for.
    return !std::exchange(take_asked_, true);
}

bool InboxShare::reserve_stream(std::size_t size, bool& first_refusal) {
    first_refusal = false;
    std::size_t held = stream_bytes_.load(std::memory_order_relaxed);
    do {
        // Subtracting avoids overflow in held + size, and the first test keeps the subtraction
        // from wrapping.
        if (size > stream_limit_ || held > stream_limit_ - size) {
            first_refusal = !stream_refused_.exchange(true, std::memory_order_relaxed);
            return false;
        }
    } while (!stream_bytes_.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
    return true;
}

std::size_t InboxShare::staged_datagrams() const {
    std::lock_guard lock(mutex_);
    return staged_.size();
}

}  // namespace vyr::server::net::detail
