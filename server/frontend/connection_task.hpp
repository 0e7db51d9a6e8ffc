// Every accepted QUIC connection gets its own detached task: it completes the
// handshake and takes, by the negotiated ALPN, the server-browser query road
// (exactly "vyr-query/1") or the game road (anything else, no ALPN
// included). The game road creates the connection's two cells, starts its
// datagram reader, runs one task per bidirectional stream the client opens,
// and when the connection ends stops the reader, runs the clean-up and logs
// the end. This task never closes a connection itself.
//
// All of it runs on the network thread. A detached task catches whatever
// escapes it and ends only itself.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>

#include "async/async_mutex.hpp"
#include "async/detached_task.hpp"
#include "base/address_key.hpp"
#include "base/error_chain.hpp"
#include "frontend/client_log_limit.hpp"
#include "frontend/connection_registry.hpp"
#include "frontend/transport_state.hpp"
#include "net/endpoint.hpp"
#include "protocol/expected.hpp"
#include "protocol/identity.hpp"

namespace vyr::server {

class QueryService;

// "127.0.0.1:27015", "[::1]:27015".
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);
// The source a connection's lines are budgeted under before it joins: its
// IPv4 address, or its IPv6 /64 ("2001:db8:1:2::/64").
std::string source_key(const asio::ip::udp::endpoint& endpoint);

// The two cells of a game connection, shared by its tasks.
using ChallengeCell = AsyncCell<std::optional<protocol::Challenge>>;
struct ConnectionCells {
    std::shared_ptr<AuthenticatedPlayerCell> authenticated_player;
    std::shared_ptr<ChallengeCell> outstanding_challenge;
    // The budget of the lines the client's streams cause; none in tests
    // that build cells by hand, which then log every line.
    std::shared_ptr<ClientLogLimit> client_lines = {};
    // Set once the connection has ended: a stream task that waits for a
    // save its client can no longer hear about gives up (see
    // GroupCommit::commit), so streams of closed connections do not pile up
    // while the disk is broken.
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    // Taken by a request for a cell's world mutations and, when the answer
    // is large, held until the client has all of it: a connection holds at
    // most one such answer (up to 16,776,978 bytes) at a time. None in tests
    // that build cells by hand.
    std::shared_ptr<net::AsyncMutex> cell_answer_turn = {};
    // Whom the connection's answers are charged to until read
    // (answer_budget.hpp); of no network in tests that build cells by hand,
    // which then wait for no room.
    AnswerSource answer_source = {};
};

// Logs "vyr server listening" and turns each incoming connection into a
// detached connection task with the next connection id. Returns when the
// endpoint yields no more connections.
asio::awaitable<void> run_accept_loop(net::Endpoint& endpoint, std::shared_ptr<TransportState> state,
                                      std::shared_ptr<QueryService> query);

// The task of one accepted connection, its handshake still running.
asio::awaitable<void> run_connection_task(net::Connection incoming, std::shared_ptr<TransportState> state,
                                          std::shared_ptr<QueryService> query, std::uint64_t connection_id);

// The game road. Succeeds when the peer ended the connection with an
// application close; otherwise returns how it ended. Returns after the
// clean-up has run.
// `client_lines` is the connection's line budget; one is made when none is
// given.
asio::awaitable<std::expected<void, net::ConnectionError>> handle_connection(
    std::shared_ptr<TransportState> state, net::Connection connection, std::uint64_t connection_id,
    std::shared_ptr<ClientLogLimit> client_lines = nullptr);

// ---- The game road's per-stream and per-datagram work, and the session
// side of a disconnect.

// One reliable message on a client-opened bidirectional stream. The error's
// outermost text is what "reliable stream failed" logs.
asio::awaitable<std::expected<void, ErrorChain>> handle_reliable_stream(net::Stream stream,
                                                                        std::shared_ptr<TransportState> state,
                                                                        net::Connection connection,
                                                                        ConnectionCells cells,
                                                                        std::uint64_t connection_id);

// Reads the connection's datagrams until it ends or the task is aborted.
asio::awaitable<void> run_datagram_reader(net::Connection connection, std::shared_ptr<TransportState> state,
                                          std::shared_ptr<AuthenticatedPlayerCell> authenticated_player,
                                          std::uint64_t connection_id, std::string remote);

// Takes a player whose owning connection ended out of the session, releases
// the runtime and tells the others; run by cleanup_connection after the
// registry entries are gone, with the runtime it locked before removing them.
asio::awaitable<void> disconnect_owned_player(TransportState& state, std::uint64_t connection_id,
                                              AsyncCell<SessionRuntime>::Locked runtime, PlayerId player);

}  // namespace vyr::server
