// The application's view of connections and streams: thin handles over the
// network-thread state in ConnectionState.
#include <asio/use_awaitable.hpp>

#include "connection_state.hpp"
#include "net/endpoint.hpp"

namespace vyr::server::net {

using detail::ConnectionState;

// ---- Connection

asio::awaitable<std::expected<void, ConnectionError>> Connection::handshake() const {
    auto state = state_;
    for (;;) {
        if (state->handshake_completed()) co_return std::expected<void, ConnectionError>{};
        if (state->end()) co_return std::unexpected(*state->end());
        co_await state->events().async_wait(asio::use_awaitable);
    }
}

std::optional<std::string> Connection::alpn() const { return state_->alpn(); }

asio::ip::udp::endpoint Connection::remote() const { return state_->remote(); }

std::optional<std::size_t> Connection::max_datagram_size() const { return state_->max_datagram_size(); }

asio::awaitable<std::expected<Stream, ConnectionError>> Connection::accept_stream() const {
    auto state = state_;
    for (;;) {
        if (state->end()) co_return std::unexpected(*state->end());
        auto& incoming = state->incoming_streams();
        if (!incoming.empty()) {
            auto stream = std::move(incoming.front());
            incoming.pop_front();
            stream->has_handle = true;
            co_return Stream(state, std::move(stream));
        }
        co_await state->events().async_wait(asio::use_awaitable);
    }
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> Connection::read_datagram() const {
    auto state = state_;
    for (;;) {
        if (state->end()) co_return std::unexpected(*state->end());
        if (auto datagram = state->pop_datagram()) co_return std::move(*datagram);
        co_await state->datagram_waiters().async_wait(asio::use_awaitable);
    }
}

std::optional<std::vector<std::uint8_t>> Connection::try_read_datagram() const {
    if (state_->end()) return std::nullopt;
    return state_->pop_datagram();
}

namespace {

SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<void, SendError> Connection::send_datagram(std::span<const std::uint8_t> bytes) const {
    return state_->send_datagram(copy_of(bytes), std::nullopt);
}

std::expected<void, SendError> Connection::send_datagram(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t sender) const {
    return state_->send_datagram(copy_of(bytes), sender);
}

std::expected<void, SendError> Connection::send_datagram(SharedBytes payload, std::uint64_t sender) const {
    return state_->send_datagram(std::move(payload), sender);
}

std::expected<void, SendError> Connection::send_on_new_stream(std::span<const std::uint8_t> message) const {
    return state_->send_on_new_stream(message);
}

std::expected<void, SendError> Connection::send_on_new_stream(std::vector<std::uint8_t>&& message) const {
    return state_->send_on_new_stream(message);
}

void Connection::close(std::uint64_t code, std::string_view reason) const { state_->close(code, reason); }

std::optional<ConnectionError> Connection::end() const { return state_->end(); }

asio::awaitable<ConnectionError> Connection::closed() const {
    auto state = state_;
    while (!state->end()) co_await state->events().async_wait(asio::use_awaitable);
    co_return *state->end();
}

std::optional<std::string> negotiated_alpn(const Connection& connection) { return connection.alpn(); }

// ---- Stream

Stream::Stream(std::shared_ptr<ConnectionState> connection, std::shared_ptr<detail::StreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

Stream::Stream(Stream&& other) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

Stream::~Stream() { release(); }

void Stream::release() {
    if (stream_) connection_->stream_handle_dropped(*stream_);
    stream_.reset();
    connection_.reset();
}

std::int64_t Stream::id() const { return stream_->id; }

asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> Stream::read_to_end(std::size_t limit) {
    auto connection = connection_;
    auto stream = stream_;
    std::vector<std::uint8_t> payload;
    for (;;) {
        if (!stream->received.empty()) {
            auto bytes = connection->stream_take(*stream);
            if (payload.size() + bytes.size() > limit) {
                connection->stream_stop_reading(*stream, 0);
                co_return std::unexpected(StreamError{StreamErrorKind::TooLong, 0, {}});
            }
            payload.insert(payload.end(), bytes.begin(), bytes.end());
        }
        if (stream->fin_received) {
            stream->read_shut = true;
            co_return payload;
        }
        if (stream->reset_code)
            co_return std::unexpected(StreamError{StreamErrorKind::ResetByPeer, *stream->reset_code, {}});
        if (connection->end()) co_return std::unexpected(connection->stream_lost());
        if (stream->closed || stream->read_shut)
            co_return std::unexpected(StreamError{StreamErrorKind::ResetByPeer, 0, {}});
        co_await stream->waiters.async_wait(asio::use_awaitable);
    }
}

std::expected<void, StreamError> Stream::write(std::span<const std::uint8_t> bytes) {
    return connection_->stream_write(*stream_, bytes, false);
}

std::expected<void, StreamError> Stream::write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, StreamError> Stream::finish() { return connection_->stream_write(*stream_, {}, true); }

asio::awaitable<std::expected<void, StreamError>> Stream::acknowledged() {
    auto connection = connection_;
    auto stream = stream_;
    for (;;) {
        if (stream->all_acknowledged()) co_return std::expected<void, StreamError>{};
        if (stream->stop_code)
            co_return std::unexpected(StreamError{StreamErrorKind::StoppedByPeer, *stream->stop_code, {}});
        if (!stream->fin_queued || stream->write_shut)
            co_return std::unexpected(StreamError{StreamErrorKind::NotFinished, 0, {}});
        if (connection->end()) co_return std::unexpected(connection->stream_lost());
        // The library forgets a stream only once its sending half is
        // acknowledged or reset, and a reset was ruled out above.
        if (stream->closed) co_return std::expected<void, StreamError>{};
        co_await stream->waiters.async_wait(asio::use_awaitable);
    }
}

void Stream::reset(std::uint64_t code) { connection_->stream_reset(*stream_, code); }

}  // namespace vyr::server::net
