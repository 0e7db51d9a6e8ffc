// The datagram reader of a game connection. Each time it wakes it takes
// every datagram the connection has queued and handles the batch straight
// through: under one runtime hold each datagram is decoded by its kind,
// accepted only for the player this connection owns and ticked, in arrival
// order; then, under one registry hold, what the ticks produced is sent out
// in the same order. One connection's datagrams therefore reach the session
// in arrival order, and each player receives what one datagram at a time
// would have sent.
#include <algorithm>

#include <asio/this_coro.hpp>

#include "frontend/client_log_limit.hpp"
#include "frontend/connection_task.hpp"
#include "frontend/game_road.hpp"
#include "frontend/saving.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"
#include "snapshot_fields.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server::transport";

using Kind = protocol::DatagramKind;

struct Reader {
    TransportState& state;
    std::uint64_t connection_id;
    const std::string& remote;
    // The drop lines a peer causes are rate-limited; the reader's end
    // writes the count of what was held back.
    mutable ClientLogLimit client_lines{connection_id, remote};

    std::string owner_text(const std::optional<PlayerId>& owner) const {
        return protocol::debug::to_debug_string(owner);
    }

    void malformed(std::string_view line, std::size_t bytes, const protocol::ProtocolDecodeError& error,
                   bool with_version) const {
        if (!client_lines.admit(ClientLine::MalformedDatagram)) return;
        auto entry = log::Line(log::Level::Warn, log_target, line);
        entry.field("connection_id", connection_id).field("remote", remote);
        if (with_version) entry.field("protocol_version", protocol::protocol_version);
        entry.field("bytes", bytes).field("error", fmt::format("{:?}", error));
    }

    // The payload's player against the connection's; logs a refusal.
    bool authorized(PlayerId claimed, const std::optional<PlayerId>& owner, Kind kind, std::size_t bytes) const {
        if (owner && *owner == claimed) return true;
        if (!client_lines.admit(ClientLine::UnauthorizedDatagram)) return false;
        switch (kind) {
        case Kind::HeldObjectMoved:
            VYR_LOG_WARN(log_target, "discarding held object datagram for unauthorized player")
                .field("connection_id", connection_id)
                .field("remote", remote)
                .field("packet_player_id", claimed.value)
                .field("connection_player_id", owner_text(owner));
            break;
        case Kind::ObjectTransform:
            VYR_LOG_WARN(log_target, "discarding object transform for unauthorized player")
                .field("connection_id", connection_id)
                .field("remote", remote);
            break;
        case Kind::ActorTransform:
            VYR_LOG_WARN(log_target, "discarding actor transform for unauthorized player")
                .field("connection_id", connection_id)
                .field("remote", remote);
            break;
        case Kind::PlayerSnapshot:
            VYR_LOG_WARN(log_target, "discarding datagram for unauthorized player")
                .field("connection_id", connection_id)
                .field("remote", remote)
                .field("protocol_version", protocol::protocol_version)
                .field("packet_player_id", claimed.value)
                .field("connection_player_id", owner_text(owner))
                .field("bytes", bytes);
            break;
        }
        return false;
    }
};

std::string_view malformed_line(Kind kind) {
    switch (kind) {
    case Kind::HeldObjectMoved: return "discarding malformed held object datagram";
    case Kind::ObjectTransform: return "discarding malformed object transform datagram";
    case Kind::ActorTransform: return "discarding malformed actor transform datagram";
    case Kind::PlayerSnapshot: break;
    }
    return "discarding malformed datagram";
}

PlayerId player_field(const protocol::PlayerSnapshot& s) { return s.player_id; }
PlayerId player_field(const protocol::HeldObjectTransform& t) { return t.holder; }
PlayerId player_field(const protocol::ObjectTransform& t) { return t.authority; }
PlayerId player_field(const protocol::ActorTransform& t) { return t.authority; }

// Decodes, checks the player and ticks one datagram of a known kind on the
// held runtime; what the tick returns is kept for dispatch.
template <class Payload>
void take(const Reader& reader, SessionRuntime& runtime, const std::optional<PlayerId>& owner,
          protocol::DecodeResult<Payload> decoded, Kind kind, std::size_t bytes, std::vector<TickResult>& results) {
    if (!decoded) {
        reader.malformed(malformed_line(kind), bytes, decoded.error(), kind == Kind::PlayerSnapshot);
        return;
    }
    if (!reader.authorized(player_field(*decoded), owner, kind, bytes)) return;
    if constexpr (std::is_same_v<Payload, protocol::PlayerSnapshot>) {
        if (log::enabled(log::Level::Trace, log_target)) {
            with_snapshot_fields(log::Line(log::Level::Trace, log_target, "decoded player snapshot datagram")
                                     .field("connection_id", reader.connection_id)
                                     .field("remote", reader.remote)
                                     .field("protocol_version", protocol::protocol_version),
                                 *decoded)
                .field("bytes", bytes);
        }
    }
    const PlayerId actor = player_field(*decoded);
    RuntimeCommand command{client_command(actor, std::move(*decoded))};
    results.push_back(queue_and_tick_locked(reader.state, runtime, std::move(command), &reader.client_lines));
}

void take_datagram(const Reader& reader, SessionRuntime& runtime, const std::optional<PlayerId>& owner,
                   protocol::ByteSpan bytes, std::vector<TickResult>& results) {
    const auto kind = protocol::peek_datagram_kind(bytes);
    // Anything but a well-formed held-object, object or actor kind goes to
    // the snapshot decoder, which reports what is wrong with it.
    switch (kind ? static_cast<Kind>(*kind) : Kind::PlayerSnapshot) {
    case Kind::HeldObjectMoved:
        take(reader, runtime, owner, protocol::decode_held_object_moved_datagram(bytes), Kind::HeldObjectMoved,
             bytes.size(), results);
        break;
    case Kind::ObjectTransform:
        take(reader, runtime, owner, protocol::decode_object_transform_datagram(bytes), Kind::ObjectTransform,
             bytes.size(), results);
        break;
    case Kind::ActorTransform:
        take(reader, runtime, owner, protocol::decode_actor_transform_datagram(bytes), Kind::ActorTransform,
             bytes.size(), results);
        break;
    default:
        take(reader, runtime, owner, protocol::decode_player_snapshot_datagram(bytes), Kind::PlayerSnapshot,
             bytes.size(), results);
        break;
    }
}

// The most datagrams one batch takes. What its ticks produce is held until
// the batch is dispatched, about one 24-byte message per peer for each
// datagram, so this bounds that list to 256 times the peers (1.5 MiB with
// 255 peers) however far the transport's 1.25 MB receive buffer has filled;
// the rest are taken right after, without a wait.
constexpr std::size_t max_batch_datagrams = 256;

}  // namespace

// g++ 12 at -O1 warns that this coroutine's frame is freed by a mismatched
// function (docs/architecture.md, "Coroutines"): a false positive, so it is
// silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_datagram_reader(net::Connection connection, std::shared_ptr<TransportState> state,
                                          std::shared_ptr<AuthenticatedPlayerCell> authenticated_player,
                                          std::uint64_t connection_id, std::string remote) {
    const Reader reader{*state, connection_id, remote};
    reader.client_lines.share_source_budget(state->unjoined_lines, source_key(connection.remote()));
    reader.client_lines.share_network_budget(
        state->network_lines->share_for(connection.remote().address().to_string()));
    // Kept across wakes so their storage is reused.
    std::vector<std::vector<std::uint8_t>> batch;
    std::vector<TickResult> results;
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        // Aborted at the end of the connection: the connection task has
        // logged the end already, so the reader ends without a word.
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
        if (!datagram) {
            VYR_LOG_INFO(log_target, "datagram reader stopped")
                .field("connection_id", connection_id)
                .field("remote", remote)
                .field("error", datagram.error());
            co_return;
        }
        batch.push_back(std::move(*datagram));
        while (batch.size() < max_batch_datagrams) {
            auto more = connection.try_read_datagram();
            if (!more) break;
            batch.push_back(std::move(*more));
        }

        // Each lock is taken at once when free, as it nearly always is; only
        // a held one costs a wait.
        auto runtime = state->runtime.try_lock();
        if (!runtime) {
            auto waited = co_await state->runtime.lock();
            runtime.emplace(std::move(waited));
        }
        // Read under the runtime hold, which every change of a connection's
        // player also takes (a join, a takeover, a clean-up): the owner is
        // the same for the whole batch. The cell and the registry are never
        // held across a wait, so waiting for them here cannot deadlock.
        auto owner_now = try_owned_player(state->registry, *authenticated_player, connection_id);
        if (!owner_now) {
            auto waited = co_await active_connection_player(*state, *authenticated_player, connection_id);
            owner_now.emplace(waited);
        }
        // A connection that speaks for a player has its own line budget, no
        // longer its source's.
        if (*owner_now) reader.client_lines.mark_joined();
        for (const auto& bytes : batch)
            take_datagram(reader, **runtime, *owner_now, protocol::ByteSpan(bytes), results);
        runtime->release();
        batch.clear();
        // A datagram that changed what the save keeps (an object or held-object
        // move that carried a loose object into another cell) is relayed at
        // once, as every datagram is, and saved right behind it: a kill in
        // between puts the object back where the last save has it.
        SaveAfter save = SaveAfter::Nothing;
        for (const TickResult& result : results) save = std::max(save, result.save);
        save_in_background(state, save);

        if (!results.empty()) {
            auto registry = state->registry.try_lock();
            if (!registry) {
                auto waited = co_await state->registry.lock();
                registry.emplace(std::move(waited));
            }
            dispatch_outbound_locked(**registry, results);
            registry->release();
            results.clear();
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace vyr::server
