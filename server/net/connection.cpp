// The application's view of connections and streams: thin handles over the
// state in ConnectionState, which lives on the transport thread that owns
// the connection. A call from that thread goes straight to the state. A call
// from another thread (the application's, when there are several transport
// threads) is handed to the owner through its inbox, in call order: what
// only changes the connection (writes, sends, closes) returns at once after
// the checks a mirror of the connection's state allows, and what waits runs
// on the owner and completes on the caller's executor (owner_bridge.hpp).
#include <asio/use_awaitable.hpp>

#include "connection_state.hpp"
#include "net/endpoint.hpp"
#include "owner_bridge.hpp"

namespace vyr::server::net {

using detail::ConnectionState;
using detail::StreamState;

namespace {

// Carries each call on a Connection or Stream to the state on its owning thread. The coroutines
// named "_here" run on the owner; they check their conditions in a fixed order and wait again,
// since a wake-up says only that something changed. The public methods test on_owner() and either
// use the state directly or send a coroutine or closure to the owner. Off the owner they read only
// what the state offers for that, such as end_seen(). Closures and coroutines hold shared
// pointers, so a handle may go away while its work is still queued.
asio::awaitable<std::expected<void, ConnectionError>> handshake_here(std::shared_ptr<ConnectionState> state) {
    for (;;) {
        // Tested before the end, so a handshake that completed is reported as success even if the
        // connection has ended since.
        if (state->handshake_completed()) co_return std::expected<void, ConnectionError>{};
        if (state->end()) co_return std::unexpected(*state->end());
        co_await state->events().async_wait(asio::use_awaitable);
    }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> accept_stream_here(
    std::shared_ptr<ConnectionState> state) {
    for (;;) {
        // The end comes first: streams still waiting to be accepted are not handed out once the
        // connection is over.
        if (state->end()) co_return std::unexpected(*state->end());
        auto& incoming = state->incoming_streams();
        if (!incoming.empty()) {
            auto stream = std::move(incoming.front());
            incoming.pop_front();
            // Marks the stream as held by the application; the matching step is
            // stream_handle_dropped, reached from Stream::release.
            stream->has_handle = true;
            co_return stream;
        }
        co_await state->events().async_wait(asio::use_awaitable);
    }
}

// Waits on the owner until a datagram is queued or the connection ended; the
// caller takes it.
asio::awaitable<bool> datagram_ready_here(std::shared_ptr<ConnectionState> state) {
    while (!state->end() && !state->has_datagram()) co_await state->datagram_waiters().async_wait(asio::use_awaitable);
    // The value carries no information, as the wait also finishes when the connection ends;
    // read_datagram checks for itself what happened.
    co_return true;
}

asio::awaitable<ConnectionError> closed_here(std::shared_ptr<ConnectionState> state) {
    while (!state->end()) co_await state->events().async_wait(asio::use_awaitable);
    // Returns a copy of the recorded end, so any number of callers can wait for it.
    co_return *state->end();
}

// `operation` is created here but starts on the owner.
template <class T>
asio::awaitable<T> bridged(const std::shared_ptr<ConnectionState>& state, asio::awaitable<T> operation) {
    // The coroutine has not begun to run, and it took its shared pointers by value, so it can be
    // moved to another thread and still find its state alive there.
    return detail::on_owner<T>(state->inbox(), state->executor(), std::move(operation));
}

// Detaches the bytes from the caller's buffer, which may be gone when the owner gets to them. The
// copy is const, so threads can share it without a lock.
SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace

// ---- Connection

asio::awaitable<std::expected<void, ConnectionError>> Connection::handshake() const {
    // This is no coroutine itself: the thread is tested when the method is called, not when the
    // result is awaited. A result obtained on the owner must therefore be awaited there.
    if (state_->on_owner()) return handshake_here(state_);
    return bridged(state_, handshake_here(state_));
}

// Reads the copy kept for other threads, so it needs no trip to the owner.
std::optional<std::string> Connection::alpn() const { return state_->alpn_seen(); }

asio::ip::udp::endpoint Connection::remote() const { return state_->remote(); }

std::optional<std::size_t> Connection::max_datagram_size() const { return state_->max_datagram_size_seen(); }

asio::awaitable<std::expected<Stream, ConnectionError>> Connection::accept_stream() const {
    // Copied into the coroutine, so that the steps after the first suspension do not depend on the
    // Connection object.
    auto state = state_;
    // Not a conditional expression over two co_awaits: g++ 12 destroys the
    // temporaries of such an expression twice.
    std::expected<std::shared_ptr<StreamState>, ConnectionError> accepted;
    if (state->on_owner()) {
        accepted = co_await accept_stream_here(state);
    } else {
        accepted = co_await bridged(state, accept_stream_here(state));
    }
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    // From here the Stream handle stands for the application's hold on the stream, and dropping it
    // tells the owner.
    co_return Stream(std::move(state), std::move(*accepted));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> Connection::read_datagram() const {
    auto state = state_;
    for (;;) {
        // Checked before the queue, so datagrams left over when the connection ended are not
        // delivered.
        if (auto end = state->end_seen()) co_return std::unexpected(std::move(*end));
        // Taken on the calling thread, on the owner or off it. Another reader may have emptied the
        // queue since the wake-up, in which case the loop waits again.
        if (auto datagram = state->pop_datagram()) co_return std::move(*datagram);
        if (state->on_owner()) {
            co_await state->datagram_waiters().async_wait(asio::use_awaitable);
        } else {
            co_await bridged(state, datagram_ready_here(state));
        }
    }
}

std::optional<std::vector<std::uint8_t>> Connection::try_read_datagram() const {
    // An empty result means either no datagram or an ended connection; end() tells them apart.
    if (state_->end_seen()) return std::nullopt;
    return state_->pop_datagram();
}

std::expected<void, SendError> Connection::send_datagram(std::span<const std::uint8_t> bytes) const {
    return send_payload(copy_of(bytes), std::nullopt);
}

std::expected<void, SendError> Connection::send_datagram(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t sender) const {
    return send_payload(copy_of(bytes), sender);
}

std::expected<void, SendError> Connection::send_datagram(SharedBytes payload, std::uint64_t sender) const {
    return send_payload(std::move(payload), sender);
}

std::expected<void, SendError> Connection::send_payload(SharedBytes payload,
                                                        std::optional<std::uint64_t> sender) const {
    // On the owner the result is that of the send itself. Elsewhere success means only that the
    // datagram was staged.
    if (state_->on_owner()) return state_->send_datagram(std::move(payload), sender);
    auto staged = state_->stage_datagram(std::move(payload), sender);
    if (!staged) return std::unexpected(staged.error());
    // The staging reports whether the owner has to be called; on false nothing is pushed.
    if (*staged) state_->inbox()->push([state = state_] { state->take_staged_datagrams(); });
    return {};
}

std::expected<void, SendError> Connection::send_on_new_stream(std::span<const std::uint8_t> message) const {
    // The owner uses the caller's bytes during the call, so they are copied only on the path
    // below.
    if (state_->on_owner()) return state_->send_on_new_stream(message);
    return send_on_new_stream(std::vector<std::uint8_t>(message.begin(), message.end()));
}

std::expected<void, SendError> Connection::send_on_new_stream(std::vector<std::uint8_t>&& message) const {
    // The named rvalue is passed on as an ordinary reference, so nothing is moved out of the
    // message here.
    if (state_->on_owner()) return state_->send_on_new_stream(message);
    // A queue that grows past its bound closes the connection on the owner;
    // the caller learns of it as of any other end.
    if (auto reserved = state_->reserve_handed_stream(message.size()); !reserved) return reserved;
    // The size was reserved before the push, so a refusal reaches the caller while it can still
    // act on it. The result on the owner is dropped, as the caller has already returned.
    state_->inbox()->push([state = state_, message = std::move(message)] { (void)state->send_handed_stream(message); });
    return {};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
    if (state_->on_owner()) return state_->close(code, reason);
    // The reason is copied into a string because the view may not outlive this call.
    state_->inbox()->push([state = state_, code, reason = std::string(reason)] { state->close(code, reason); });
}

std::optional<ConnectionError> Connection::end() const { return state_->end_seen(); }

asio::awaitable<ConnectionError> Connection::closed() const {
    if (state_->on_owner()) return closed_here(state_);
    return bridged(state_, closed_here(state_));
}

const asio::any_io_executor& Connection::executor() const { return state_->executor(); }

std::optional<std::string> negotiated_alpn(const Connection& connection) { return connection.alpn(); }

// ---- Stream

namespace {

// Collects the stream until its end or the limit. The order of the tests matters: received bytes
// come first, then the end of the stream, and only then a reset or a lost connection, so a stream
// that arrived whole is returned even if the connection has ended.
asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> read_to_end_here(
    std::shared_ptr<ConnectionState> connection, std::shared_ptr<StreamState> stream, std::size_t limit) {
    std::vector<std::uint8_t> payload;
    for (;;) {
        if (!stream->received.empty()) {
            auto bytes = connection->stream_take(*stream);
            // The limit itself is allowed. With a limit of 1000 and 900 bytes collected, 100 more
            // pass, while 200 more make 1100 and stop the reading; the bytes collected so far are
            // discarded.
            if (payload.size() + bytes.size() > limit) {
                connection->stream_stop_reading(*stream, 0);
                co_return std::unexpected(StreamError{StreamErrorKind::TooLong, 0, {}});
            }
            payload.insert(payload.end(), bytes.begin(), bytes.end());
        }
        if (stream->fin_received) {
            // fin_received stays set, so a further read returns an empty payload rather than an
            // error.
            stream->read_shut = true;
            co_return payload;
        }
        if (stream->reset_code)
            co_return std::unexpected(StreamError{StreamErrorKind::ResetByPeer, *stream->reset_code, {}});
        if (connection->end()) co_return std::unexpected(connection->stream_lost());
        // Nothing more can arrive, so waiting would not end; with no code from the peer, 0 is
        // reported.
        if (stream->closed || stream->read_shut)
            co_return std::unexpected(StreamError{StreamErrorKind::ResetByPeer, 0, {}});
        co_await stream->waiters.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<std::expected<void, StreamError>> acknowledged_here(std::shared_ptr<ConnectionState> connection,
                                                                    std::shared_ptr<StreamState> stream) {
    for (;;) {
        // Comes first, so data that was fully acknowledged counts as success whatever happened to
        // the stream or connection later.
        if (stream->all_acknowledged()) co_return std::expected<void, StreamError>{};
        if (stream->stop_code)
            co_return std::unexpected(StreamError{StreamErrorKind::StoppedByPeer, *stream->stop_code, {}});
        // Without a queued end, or after the sending side was shut, the wait might never be
        // satisfied; the caller is told at once to call finish() first.
        if (!stream->fin_queued || stream->write_shut)
            co_return std::unexpected(StreamError{StreamErrorKind::NotFinished, 0, {}});
        if (connection->end()) co_return std::unexpected(connection->stream_lost());
        // The library forgets a stream only once its sending half is
        // acknowledged or reset, and a reset was ruled out above.
        if (stream->closed) co_return std::expected<void, StreamError>{};
        co_await stream->waiters.async_wait(asio::use_awaitable);
    }
}

}  // namespace

Stream::Stream(std::shared_ptr<ConnectionState> connection, std::shared_ptr<StreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

// The source is left with null pointers, so its destructor has nothing to release.
Stream::Stream(Stream&& other) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // The stream held until now is given up first; otherwise the owner would not learn that
        // its handle is gone.
        release();
        connection_ = std::move(other.connection_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

Stream::~Stream() { release(); }

void Stream::release() {
    // A null stream_ means the handle was moved from or already released, so repeated calls are
    // harmless.
    if (stream_) {
        if (connection_->on_owner()) {
            connection_->stream_handle_dropped(*stream_);
        } else {
            // Both pointers move into the closure, so the owner still has them when it runs. The
            // inbox is looked up before connection_ is emptied, because the object expression is
            // evaluated before the arguments.
            connection_->inbox()->push([connection = std::move(connection_), stream = std::move(stream_)] {
                connection->stream_handle_dropped(*stream);
            });
        }
    }
    stream_.reset();
    connection_.reset();
}

// Like the methods below, this needs a handle that has not been moved from.
std::int64_t Stream::id() const { return stream_->id; }

asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> Stream::read_to_end(std::size_t limit) {
    if (connection_->on_owner()) return read_to_end_here(connection_, stream_, limit);
    return bridged(connection_, read_to_end_here(connection_, stream_, limit));
}

std::expected<void, StreamError> Stream::write(std::span<const std::uint8_t> bytes) { return write(copy_of(bytes)); }

std::expected<void, StreamError> Stream::write(SharedBytes bytes) {
    // On the owner the real result comes back. From another thread only an end already seen is
    // reported, and the outcome of the queued write is dropped; acknowledged() is the way to learn
    // whether the data arrived.
    if (connection_->on_owner()) return connection_->stream_write(*stream_, std::move(bytes), false);
    if (connection_->end_seen()) return std::unexpected(connection_->stream_lost_seen());
    connection_->inbox()->push([connection = connection_, stream = stream_, bytes = std::move(bytes)] {
        (void)connection->stream_write(*stream, bytes, false);
    });
    return {};
}

std::expected<void, StreamError> Stream::write(std::string_view text) {
    // Views the characters as bytes; the span overload then makes the copy.
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, StreamError> Stream::finish() {
    // Finishing is a write without bytes that carries the end flag. Off the owner it takes the
    // same inbox as write(), so it stays behind the writes made before it.
    if (connection_->on_owner()) return connection_->stream_write(*stream_, nullptr, true);
    if (connection_->end_seen()) return std::unexpected(connection_->stream_lost_seen());
    connection_->inbox()->push(
        [connection = connection_, stream = stream_] { (void)connection->stream_write(*stream, nullptr, true); });
    return {};
}

asio::awaitable<std::expected<void, StreamError>> Stream::acknowledged() {
    if (connection_->on_owner()) return acknowledged_here(connection_, stream_);
    return bridged(connection_, acknowledged_here(connection_, stream_));
}

void Stream::reset(std::uint64_t code) {
    // Makes a later acknowledged() fail instead of waiting, once the sending side is shut.
    if (connection_->on_owner()) return connection_->stream_reset(*stream_, code);
    connection_->inbox()->push(
        [connection = connection_, stream = stream_, code] { connection->stream_reset(*stream, code); });
}

}  // namespace vyr::server::net
