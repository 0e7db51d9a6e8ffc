// The datagram reader of a game connection: each datagram is decoded by its
// kind, accepted only for the player this connection still owns, ticked and
// dispatched before the next one is read, so one connection's datagrams
// reach the session in arrival order.
#include <asio/this_coro.hpp>

#include "snapshot_fields.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"
#include "frontend/client_log_limit.hpp"
#include "frontend/connection_task.hpp"
#include "frontend/game_road.hpp"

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

// Decodes, checks the player and ticks one datagram of a known kind.
template <class Payload>
asio::awaitable<void> take(const Reader& reader, AuthenticatedPlayerCell& authenticated_player,
                           protocol::DecodeResult<Payload> decoded, Kind kind, std::size_t bytes) {
    if (!decoded) {
        reader.malformed(malformed_line(kind), bytes, decoded.error(), kind == Kind::PlayerSnapshot);
        co_return;
    }
    const auto owner = co_await active_connection_player(reader.state, authenticated_player, reader.connection_id);
    if (!reader.authorized(player_field(*decoded), owner, kind, bytes)) co_return;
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
    auto result = co_await queue_and_tick(reader.state, std::move(command));
    co_await dispatch_outbound(reader.state, std::move(result));
}

}  // namespace

asio::awaitable<void> run_datagram_reader(net::Connection connection, std::shared_ptr<TransportState> state,
                                          std::shared_ptr<AuthenticatedPlayerCell> authenticated_player,
                                          std::uint64_t connection_id, std::string remote) {
    const Reader reader{*state, connection_id, remote};
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        // Aborted at the end of the connection: the connection task has
        // logged the end already, so the reader ends without a word.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        if (!datagram) {
            VYR_LOG_INFO(log_target, "datagram reader stopped")
                .field("connection_id", connection_id)
                .field("remote", remote)
                .field("error", datagram.error());
            co_return;
        }
        const protocol::ByteSpan bytes(*datagram);
        const auto kind = protocol::peek_datagram_kind(bytes);
        // Anything but a well-formed held-object, object or actor kind goes
        // to the snapshot decoder, which reports what is wrong with it.
        switch (kind ? static_cast<Kind>(*kind) : Kind::PlayerSnapshot) {
            case Kind::HeldObjectMoved: {
                auto decoded = protocol::decode_held_object_moved_datagram(bytes);
                co_await take(reader, *authenticated_player, std::move(decoded), Kind::HeldObjectMoved, bytes.size());
                break;
            }
            case Kind::ObjectTransform: {
                auto decoded = protocol::decode_object_transform_datagram(bytes);
                co_await take(reader, *authenticated_player, std::move(decoded), Kind::ObjectTransform, bytes.size());
                break;
            }
            case Kind::ActorTransform: {
                auto decoded = protocol::decode_actor_transform_datagram(bytes);
                co_await take(reader, *authenticated_player, std::move(decoded), Kind::ActorTransform, bytes.size());
                break;
            }
            default: {
                auto decoded = protocol::decode_player_snapshot_datagram(bytes);
                co_await take(reader, *authenticated_player, std::move(decoded), Kind::PlayerSnapshot, bytes.size());
                break;
            }
        }
    }
}

}  // namespace vyr::server
