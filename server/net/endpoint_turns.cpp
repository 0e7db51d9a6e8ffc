// The end of a turn of the event loop, where every connection that got
// something to send is written once, and the one system timer that serves
// every connection's deadlines.
#include <asio/post.hpp>

#include "endpoint_state.hpp"

namespace vyr::server::net::detail {

void EndpointState::request_flush(ConnectionState& connection) {
    if (closed_) return;
    dirty_.push_back(connection.shared_from_this());
    post_turn_end();
}

void EndpointState::post_turn_end() {
    if (turn_end_posted_) return;
    turn_end_posted_ = true;
    asio::post(io_, [self = shared_from_this()] { self->turn_end(); });
}

// Runs after the handlers of the turn: every connection that got something
// to send is written once, so the datagrams many ticks fanned out to it share
// packets, and then the turn's packets leave in as few system calls as can be.
void EndpointState::turn_end() {
    flushing_.swap(dirty_);
    for (auto& connection : flushing_) {
        // Flushed already since it asked (by its timer, or the socket came
        // back).
        if (connection->flush_requested()) connection->flush();
    }
    flushing_.clear();
    if (!write_wait_ && !outgoing_.empty()) send_outgoing();
    turn_end_posted_ = false;
    // A connection whose burst was cut at its size goes on next turn.
    if (!dirty_.empty()) post_turn_end();
}

std::uint32_t EndpointState::add_timer(ConnectionState& owner) {
    const auto slot = timers_.add();
    if (slot >= timer_owners_.size()) timer_owners_.resize(slot + 1, nullptr);
    timer_owners_[slot] = &owner;
    return slot;
}

void EndpointState::set_timer(std::uint32_t slot, ngtcp2_tstamp deadline) {
    timers_.arm(slot, deadline);
    arm_wake();
}

void EndpointState::remove_timer(std::uint32_t slot) {
    timers_.remove(slot);
    timer_owners_[slot] = nullptr;
}

// Sets the system timer for the queue's earliest deadline. One set for a
// later moment is left alone: waking early only finds nothing due yet.
void EndpointState::arm_wake() {
    const ngtcp2_tstamp next = timers_.next();
    if (next >= wake_at_ || closed_) return;
    wake_at_ = next;
    wake_timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    wake_timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (ec || self->closed_) return;
        self->on_wake();
    });
}

void EndpointState::on_wake() {
    wake_at_ = UINT64_MAX;
    due_.clear();
    timers_.take_due(now_ts(), due_);
    for (const auto slot : due_) {
        // A connection ended by an earlier one's handling has no owner left.
        if (auto* owner = timer_owners_[slot]) owner->on_timer();
    }
    arm_wake();
}

}  // namespace vyr::server::net::detail
