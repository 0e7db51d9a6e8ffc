// Which connection speaks for each player. A player is reachable through at
// most one live connection, and the connection id that owns the player
// decides whether a connection's messages still count and whether its end
// may take the player out of the session. A newer connection that proves the
// same identity takes the player over; the older one keeps its
// `authenticated_player` cell, but from then on `owns` is false for it.
//
// Both maps are keyed by player and always hold the same set of players: a
// player's two entries are written together and removed together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "log/log.hpp"
#include "net/endpoint.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {

using protocol::PlayerId;

// A value behind an asynchronous mutex. `lock()` yields a handle that gives
// access to the value and releases the mutex when it goes.
template <class T>
class AsyncCell {
public:
    class Locked {
    public:
        Locked(net::AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void release() { guard_.release(); }

    private:
        net::AsyncMutex::Guard guard_;
        T* value_;
    };

    template <class... Args>
    explicit AsyncCell(asio::any_io_executor executor, Args&&... args)
        : mutex_(std::move(executor)), value_(std::forward<Args>(args)...) {}
    AsyncCell(const AsyncCell&) = delete;
    AsyncCell& operator=(const AsyncCell&) = delete;

    asio::awaitable<Locked> lock() {
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(guard), value_);
    }

    // Locks without waiting; none when the cell is held or being handed on.
    std::optional<Locked> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard.owns_lock()) return std::nullopt;
        return Locked(std::move(guard), value_);
    }

    // Locks, copies the value out and releases.
    asio::awaitable<T> copy() {
        auto guard = co_await mutex_.lock();
        co_return value_;
    }

private:
    net::AsyncMutex mutex_;
    T value_;
};

// A game connection's cell holding the player it proved, once it has.
using AuthenticatedPlayerCell = AsyncCell<std::optional<PlayerId>>;

// The registry over any shared connection handle; the server uses
// `ConnectionRegistry`.
template <class Handle>
class BasicConnectionRegistry {
public:
    // What a registration replaced, for the caller to close.
    struct Replaced {
        std::optional<Handle> connection;
        std::optional<std::uint64_t> owner;
    };

    // Records `connection` (id `connection_id`) as the player's live
    // connection and owner, replacing whatever the player had.
    Replaced register_owner(PlayerId player, Handle connection, std::uint64_t connection_id) {
        Replaced replaced;
        if (auto it = connections_.find(player); it != connections_.end()) {
            replaced.connection = std::exchange(it->second, std::move(connection));
        } else {
            connections_.emplace(player, std::move(connection));
        }
        if (auto [it, inserted] = owners_.try_emplace(player, connection_id); !inserted) {
            replaced.owner = std::exchange(it->second, connection_id);
        }
        return replaced;
    }

    // True when exactly this connection id owns the player.
    bool owns(PlayerId player, std::uint64_t connection_id) const {
        const auto it = owners_.find(player);
        return it != owners_.end() && it->second == connection_id;
    }

    // Removes the player's two entries when exactly this connection id owns
    // the player; otherwise changes nothing. Returns whether it removed.
    bool remove_if_owner(PlayerId player, std::uint64_t connection_id) {
        if (!owns(player, connection_id)) return false;
        owners_.erase(player);
        connections_.erase(player);
        return true;
    }

    // The player's live connection, for dispatch.
    std::optional<Handle> connection_of(PlayerId player) const {
        const auto it = connections_.find(player);
        if (it == connections_.end()) return std::nullopt;
        return it->second;
    }

    // The same without a copy of the handle; valid while the registry is
    // held and unchanged.
    const Handle* find_connection(PlayerId player) const {
        const auto it = connections_.find(player);
        return it == connections_.end() ? nullptr : &it->second;
    }

    std::optional<std::uint64_t> owner_of(PlayerId player) const {
        const auto it = owners_.find(player);
        if (it == owners_.end()) return std::nullopt;
        return it->second;
    }

    std::size_t size() const { return owners_.size(); }

private:
    std::unordered_map<PlayerId, Handle> connections_;
    std::unordered_map<PlayerId, std::uint64_t> owners_;
};

using ConnectionRegistry = BasicConnectionRegistry<net::Connection>;

struct TransportState;

// The player this connection still owns: none when it never proved an
// identity or a newer connection took its player over. The cell is copied
// and released before the registry is consulted.
template <class Registry>
asio::awaitable<std::optional<PlayerId>> owned_player(AsyncCell<Registry>& registry,
                                                      AuthenticatedPlayerCell& authenticated_player,
                                                      std::uint64_t connection_id) {
    const auto player = co_await authenticated_player.copy();
    if (!player) co_return std::nullopt;
    auto locked = co_await registry.lock();
    if (!locked->owns(*player, connection_id)) co_return std::nullopt;
    co_return player;
}

// The same without waiting, for a caller that must not suspend: the outer
// optional is empty when the cell or the registry is held at the moment.
template <class Registry>
std::optional<std::optional<PlayerId>> try_owned_player(AsyncCell<Registry>& registry,
                                                        AuthenticatedPlayerCell& authenticated_player,
                                                        std::uint64_t connection_id) {
    std::optional<PlayerId> player;
    {
        auto cell = authenticated_player.try_lock();
        if (!cell) return std::nullopt;
        player = **cell;
    }
    if (!player) return std::optional<PlayerId>{};
    auto locked = registry.try_lock();
    if (!locked) return std::nullopt;
    if (!(*locked)->owns(*player, connection_id)) return std::optional<PlayerId>{};
    return std::optional<PlayerId>{player};
}

asio::awaitable<std::optional<PlayerId>> active_connection_player(TransportState& state,
                                                                  AuthenticatedPlayerCell& authenticated_player,
                                                                  std::uint64_t connection_id);

// What the end of a connection did about its player.
enum class CleanupOutcome : std::uint8_t {
    Unregistered,    // the connection never proved an identity
    StaleOwnership,  // a newer connection owns the player; it stays connected
    Disconnected,    // the player's entries were removed and its disconnect ran
};

// The end-of-connection clean-up: when the connection still owns its player,
// removes the player's two entries and hands the still-locked runtime to
// `disconnect(runtime, player)`, an awaitable that ticks the player out of
// the session, releases the runtime and tells the others.
//
// The runtime is locked before the registry and stays locked until the
// disconnect is ticked, the same order a registration takes them in. A
// registration of the same player by a newer connection therefore comes
// wholly before the removal (which then finds a stale owner and leaves the
// player alone) or wholly after the disconnect; it can never fall between
// them and have its player taken out under it.
template <class Registry, class Runtime, class Disconnect>
asio::awaitable<CleanupOutcome> cleanup_owned_player(AsyncCell<Runtime>& runtime, AsyncCell<Registry>& registry,
                                                     std::uint64_t connection_id,
                                                     AuthenticatedPlayerCell& authenticated_player,
                                                     Disconnect disconnect) {
    constexpr std::string_view target = "vyr_server::transport";
    const auto player = co_await authenticated_player.copy();
    if (!player) {
        VYR_LOG_DEBUG(target, "cleanup skipped for unregistered connection").field("connection_id", connection_id);
        co_return CleanupOutcome::Unregistered;
    }
    auto locked_runtime = co_await runtime.lock();
    bool removed = false;
    {
        auto locked = co_await registry.lock();
        removed = locked->remove_if_owner(*player, connection_id);
    }
    if (!removed) {
        VYR_LOG_INFO(target, "cleanup skipped for stale connection ownership")
            .field("connection_id", connection_id)
            .field("player_id", player->value);
        co_return CleanupOutcome::StaleOwnership;
    }
    co_await disconnect(std::move(locked_runtime), *player);
    VYR_LOG_INFO(target, "cleaned up disconnected player")
        .field("connection_id", connection_id)
        .field("player_id", player->value);
    co_return CleanupOutcome::Disconnected;
}

// The clean-up of a game connection that ended, after its datagram reader
// was aborted.
asio::awaitable<CleanupOutcome> cleanup_connection(TransportState& state, std::uint64_t connection_id,
                                                   AuthenticatedPlayerCell& authenticated_player);

}  // namespace vyr::server
