/*
 * Carries a connection from accept to its last log line. The accept loop detaches a task per
 * connection; that task handshakes, then either answers a query from values gathered beforehand or
 * enters the game road and waits for it to finish. On the game road the datagram reader and the
 * stream tasks share one set of cells. When accepting a stream fails, the reader is cancelled,
 * tasks waiting for a save are woken and the clean-up runs, in that order. Warnings about a failed
 * handshake, stream or connection pass a line budget first.
 */
#include "frontend/connection_task.hpp"

#include <sstream>

#include <asio/this_coro.hpp>

#include "base/address_key.hpp"
#include "frontend/query_service.hpp"
#include "frontend/stream_failure.hpp"
#include "log/log.hpp"
#include "protocol/primitives.hpp"
#include "protocol/query.hpp"
#include "services/attestation_key.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server::transport";

// An absent value becomes "none", which the log keeps apart from a size of 0.
std::string optional_size_text(std::optional<std::size_t> value) {
    return value ? std::to_string(*value) : std::string("none");
}

// The live values of a query answer, gathered before the query road runs.
QueryInputs gather_query_inputs(TransportState& state) {
    QueryInputs inputs;
    // The mask keeps the low 16 bits, so 65,535 passes unchanged and 65,536 would read as 0. The
    // relaxed load is atomic but does not tie the count to the roster copied next.
    inputs.players_online = static_cast<std::uint16_t>(state.player_count->load(std::memory_order_relaxed) & 0xFFFF);
    inputs.roster = state.copy_query_roster();
    inputs.attestation_key_held = state.attestation_keys && state.attestation_keys->current().has_value();
    return inputs;
}

// Everything is taken by value because the task is detached: the loop that spawned it may end
// first, and the task must still hold its stream, connection and cells.
asio::awaitable<void> run_stream_task(net::Stream stream, std::shared_ptr<TransportState> state,
                                      net::Connection connection, ConnectionCells cells, std::uint64_t connection_id) {
    // Copied out before `cells` is moved into the handler, since the failure branch still needs
    // the budget.
    const auto client_lines = cells.client_lines;
    auto handled = co_await handle_reliable_stream(std::move(stream), std::move(state), std::move(connection),
                                                   std::move(cells), connection_id);
    if (handled) co_return;
    // What the client did to its own stream is a warning, and only so many
    // of them are written; a failure of the server's own stays an error.
    auto level = log::Level::Error;
    if (stream_failure_caused_by_client(handled.error())) {
        // With no budget the test is false and the line is written; a refusal ends the task
        // without a line.
        if (client_lines && !client_lines->admit(ClientLine::StreamFailed)) co_return;
        level = log::Level::Warn;
    }
    VYR_LOG(level, log_target, "reliable stream failed")
        .field("connection_id", connection_id)
        .field("error", handled.error());
}

}  // namespace

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint;
    return out.str();
}

std::string source_key(const asio::ip::udp::endpoint& endpoint) { return address_key(endpoint.address().to_string()); }

asio::awaitable<void> run_accept_loop(net::Endpoint& endpoint, std::shared_ptr<TransportState> state,
                                      std::shared_ptr<QueryService> query) {
    VYR_LOG_INFO("vyr_server", "vyr server listening")
        .field("addr", endpoint_text(endpoint.local_endpoint()))
        .field("protocol_version", protocol::protocol_version)
        .field("query_protocol_version", protocol::query::query_protocol_version)
        .field("query_enabled", query->profile().enabled)
        .field("server_name", query->profile().name);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto incoming = co_await endpoint.accept();
        if (!incoming) break;
        // Taken before the handshake, so an attempt that fails uses up an id too and its warning
        // can name it.
        const std::uint64_t connection_id = state->take_connection_id();
        // The handshake runs inside the detached task, so a slow peer does not hold up the next
        // accept.
        spawn_detached(executor, run_connection_task(std::move(*incoming), state, query, connection_id), "connection");
    }
}

asio::awaitable<void> run_connection_task(net::Connection incoming, std::shared_ptr<TransportState> state,
                                          std::shared_ptr<QueryService> query, std::uint64_t connection_id) {
    // A handshake abandoned or refused is a line its source pays for: a
    // flood of them writes a bounded log.
    const std::string source = source_key(incoming.remote());
    const auto established = co_await incoming.handshake();
    if (!established) {
        if (state->unjoined_lines->admit(source, ClientLine::HandshakeFailed)) {
            VYR_LOG_WARN(log_target, "failed to establish incoming connection")
                .field("connection_id", connection_id)
                .field("error", established.error());
        }
        // Reached whether or not the warning was admitted: a failed handshake also counts as the
        // end of one of the source's connections.
        state->unjoined_lines->flush(source);
        state->unjoined_lines->sweep();
        co_return;
    }
    // Turned into text now because `incoming` is moved away below, while the closing lines still
    // name the remote.
    const std::string remote = endpoint_text(incoming.remote());
    const auto alpn = net::negotiated_alpn(incoming);
    if (alpn && *alpn == net::query_alpn) {
        auto inputs = gather_query_inputs(*state);
        VYR_LOG_DEBUG(log_target, "query connection").field("connection_id", connection_id).field("remote", remote);
        co_await serve_query_connection(std::move(incoming), std::move(query), std::move(inputs));
        co_return;
    }

    VYR_LOG_INFO(log_target, "client connected")
        .field("connection_id", connection_id)
        .field("remote", remote)
        .field("protocol_version", protocol::protocol_version);
    auto client_lines = std::make_shared<ClientLogLimit>(connection_id, remote);
    client_lines->share_source_budget(state->unjoined_lines, source);
    client_lines->share_network_budget(state->network_lines->share_for(incoming.remote().address().to_string()));
    // Keeps the source budgets reachable after `state` is moved into the call below.
    const auto unjoined_lines = state->unjoined_lines;
    const auto ended = co_await handle_connection(std::move(state), std::move(incoming), connection_id, client_lines);
    // Only a connection that never joined draws on its source's budget here.
    if (!ended && client_lines->admit(ClientLine::ConnectionEnded)) {
        VYR_LOG_WARN(log_target, "client connection ended with error")
            .field("connection_id", connection_id)
            .field("remote", remote)
            .field("error", ended.error());
    }
    // What the source held back is told when one of its connections ends.
    if (!client_lines->joined()) unjoined_lines->flush(source);
    unjoined_lines->sweep();
    VYR_LOG_INFO(log_target, "client disconnected")
        .field("connection_id", connection_id)
        .field("remote", remote)
        .field("protocol_version", protocol::protocol_version);
}

asio::awaitable<std::expected<void, net::ConnectionError>> handle_connection(
    std::shared_ptr<TransportState> state, net::Connection connection, std::uint64_t connection_id,
    std::shared_ptr<ClientLogLimit> client_lines) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string remote = endpoint_text(connection.remote());
    // This fallback has no source or network budget attached, unlike the one the connection task
    // makes.
    if (!client_lines) client_lines = std::make_shared<ClientLogLimit>(connection_id, remote);
    // Stream tasks get copies of this struct, but the cells sit behind shared pointers, so a
    // player or challenge stored through one copy is seen through the others.
    ConnectionCells cells{std::make_shared<AuthenticatedPlayerCell>(executor),
                          std::make_shared<ChallengeCell>(executor), client_lines};
    cells.cell_answer_turn = std::make_shared<net::AsyncMutex>(executor);
    cells.answer_source = AnswerSource::of(connection.remote().address().to_string(), connection_id);
    VYR_LOG_DEBUG(log_target, "connection transport capabilities")
        .field("connection_id", connection_id)
        .field("remote", remote)
        .field("protocol_version", protocol::protocol_version)
        .field("max_datagram_size", optional_size_text(connection.max_datagram_size()));

    // The returned handle is kept so that the reader can be cancelled once the stream loop ends.
    const auto datagram_reader = spawn_abortable(
        executor, run_datagram_reader(connection, state, cells.authenticated_player, connection_id, remote),
        "datagram reader");

    net::ConnectionError end;
    for (;;) {
        // A failed accept is the loop's one way out, and its error becomes the reason the
        // connection ended. Stream tasks still running are not waited for.
        auto stream = co_await connection.accept_stream();
        if (!stream) {
            end = stream.error();
            break;
        }
        spawn_detached(executor, run_stream_task(std::move(*stream), state, connection, cells, connection_id),
                       "stream");
    }

    // The reader tests its cancellation state after a read, so a read woken by this ends it before
    // it logs or ticks.
    datagram_reader->emit(asio::cancellation_type::terminal);
    // Its stream tasks that wait for a save give up now rather than when
    // the disk comes back.
    *cells.ended = true;
    // The flag is set before the wake-ups because a waiter that looked at it earlier would find it
    // false and could go on waiting.
    state->save_commits.wake_waiters();
    state->snapshot_commits.wake_waiters();
    // Awaited rather than detached, because the clean-up borrows the state and the player cell
    // that this frame keeps alive. It also runs for a connection that never joined, and then
    // leaves the session alone.
    co_await cleanup_connection(*state, connection_id, *cells.authenticated_player);
    if (end.is_peer_application_close()) co_return std::expected<void, net::ConnectionError>{};
    co_return std::unexpected(std::move(end));
}

}  // namespace vyr::server
