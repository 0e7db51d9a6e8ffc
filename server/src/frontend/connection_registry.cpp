/*
 * Keeps, for each player, the current network connection and the id of the connection that owns
 * the player, in two maps that are written together and erased together. A later registration for
 * the same player takes over both entries, so the older connection's id stops matching. The
 * coroutines read the authenticated player first and then test that id under the registry lock, so
 * a superseded connection gets no player back and cannot remove its successor's entries.
 */
#include "vyr/server/connection_registry.hpp"

#include "vyr/server/connection_task.hpp"
#include "vyr/server/log.hpp"
#include "vyr/server/transport_state.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
}

ConnectionRegistry::Replaced ConnectionRegistry::register_owner(PlayerId player, net::Connection connection,
                                                               std::uint64_t connection_id) {
    Replaced replaced;
    if (auto it = connections_.find(player); it != connections_.end()) {
        replaced.connection = std::exchange(it->second, std::move(connection));
    } else {
        connections_.emplace(player, std::move(connection));
    }
    // try_emplace leaves a stored id untouched, so the old one can still be swapped out and
    // reported. With id 3 stored and 5 registering, the result carries 3 and the map holds 5.
    if (auto [it, inserted] = owners_.try_emplace(player, connection_id); !inserted) {
        replaced.owner = std::exchange(it->second, connection_id);
    }
    return replaced;
}

bool ConnectionRegistry::owns(PlayerId player, std::uint64_t connection_id) const {
    const auto it = owners_.find(player);
    return it != owners_.end() && it->second == connection_id;
}

bool ConnectionRegistry::remove_if_owner(PlayerId player, std::uint64_t connection_id) {
    // The id test must come before the erasures: a late cleanup for id 3 then leaves the entries
    // of id 5 in place.
    if (!owns(player, connection_id)) return false;
    owners_.erase(player);
    connections_.erase(player);
    return true;
}

std::optional<net::Connection> ConnectionRegistry::connection_of(PlayerId player) const {
    const auto it = connections_.find(player);
    if (it == connections_.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<std::optional<PlayerId>> active_connection_player(TransportState& state,
                                                                  AuthenticatedPlayerCell& authenticated_player,
                                                                  std::uint64_t connection_id) {
    const auto player = co_await authenticated_player.copy();
    if (!player) co_return std::nullopt;
    auto registry = co_await state.registry.lock();
    if (!registry->owns(*player, connection_id)) co_return std::nullopt;
    co_return player;
}

asio::awaitable<CleanupOutcome> cleanup_connection(TransportState& state, std::uint64_t connection_id,
                                                   AuthenticatedPlayerCell& authenticated_player) {
    const auto player = co_await authenticated_player.copy();
    if (!player) {
        VYR_LOG_DEBUG(log_target, "cleanup skipped for unregistered connection").field("connection_id", connection_id);
        co_return CleanupOutcome::Unregistered;
    }
    // Declared outside the block so that the result outlives the registry guard, which is gone
    // before the logging and the awaited disconnect below.
    bool removed = false;
    {
        auto registry = co_await state.registry.lock();
        removed = registry->remove_if_owner(*player, connection_id);
    }
    if (!removed) {
        VYR_LOG_INFO(log_target, "cleanup skipped for stale connection ownership")
            .field("connection_id", connection_id)
            .field("player_id", player->value);
        co_return CleanupOutcome::StaleOwnership;
    }
    // Reached only after this call removed the entries. Repeating the cleanup with the same id
    // finds no owner and ends as StaleOwnership.
    co_await disconnect_owned_player(state, connection_id, *player);
    VYR_LOG_INFO(log_target, "cleaned up disconnected player")
        .field("connection_id", connection_id)
        .field("player_id", player->value);
    co_return CleanupOutcome::Disconnected;
}

}  // namespace vyr::server
