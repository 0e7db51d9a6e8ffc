// Private: what the transport threads of one endpoint share. The endpoint's
// sources are split by concern: endpoint.cpp (binding the sockets, starting
// and stopping the threads, accept()), endpoint_shared.cpp (this),
// endpoint_receiving.cpp (packets in, routed to their connection or to a new
// one), endpoint_sending.cpp (the send batch and sendmmsg) and
// endpoint_turns.cpp (flushing at the end of a turn, the timer queue).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include <asio/io_context.hpp>

#include "async/waiter_queue.hpp"
#include "handshake_budget.hpp"
#include "memory_trim.hpp"
#include "net/server_config.hpp"
#include "retry_tokens.hpp"

namespace vyr::server::net::detail {

class ConnectionState;

// The configuration and secrets, the handshake budget, and the queue of new
// connections that accept() hands to the application. The budget and the
// queue each have a small mutex, held only to count or to move a pointer,
// never while sending.
class EndpointShared : public std::enable_shared_from_this<EndpointShared> {
public:
    EndpointShared(asio::io_context& app_io, ServerConfig config, std::size_t threads);

    const ServerConfig& config() const { return config_; }
    std::size_t threads() const { return threads_; }
    std::span<const std::uint8_t> reset_secret() const { return reset_secret_; }
    // Immutable once drawn: every thread issues and verifies with it.
    const RetryTokens& retry_tokens() const { return retry_tokens_; }
    MemoryTrim& memory_trim() { return memory_trim_; }

    // A place for a new handshake, reserved when the answer is Accept: the
    // connection then either starts (started) or fails to (unreserve).
    Admission admit(bool validated);
    void started(const void* connection);
    void unreserve();
    void finished(const void* connection);

    // Hands a new connection to accept(), from its owner's thread.
    void offer(std::shared_ptr<ConnectionState> connection);
    // The oldest connection not yet accepted; none when none waits.
    std::shared_ptr<ConnectionState> take();
    WaiterQueue& accept_waiters() { return accept_waiters_; }
    bool closed() const;
    // On the application's thread: accept() yields none from now on.
    void close();

private:
    asio::io_context& app_io_;
    ServerConfig config_;
    std::size_t threads_;
    std::array<std::uint8_t, 32> reset_secret_{};
    RetryTokens retry_tokens_;
    std::mutex budget_mutex_;
    HandshakeBudget budget_;
    mutable std::mutex accept_mutex_;
    std::deque<std::shared_ptr<ConnectionState>> accept_queue_;
    bool closed_ = false;
    WaiterQueue accept_waiters_;  // on the application's thread
    MemoryTrim memory_trim_;
};

}  // namespace vyr::server::net::detail
