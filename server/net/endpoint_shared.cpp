// The state every transport thread of an endpoint reaches: the handshake
// budget and the accept queue, each behind a mutex of its own.
#include "endpoint_shared.hpp"

#include <cstdlib>

#include <asio/post.hpp>
#include <gnutls/crypto.h>

#include "connection_state.hpp"

namespace vyr::server::net::detail {

namespace {

// Freed heap goes back to the system once connection ends pause this long.
constexpr std::chrono::milliseconds memory_trim_pause{1'000};

}  // namespace

EndpointShared::EndpointShared(asio::io_context& app_io, ServerConfig config, std::size_t threads)
    : app_io_(app_io),
      config_(std::move(config)),
      threads_(threads),
      retry_tokens_(config_.options.retry_token_lifetime),
      budget_(config_.options.max_pending_handshakes, config_.options.retry_above),
      accept_waiters_(app_io.get_executor()),
      memory_trim_(memory_trim_pause) {
    if (gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size()) != 0) std::abort();
}

Admission EndpointShared::admit(bool validated) {
    std::lock_guard lock(budget_mutex_);
    return budget_.reserve(validated);
}

void EndpointShared::started(const void* connection) {
    std::lock_guard lock(budget_mutex_);
    budget_.started(connection);
}

void EndpointShared::unreserve() {
    std::lock_guard lock(budget_mutex_);
    budget_.unreserve();
}

void EndpointShared::finished(const void* connection) {
    std::lock_guard lock(budget_mutex_);
    budget_.finished(connection);
}

void EndpointShared::offer(std::shared_ptr<ConnectionState> connection) {
    {
        std::lock_guard lock(accept_mutex_);
        if (closed_) return;
        accept_queue_.push_back(std::move(connection));
    }
    if (app_io_.get_executor().running_in_this_thread()) {
        accept_waiters_.wake_all();
    } else {
        asio::post(app_io_, [self = shared_from_this()] { self->accept_waiters_.wake_all(); });
    }
}

std::shared_ptr<ConnectionState> EndpointShared::take() {
    std::lock_guard lock(accept_mutex_);
    if (accept_queue_.empty()) return nullptr;
    auto connection = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return connection;
}

bool EndpointShared::closed() const {
    std::lock_guard lock(accept_mutex_);
    return closed_;
}

void EndpointShared::close() {
    // The dropped connections are released outside the lock.
    std::deque<std::shared_ptr<ConnectionState>> dropped;
    {
        std::lock_guard lock(accept_mutex_);
        closed_ = true;
        dropped.swap(accept_queue_);
    }
    accept_waiters_.wake_all();
}

}  // namespace vyr::server::net::detail
