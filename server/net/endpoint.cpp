// Binding the endpoint: one socket per transport thread on the shared
// address, the threads that serve them, and the connections each thread
// owns; shutting it all down, and accept().
#include "net/endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include "endpoint_state.hpp"
#include "net/cid_routing.hpp"

namespace vyr::server::net {

namespace detail {

namespace {

constexpr int socket_buffer_bytes = 4 * 1024 * 1024;

// The server's handshake packets per turn, shared out among the threads
// that take new clients (rounded up), so that all of them together take
// about as many as one did: from three threads on the first takes none.
std::size_t handshake_share(std::size_t per_turn, std::size_t threads) {
    const std::size_t accepting = threads - first_connection_thread(threads);
    return std::max<std::size_t>(1, (per_turn + accepting - 1) / accepting);
}

}  // namespace

EndpointState::EndpointState(asio::io_context& io, std::shared_ptr<EndpointShared> shared, std::size_t index)
    : io_(io),
      shared_(std::move(shared)),
      index_(index),
      socket_(io),
      inbox_(std::make_shared<OwnerInbox>(io)),
      turn_(shared_->config().options.connection_packets_per_turn,
            handshake_share(shared_->config().options.handshake_packets_per_turn, shared_->threads())),
      wake_timer_(io) {}

std::expected<void, SetupError> EndpointState::open(const asio::ip::udp::endpoint& address, PortShare share) {
    std::error_code ec;
    socket_.open(address.protocol(), ec);
    if (ec) return std::unexpected(SetupError{EndpointError::SocketOpen, ec.message()});
    if (auto prepared = prepare_bind(socket_.native_handle(), share); !prepared) return prepared;
    socket_.bind(address, ec);
    if (ec) return std::unexpected(SetupError{EndpointError::SocketBind, ec.message()});
    if (auto finished = finish_bind(socket_.native_handle(), share); !finished) return finished;
    socket_.non_blocking(true, ec);
    if (ec) return std::unexpected(SetupError{EndpointError::SocketOptions, ec.message()});
    // Bigger kernel buffers absorb bursts; failures only cost throughput.
    socket_.set_option(asio::socket_base::receive_buffer_size(socket_buffer_bytes), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(socket_buffer_bytes), ec);
    local_ = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(SetupError{EndpointError::SocketOptions, ec.message()});
    int segment = 0;
    socklen_t length = sizeof segment;
    gso_ = getsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
    return {};
}

std::expected<void, SetupError> EndpointState::attach_owner_filter() {
    auto program = owner_filter(short_header_cid_length, shared_->threads());
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (setsockopt(socket_.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0)
        return std::unexpected(SetupError{EndpointError::SocketOptions, std::strerror(errno)});
    return {};
}

void EndpointState::shutdown() {
    if (closed_) return;
    closed_ = true;
    auto connections = connections_;
    for (auto& [raw, connection] : connections) {
        connection->abandon({ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"});
    }
    connections_.clear();
    outgoing_.drop_front(outgoing_.size());
    dirty_.clear();
    wake_timer_.cancel();
    std::error_code ec;
    socket_.close(ec);
}

void EndpointState::issue_cid(std::span<std::uint8_t> cid) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data(), cid.size()) != 0) std::abort();
    if (shared_->threads() > 1) stamp_owner(cid, index_);
}

void EndpointState::retire(ConnectionState& connection) {
    shared_->finished(&connection);
    connections_.erase(&connection);
    shared_->memory_trim().note_release();
}

}  // namespace detail

std::expected<std::unique_ptr<Endpoint>, SetupError> Endpoint::bind(asio::io_context& io,
                                                                    const asio::ip::udp::endpoint& address,
                                                                    ServerConfig config) {
    const std::size_t threads = std::max<std::size_t>(1, config.options.transport_threads);
    auto shared = std::make_shared<detail::EndpointShared>(io, std::move(config), threads);
    std::unique_ptr<Endpoint> endpoint(new Endpoint(shared));
    // Thread 0 is the caller's; the others get an io_context each.
    for (std::size_t i = 1; i < threads; ++i) endpoint->contexts_.push_back(std::make_unique<asio::io_context>(1));
    asio::ip::udp::endpoint bound = address;
    for (std::size_t i = 0; i < threads; ++i) {
        auto& context = i == 0 ? io : *endpoint->contexts_[i - 1];
        auto state = std::make_shared<detail::EndpointState>(context, shared, i);
        // The first socket may be given port 0; the others join the port it
        // got. Only the first can fail because the address is taken
        // (port_sharing.hpp).
        const auto share = threads == 1 ? detail::PortShare::Alone
                           : i == 0     ? detail::PortShare::First
                                        : detail::PortShare::Member;
        if (auto opened = state->open(bound, share); !opened) return std::unexpected(opened.error());
        bound = state->local_endpoint();
        endpoint->states_.push_back(std::move(state));
    }
    if (threads > 1) {
        if (auto attached = endpoint->states_.front()->attach_owner_filter(); !attached)
            return std::unexpected(attached.error());
        std::vector<int> group;
        for (auto& state : endpoint->states_) group.push_back(state->native_handle());
        auto guard = detail::PortGuard::close_port(bound, group);
        if (!guard) return std::unexpected(guard.error());
        endpoint->port_guard_ = std::move(*guard);
    }
    for (auto& state : endpoint->states_) state->start();
    for (auto& context : endpoint->contexts_) {
        endpoint->guards_.emplace_back(context->get_executor());
        endpoint->threads_.emplace_back([&context = *context] { context.run(); });
    }
    return endpoint;
}

Endpoint::~Endpoint() {
    shutdown();
    // The other threads end once the connections they own are gone and the
    // tasks the application ran there have finished.
    guards_.clear();
    for (auto& thread : threads_) thread.join();
    // Their io_contexts go next: calls from the application are dropped.
    for (auto& state : states_) state->close_inbox();
    states_.clear();
    contexts_.clear();
}

void Endpoint::shutdown() {
    if (shared_->closed()) return;
    shared_->close();
    // Thread 0 is the caller's; each other thread ends its own connections.
    // (None when binding failed.)
    if (!states_.empty()) states_.front()->shutdown();
    for (std::size_t i = 1; i < states_.size(); ++i) {
        asio::post(states_[i]->io(), [state = states_[i]] { state->shutdown(); });
    }
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return states_.front()->local_endpoint(); }

std::size_t Endpoint::transport_threads() const { return states_.size(); }

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
    auto shared = shared_;
    for (;;) {
        if (auto connection = shared->take()) co_return Connection(std::move(connection));
        if (shared->closed()) co_return std::nullopt;
        co_await shared->accept_waiters().async_wait(asio::use_awaitable);
    }
}

}  // namespace vyr::server::net
