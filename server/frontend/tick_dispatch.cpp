// The hinge between the front end and the session: one command in, one tick,
// and everything the tick produced out to the players' connections.
#include <optional>
#include <variant>

#include "frontend/client_log_limit.hpp"
#include "frontend/event_send_log.hpp"
#include "frontend/game_road.hpp"
#include "frontend/send_failure_log.hpp"
#include "log/line_limiter.hpp"
#include "net/fan_out_batch.hpp"
#include "protocol/primitives.hpp"
#include "snapshot_fields.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server::transport";

// The wire bytes of one payload. Messages fanned out from one payload share
// it and come one after another, so the last encoding is kept for the next
// recipient: each payload is encoded once per fan-out, into bytes that every
// recipient's datagram queue shares (no copy per recipient). The cache lives
// no longer than the messages it is used on, so a payload's address is never
// that of an earlier one freed in between.
class EncodingCache {
public:
    const net::SharedBytes& bytes_of(const OutboundMessage& message) {
        if (message.message.get() != last_) {
            last_ = message.message.get();
            auto bytes = std::make_shared<protocol::Bytes>();
            std::visit([&bytes](const auto& payload) { encode(*bytes, payload); }, message.payload());
            bytes_ = std::move(bytes);
        }
        return bytes_;
    }

private:
    static void encode(protocol::Bytes& out, const protocol::CommittedEvent& e) {
        protocol::encode_reliable_server_event_into(out, e);
    }
    static void encode(protocol::Bytes& out, const protocol::PlayerSnapshot& s) {
        protocol::write_player_snapshot_datagram(out, s);
    }
    static void encode(protocol::Bytes& out, const protocol::HeldObjectTransform& t) {
        protocol::write_held_object_moved_datagram(out, t);
    }
    static void encode(protocol::Bytes& out, const protocol::ObjectTransform& t) {
        protocol::write_object_transform_datagram(out, t);
    }
    static void encode(protocol::Bytes& out, const protocol::ActorTransform& t) {
        protocol::write_actor_transform_datagram(out, t);
    }

    const ServerMessage* last_ = nullptr;
    net::SharedBytes bytes_;
};

void send_event(net::FanOutBatch& batch, const net::Connection* connection, PlayerId target,
                const SharedMessage& shared, const protocol::CommittedEvent& event, const net::SharedBytes& bytes) {
    using protocol::debug::to_debug_string;
    if (!connection) {
        VYR_LOG_WARN(log_target, "dropping outbound event: target has no registered connection")
            .field("target", target.value)
            .field("event", to_debug_string(event));
        return;
    }
    // The transport opens the stream as the peer grants credit, writes the
    // message and finishes the stream; it never waits here.
    if (auto sent = batch.send_on_new_stream(*connection, bytes); !sent) {
        log_unsent_event(target, sent.error());
        return;
    }
    log_sent_event(shared, target, bytes->size());
}

void send_snapshot(net::FanOutBatch& batch, const net::Connection* connection, PlayerId target,
                   const protocol::PlayerSnapshot& snapshot, const net::SharedBytes& bytes) {
    if (!connection) {
        VYR_LOG_WARN(log_target, "dropping outbound snapshot: target has no registered connection")
            .field("target", target.value);
        return;
    }
    if (auto sent = batch.send_datagram(*connection, bytes, snapshot.player_id.value); !sent) {
        send_failure_log().unsent(UnsentMessage::Snapshot, "failed to send player snapshot datagram", target,
                                  sent.error());
        return;
    }
    if (log::enabled(log::Level::Trace, log_target)) {
        with_snapshot_fields(log::Line(log::Level::Trace, log_target, "sent player snapshot datagram")
                                 .field("target", target.value)
                                 .field("protocol_version", protocol::protocol_version),
                             snapshot)
            .field("bytes", bytes->size());
    }
}

void send_transform(net::FanOutBatch& batch, const net::Connection* connection, PlayerId target, PlayerId sender,
                    std::string_view drop_line, const net::SharedBytes& bytes) {
    if (!connection) return;
    if (auto sent = batch.send_datagram(*connection, bytes, sender.value); !sent) {
        send_failure_log().unsent(UnsentMessage::Transform, drop_line, target, sent.error());
    }
}

void send_one(net::FanOutBatch& batch, const net::Connection* connection, const OutboundMessage& message,
              EncodingCache& cache) {
    const auto& bytes = cache.bytes_of(message);
    const auto& payload = message.payload();
    const auto target = message.target;
    if (const auto* event = std::get_if<protocol::CommittedEvent>(&payload)) {
        send_event(batch, connection, target, message.message, *event, bytes);
    } else if (const auto* snapshot = std::get_if<protocol::PlayerSnapshot>(&payload)) {
        send_snapshot(batch, connection, target, *snapshot, bytes);
    } else if (const auto* held = std::get_if<protocol::HeldObjectTransform>(&payload)) {
        send_transform(batch, connection, target, held->holder, "dropping held object transform datagram", bytes);
    } else if (const auto* object = std::get_if<protocol::ObjectTransform>(&payload)) {
        send_transform(batch, connection, target, object->authority, "dropping object transform datagram", bytes);
    } else {
        const auto& actor = std::get<protocol::ActorTransform>(payload);
        send_transform(batch, connection, target, actor.authority, "dropping actor transform datagram", bytes);
    }
}

// Each message to its target's connection, looked up in the held registry.
// Sending never suspends and never touches the registry, so the handles are
// used in place: no copy of a handle, and the registry is the same for the
// whole list. Sends to connections of other transport threads gather in
// `batch`, one hand-over per thread when the dispatch ends.
void send_all(const ConnectionRegistry& registry, std::span<const OutboundMessage> messages, EncodingCache& cache,
              net::FanOutBatch& batch) {
    for (const auto& message : messages) send_one(batch, registry.find_connection(message.target), message, cache);
}

void log_runtime_errors(const TickResult& result, ClientLogLimit* client_lines) {
    for (const auto& error : result.errors) {
        if (client_lines && !client_lines->admit(ClientLine::CommandErrorReturned)) continue;
        VYR_LOG_WARN(log_target, "runtime command error returned to transport")
            .field("error", fmt::format("{:?}", error));
    }
}

}  // namespace

void refresh_query_roster(TransportState& state, const SessionRuntime& runtime) {
    const std::size_t now_connected = runtime.player_count();
    const std::size_t recorded = state.player_count->exchange(now_connected, std::memory_order_relaxed);
    if (recorded == now_connected) return;
    auto roster = runtime.player_roster();
    std::lock_guard lock(state.query_roster_mutex);
    state.query_roster = std::move(roster);
}

TickResult queue_and_tick_locked(TransportState& state, SessionRuntime& runtime, RuntimeCommand command,
                                 ClientLogLimit* client_lines) {
    // Synchronous from here to the end: the scope never spans a suspension.
    const log::CausedBy caused_by(client_lines);
    runtime.queue(std::move(command));
    TickResult result = runtime.tick();
    refresh_query_roster(state, runtime);
    log_runtime_errors(result, client_lines);
    return result;
}

RequestAnswer answer_request_locked(SessionRuntime& runtime, PlayerId requester, const protocol::ClientRequest& request,
                                    ClientLogLimit* client_lines) {
    // Synchronous: the scope never spans a suspension.
    const log::CausedBy caused_by(client_lines);
    return runtime.answer_request(requester, request);
}

asio::awaitable<TickResult> queue_and_tick(TransportState& state, RuntimeCommand command,
                                           ClientLogLimit* client_lines) {
    auto runtime = co_await state.runtime.lock();
    co_return queue_and_tick_locked(state, *runtime, std::move(command), client_lines);
}

asio::awaitable<void> dispatch_messages(TransportState& state, std::span<const OutboundMessage> messages,
                                        ClientLogLimit* client_lines) {
    if (messages.empty()) co_return;
    auto registry = state.registry.try_lock();
    if (!registry) {
        auto waited = co_await state.registry.lock();
        registry.emplace(std::move(waited));
    }
    // Synchronous from here to the end: the scope never spans a suspension.
    const log::CausedBy caused_by(client_lines);
    EncodingCache cache;
    net::FanOutBatch batch;
    send_all(**registry, messages, cache, batch);
    batch.flush();
    send_failure_log().sweep();
}

asio::awaitable<void> dispatch_to_connected(TransportState& state, std::span<TickResult> results,
                                            std::optional<Speaker> speaker_must_stay) {
    auto registry = co_await state.registry.lock();
    if (speaker_must_stay && !registry->owns(speaker_must_stay->player, speaker_must_stay->connection_id)) co_return;
    for (TickResult& result : results) {
        std::erase_if(result.outbound,
                      [&registry](const OutboundMessage& m) { return registry->find_connection(m.target) == nullptr; });
    }
    dispatch_outbound_locked(*registry, results);
}

void dispatch_outbound_locked(const ConnectionRegistry& registry, std::span<const TickResult> results) {
    EncodingCache cache;
    net::FanOutBatch batch;
    for (const auto& result : results) {
        send_all(registry, result.outbound, cache, batch);
    }
    batch.flush();
    send_failure_log().sweep();
}

}  // namespace vyr::server
