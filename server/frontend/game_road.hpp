// The game road between the QUIC connections and the session: how a decoded
// client message becomes a runtime command, how a command is ticked and what
// the tick returns is sent out, how a proven identity joins, and the answers
// written on a client's bidirectional stream.
//
// Every tick goes through `queue_and_tick` (or its locked form), and every
// message a player receives from the session goes through `dispatch_messages`
// (or, for a batch of datagrams, `dispatch_outbound_locked`): an event on a
// server-opened unidirectional stream of its own, a snapshot or transform as
// one QUIC datagram. Dispatch never waits for a peer: the transport queues
// per connection and closes a client that stops taking data. What one
// dispatch sends to connections of other transport threads goes to each
// thread in one piece when it ends (net/fan_out_batch.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error_chain.hpp"
#include "frontend/connection_registry.hpp"
#include "frontend/transport_state.hpp"
#include "net/endpoint.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/expected.hpp"
#include "protocol/server_responses.hpp"
#include "runtime/runtime.hpp"
#include "session/core/identity_key.hpp"

namespace vyr::server {

class ClientLogLimit;

// ---- Tick and dispatch ------------------------------------------------------

// Queues one command and ticks under the runtime lock; rebuilds the query
// roster cache when the number of connected players changed. The lines the
// tick writes for what the client sent, its runtime errors included, count
// against `client_lines` (none: every line is written).
asio::awaitable<TickResult> queue_and_tick(TransportState& state, RuntimeCommand command,
                                           ClientLogLimit* client_lines = nullptr);
// The same on a runtime the caller has already locked.
TickResult queue_and_tick_locked(TransportState& state, SessionRuntime& runtime, RuntimeCommand command,
                                 ClientLogLimit* client_lines = nullptr);

// Brings the count and roster that query answers read up to date when the
// number of connected players changed: after every tick and every join.
void refresh_query_roster(TransportState& state, const SessionRuntime& runtime);
// Answers one request on a runtime the caller has already locked. As with a
// tick, the lines the session writes for what the client asked (refused
// container and creation requests, the cell answer's lines) count against
// `client_lines` (none: every line is written).
RequestAnswer answer_request_locked(SessionRuntime& runtime, PlayerId requester, const protocol::ClientRequest& request,
                                    ClientLogLimit* client_lines = nullptr);

// Sends each message, in order, to its target's registered connection; a
// message whose target has none is dropped. The lines of sending what a
// client caused are charged to `client_lines` (none: every line is
// written). The caller keeps `messages` alive until this completes: a named
// local, never a temporary built in the awaiting expression (this compiler
// may destroy such a temporary twice when the coroutine resumes).
asio::awaitable<void> dispatch_messages(TransportState& state, std::span<const OutboundMessage> messages,
                                        ClientLogLimit* client_lines = nullptr);
// The results of several ticks in order, each as dispatch_messages would,
// under a registry hold the caller already has; never suspends.
void dispatch_outbound_locked(const ConnectionRegistry& registry, std::span<const TickResult> results);
// For what a save held back: sends each result's messages, in order, to
// those of their targets still connected, leaving out quietly whoever left
// while the save was written, and all of them unless `speaker` (the player
// whose join or change this is, with its connection id) is still owned by
// that connection when `speaker_must_stay`.
struct Speaker {
    PlayerId player;
    std::uint64_t connection_id = 0;
};
asio::awaitable<void> dispatch_to_connected(TransportState& state, std::span<TickResult> results,
                                            std::optional<Speaker> speaker_must_stay = std::nullopt);

// ---- Answers on a client's stream -----------------------------------------

inline constexpr std::string_view ack_ok = "vyr/1 ok\n";
inline constexpr std::string_view ack_error = "vyr/1 error\n";
inline constexpr std::size_t max_reliable_payload_bytes = 65'536;

// Writes the whole answer and ends the stream; a failure carries the
// transport's text under the given context.
std::expected<void, ErrorChain> write_and_finish(net::Stream& stream, std::span<const std::uint8_t> bytes,
                                                 std::string_view write_context, std::string_view finish_context);
// The same without a copy: the stream keeps the bytes until acknowledged.
std::expected<void, ErrorChain> write_and_finish(net::Stream& stream, net::SharedBytes bytes,
                                                 std::string_view write_context, std::string_view finish_context);

// "vyr/1 ok\n" or "vyr/1 error\n", then the end of the stream.
std::expected<void, ErrorChain> send_reliable_ack(net::Stream& stream, bool accepted);

// The refusal of a request.
std::expected<void, ErrorChain> send_rejected_response(net::Stream& stream, std::uint64_t request_id,
                                                       std::string reason, protocol::RequestRejectStatus status);

// Writes an acknowledgement that the connection's close would otherwise
// discard, gives the peer a moment to take it, then closes.
asio::awaitable<void> refuse_and_close(net::Stream& stream, const net::Connection& connection, std::uint64_t code,
                                       std::string_view reason);

// ---- Identity proofs and joining ------------------------------------------

struct ProofContext {
    TransportState& state;
    const net::Connection& connection;
    std::uint64_t connection_id;
    AuthenticatedPlayerCell& authenticated_player;
    AsyncCell<std::optional<protocol::Challenge>>& outstanding_challenge;
    // True once the connection has ended; a save waited for gives up then.
    const bool* connection_ended = nullptr;
};

asio::awaitable<std::expected<void, ErrorChain>> answer_identity_challenge(ProofContext context, net::Stream& stream,
                                                                           std::uint64_t request_id);
asio::awaitable<std::expected<void, ErrorChain>> prove_local_identity(
    ProofContext context, net::Stream& stream, const protocol::ReliableClientMessage::ConnectLocal& proof);
asio::awaitable<std::expected<void, ErrorChain>> prove_kernel_identity(
    ProofContext context, net::Stream& stream, const protocol::ReliableClientMessage::ConnectKernel& proof);

// ---- Admin password attempts ------------------------------------------------

// Begins the attempt under the runtime lock, verifies the password on the
// worker pool, finishes it under the lock, sends the player its status and
// answers "vyr/1 ok\n" whatever the outcome. The caller wipes the password.
asio::awaitable<std::expected<void, ErrorChain>> handle_admin_authenticate(
    ProofContext context, net::Stream& stream, const protocol::ReliableClientMessage::AdminAuthenticate& attempt,
    ClientLogLimit* client_lines = nullptr);

// Whether a raw reliable payload is an admin password attempt.
bool is_admin_attempt_payload(std::span<const std::uint8_t> payload);

// The bytes of a raw reliable payload that a debug line may show: the first
// 16, but for an admin password attempt only its header, so that neither the
// password nor its length reaches a log.
std::span<const std::uint8_t> loggable_payload_prefix(std::span<const std::uint8_t> payload);

// Admits a verified identity: session, connection cell and registry in one
// step that nothing else can interleave with, then the save, the join events
// and "vyr/1 ok\n". A refusal by the session answers "vyr/1 error\n" and
// closes the connection (code 1 when full, else `refusal_code`).
asio::awaitable<std::expected<void, ErrorChain>> register_proven_identity(ProofContext context, net::Stream& stream,
                                                                          const IdentityKey& identity,
                                                                          PlayerIdentity profile,
                                                                          std::uint64_t refusal_code);

}  // namespace vyr::server
