// The QUIC endpoint of the server: one UDP socket, every connection on it,
// driven by one network thread (the thread that runs the asio::io_context).
//
//     auto config = make_server_config();                    // fresh certificate
//     auto endpoint = Endpoint::bind(io, address, *config);  // one UDP socket
//     for (;;) {                                             // awaited into named locals:
//         auto connection = co_await endpoint->accept();     // never in a condition
//         if (!connection) break;                            // (docs/architecture.md)
//         co_spawn(io, serve(*connection), detached);        // handshake not yet done
//     }
//
//     asio::awaitable<void> serve(Connection connection) {
//         const auto done = co_await connection.handshake();
//         if (!done) co_return;                               // fmt::format("{}", done.error())
//         connection.alpn();                                  // "vyr/1", "vyr-query/1"
//         for (;;) {
//             auto stream = co_await connection.accept_stream();
//             if (!stream) break;                               // error(): how it ended
//             auto bytes = co_await stream->read_to_end(65536); // refuses longer streams
//             stream->write(answer); stream->finish();          // queued, never waits
//             co_await stream->acknowledged();                  // the peer has it all
//         }
//     }
//
// Outbound data never waits for the peer: writes, stream messages
// (`send_on_new_stream`, one server-opened unidirectional stream per message,
// opened as the peer grants stream credit) and datagrams are queued per
// connection, and each connection that got something is written once, after
// the other handlers of the current turn of the event loop have run. Stream
// writes of any size are held in the connection and fed to the transport as
// its outbound queue drains. A client whose queue grows past a bound, or
// makes no progress for a while (it grants no credit, does not read, does not
// acknowledge), is closed on its own; the others are not held up. The datagram queue is bounded too: when it
// is full, the oldest datagram of the same sender goes first.
//
// Every awaitable supports cancellation (asio cancellation slots, e.g. through
// awaitable operator||); a cancelled wait throws asio::error::operation_aborted
// as asio operations do. A connection and its streams belong to the
// transport thread that owns them (their executor()); with one transport
// thread that is the thread running the endpoint's io_context. Calls from
// that thread act at once. With several, the thread running the endpoint's
// io_context (which owns none from three threads on) may call into the
// others' connections too: its calls reach the owner in the order they
// were made, writes and sends return once queued for it (their errors then
// tell only what the owner last published: an end, the datagram limit), and
// waits complete on the caller's executor. A FanOutBatch
// (fan_out_batch.hpp) gathers such sends to many connections and hands each
// owner its share in one piece. Any one handle is used by one thread at a
// time. Move blocking work to a WorkerPool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "net/net_error.hpp"
#include "net/port_sharing.hpp"
#include "net/server_config.hpp"
#include "net/shared_bytes.hpp"
#include "protocol/expected.hpp"

namespace vyr::server::net {

namespace detail {
struct ConnectionAccess;
class ConnectionState;
class EndpointShared;
class EndpointState;
struct StreamState;
}  // namespace detail

// A bidirectional stream opened by the client. Move-only. Dropping it resets
// the sending half when it was not finished and stops the receiving half when
// it was not read to its end, so the stream never lingers half-open.
class Stream {
public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    std::int64_t id() const;

    // Reads to the end of the stream. More than `limit` bytes stops the
    // stream (STOP_SENDING) and fails with TooLong. Credit is returned to the
    // peer as bytes are taken.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t limit);

    // Queues bytes; they stay buffered until the peer acknowledges them.
    // However many there are, they go out as the connection's outbound queue
    // drains; what may wait is the writer's to bound.
    std::expected<void, StreamError> write(std::span<const std::uint8_t> bytes);
    std::expected<void, StreamError> write(std::string_view text);
    // The same without a copy: the bytes are kept, shared, until acknowledged.
    std::expected<void, StreamError> write(SharedBytes bytes);
    // Ends the sending half after the queued bytes.
    std::expected<void, StreamError> finish();
    // Completes once the peer has acknowledged every byte written and the
    // end of the stream; call it after finish(). Fails with NotFinished when
    // the sending half was not finished or was reset, StoppedByPeer when the
    // peer stopped the stream, ConnectionLost when the connection ended.
    asio::awaitable<std::expected<void, StreamError>> acknowledged();
    // Abandons the sending half with an application error code.
    void reset(std::uint64_t code);

private:
    friend class Connection;
    Stream(std::shared_ptr<detail::ConnectionState> connection, std::shared_ptr<detail::StreamState> stream);
    void release();

    std::shared_ptr<detail::ConnectionState> connection_;
    std::shared_ptr<detail::StreamState> stream_;
};

// A shared handle to one connection; copies refer to the same connection.
class Connection {
public:
    // Completes when the handshake did; fails with the connection's end.
    asio::awaitable<std::expected<void, ConnectionError>> handshake() const;

    // The negotiated ALPN identifier, once the handshake completed.
    std::optional<std::string> alpn() const;
    // The peer's address as the handshake saw it.
    asio::ip::udp::endpoint remote() const;
    // Largest datagram payload the connection can carry now; none when the
    // peer accepts no datagrams or the handshake is not complete.
    std::optional<std::size_t> max_datagram_size() const;

    // The next bidirectional stream the client opens.
    asio::awaitable<std::expected<Stream, ConnectionError>> accept_stream() const;
    // The next datagram from the client.
    asio::awaitable<std::expected<std::vector<std::uint8_t>, ConnectionError>> read_datagram() const;
    // The next datagram already received, without waiting: none when none is
    // queued or the connection has ended (read_datagram then tells how).
    std::optional<std::vector<std::uint8_t>> try_read_datagram() const;
    // Queues a copy of one datagram; never waits. `sender` names what the
    // datagram brings the newest state of, such as the player whose snapshot
    // or transform it carries: when the queue is full (by count or bytes, see
    // EndpointOptions), the oldest queued datagram of the same sender is
    // dropped, else the oldest of all. Without a sender, only the latter.
    std::expected<void, SendError> send_datagram(std::span<const std::uint8_t> bytes) const;
    std::expected<void, SendError> send_datagram(std::span<const std::uint8_t> bytes, std::uint64_t sender) const;
    // The same without a copy: the payload is shared with the other
    // connections it is fanned out to.
    std::expected<void, SendError> send_datagram(SharedBytes payload, std::uint64_t sender) const;
    // Queues a copy of one message to go on a server-opened unidirectional
    // stream of its own, finished after it; the stream opens when the peer
    // grants credit.
    std::expected<void, SendError> send_on_new_stream(std::span<const std::uint8_t> message) const;
    std::expected<void, SendError> send_on_new_stream(std::vector<std::uint8_t>&& message) const;

    // Closes with an application error code and reason. Idempotent.
    void close(std::uint64_t code, std::string_view reason) const;
    // How the connection ended, once it has.
    std::optional<ConnectionError> end() const;
    // Completes when the connection has ended.
    asio::awaitable<ConnectionError> closed() const;

    // The executor of the transport thread that owns the connection: every
    // call on it and on its streams is made there.
    const asio::any_io_executor& executor() const;

    friend bool operator==(const Connection& a, const Connection& b) { return a.state_ == b.state_; }

private:
    friend class Endpoint;
    friend struct detail::ConnectionAccess;
    explicit Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
    std::expected<void, SendError> send_payload(SharedBytes payload, std::optional<std::uint64_t> sender) const;

    std::shared_ptr<detail::ConnectionState> state_;
};

// The ALPN identifier a connection negotiated, or none.
std::optional<std::string> negotiated_alpn(const Connection& connection);

class Endpoint {
public:
    // Binds the UDP socket and starts receiving. With
    // `EndpointOptions::transport_threads` above 1, that many sockets share
    // the address: the first is served by `io`, each other one by a thread
    // of its own that the endpoint runs, and each connection belongs to the
    // thread whose socket received its first packet, never the first: `io`
    // is left to the application's own work (cid_routing.hpp). accept()
    // runs on `io`.
    static std::expected<std::unique_ptr<Endpoint>, SetupError> bind(asio::io_context& io,
                                                                     const asio::ip::udp::endpoint& address,
                                                                     ServerConfig config);
    // Shuts down: every connection ends at once.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    asio::ip::udp::endpoint local_endpoint() const;
    std::size_t transport_threads() const;

    // The next incoming connection, its handshake still running; none once
    // the endpoint was shut down.
    asio::awaitable<std::optional<Connection>> accept();

    // Ends every connection without notice, closes the socket and makes
    // accept() yield none. The io_context then runs out of work.
    void shutdown();

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointShared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::EndpointShared> shared_;
    std::vector<std::shared_ptr<detail::EndpointState>> states_;  // one per transport thread
    std::vector<std::unique_ptr<asio::io_context>> contexts_;     // of threads 1 and on
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    detail::PortGuard port_guard_;  // with more than one thread (port_sharing.hpp)
};

}  // namespace vyr::server::net
