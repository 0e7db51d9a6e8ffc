// A proven identity becomes a player, and the end of the connection that
// owns a player takes it out again.
#include <algorithm>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/address_key.hpp"
#include "frontend/connection_task.hpp"
#include "frontend/game_road.hpp"
#include "frontend/saving.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";
constexpr std::uint64_t code_replaced = 0;
constexpr std::uint64_t code_server_full = 1;
// How long a refused client gets to take its "vyr/1 error\n" before the close
// would discard it.
constexpr auto refusal_flush_limit = std::chrono::seconds(1);

std::string_view identity_kind_text(const IdentityKey& identity) {
    return identity.kind() == IdentityKey::Kind::Local ? "local identity" : "kernel identity";
}

}  // namespace

asio::awaitable<void> refuse_and_close(net::Stream& stream, const net::Connection& connection, std::uint64_t code,
                                       std::string_view reason) {
    using namespace asio::experimental::awaitable_operators;
    if (send_reliable_ack(stream, false)) {
        asio::steady_timer limit(co_await asio::this_coro::executor, refusal_flush_limit);
        // The race is built in a statement of its own: a statement that
        // awaits holds no || (docs/architecture.md, "Coroutines").
        auto acknowledged_or_limit = stream.acknowledged() || limit.async_wait(asio::use_awaitable);
        (void)co_await std::move(acknowledged_or_limit);
    }
    connection.close(code, reason);
}

asio::awaitable<std::expected<void, ErrorChain>> register_proven_identity(ProofContext context, net::Stream& stream,
                                                                          const IdentityKey& identity,
                                                                          PlayerIdentity profile,
                                                                          std::uint64_t refusal_code) {
    const auto cid = context.connection_id;
    // The block the player's shares of the world's tables are counted under:
    // where it proved its identity from.
    profile.address_block = address_block(context.connection.remote().address().to_string());
    Messages join_messages;
    PlayerId player{};
    ConnectionRegistry::Replaced replaced;  // who had the player before
    {
        // Session, cell and registry change under one runtime hold, the lock
        // the clean-up of a replaced connection takes before it removes the
        // player: the two can never interleave. The cell and the registry
        // are never held across a wait, so taking them here cannot deadlock.
        auto runtime = co_await context.state.runtime.lock();
        auto connected = runtime->connect_player_with_identity(identity, profile);
        if (!connected) {
            runtime.release();
            if (const auto* full = std::get_if<session_errors::ServerFull>(&connected.error())) {
                VYR_LOG_INFO(log_target, "closing connection: server is full")
                    .field("connection_id", cid)
                    .field("max_players", full->max_players);
                const auto reason = fmt::format("server is full ({} players)", full->max_players);
                co_await refuse_and_close(stream, context.connection, code_server_full, reason);
            } else {
                VYR_LOG_WARN(log_target, "connect refused after a valid identity proof")
                    .field("connection_id", cid)
                    .field("error", fmt::format("{:?}", connected.error()))
                    .field("identity_kind", identity_kind_text(identity));
                co_await refuse_and_close(stream, context.connection, refusal_code,
                                          "the server would not register this identity");
            }
            co_return std::expected<void, ErrorChain>{};
        }
        player = connected->player_id;
        join_messages = std::move(connected->messages);
        // A join is no tick: without this a player who sends nothing else
        // would go uncounted in query answers until someone's next tick.
        refresh_query_roster(context.state, *runtime);
        {
            auto cell = co_await context.authenticated_player.lock();
            *cell = player;
        }
        auto registry = co_await context.state.registry.lock();
        replaced = registry->register_owner(player, context.connection, cid);
    }

    if (replaced.connection && replaced.owner != cid) {
        replaced.connection->close(code_replaced, "connection replaced");
        VYR_LOG_INFO(log_target, "closed replaced QUIC connection for player")
            .field("connection_id", cid)
            .field("previous_connection_id", replaced.owner.value_or(0))
            .field("player_id", player.value);
    }
    VYR_LOG_INFO(log_target, "registered QUIC connection for player")
        .field("connection_id", cid)
        .field("protocol_version", protocol::protocol_version)
        .field("player_id", player.value)
        .field("identity_kind", identity_kind_text(identity));

    // The new identity's player id is on disk before the player hears of
    // the join; while writes fail, the join waits for one that succeeds. A
    // connection that ended meanwhile has been cleaned up, and its leave
    // told: nobody hears of its join, even when the write succeeded before
    // the wait gave up.
    const bool saved = co_await save_server_save_game(context.state, context.connection_ended);
    if (!saved) {
        co_return std::expected<void, ErrorChain>{};
    }
    // Both built as named locals: this compiler destroys an aggregate
    // temporary built in a statement that awaits twice (docs/architecture.md,
    // "Coroutines").
    TickResult joined{std::move(join_messages), {}, SaveAfter::Nothing};
    const Speaker speaker{player, cid};
    co_await dispatch_to_connected(context.state, std::span(&joined, 1), speaker);
    co_return send_reliable_ack(stream, true);
}

asio::awaitable<void> disconnect_owned_player(TransportState& state, std::uint64_t connection_id,
                                              AsyncCell<SessionRuntime>::Locked runtime, PlayerId player) {
    TickResult result =
        queue_and_tick_locked(state, *runtime, RuntimeCommand{RuntimeCommand::DisconnectPlayer{player}});
    runtime.release();
    // The leaving player's connection is gone; its own messages go nowhere.
    const auto before = result.outbound.size();
    std::erase_if(result.outbound, [player](const OutboundMessage& m) { return m.target == player; });
    if (const auto suppressed = before - result.outbound.size(); suppressed > 0) {
        VYR_LOG_DEBUG("vyr_server::transport", "suppressed disconnect outbound messages for closed connection")
            .field("connection_id", connection_id)
            .field("player_id", player.value)
            .field("suppressed_outbound", suppressed);
    }
    co_await dispatch_messages(state, result.outbound);
}

}  // namespace vyr::server
