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
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "vyr/protocol/identifiers.hpp"
#include "vyr/server/net/endpoint.hpp"

namespace vyr::server {

using protocol::PlayerId;

struct TransportState;
template <class T>
class AsyncCell;

// A game connection's cell holding the player it proved, once it has.
using AuthenticatedPlayerCell = AsyncCell<std::optional<PlayerId>>;

class ConnectionRegistry {
public:
    // What a registration replaced, for the caller to close.
    struct Replaced {
        std::optional<net::Connection> connection;
        std::optional<std::uint64_t> owner;
    };

    // Records `connection` (id `connection_id`) as the player's live
    // connection and owner, replacing whatever the player had.
    Replaced register_owner(PlayerId player, net::Connection connection, std::uint64_t connection_id);

    // True when exactly this connection id owns the player.
    bool owns(PlayerId player, std::uint64_t connection_id) const;

    // Removes the player's two entries when exactly this connection id owns
    // the player; otherwise changes nothing. Returns whether it removed.
    bool remove_if_owner(PlayerId player, std::uint64_t connection_id);

    // The player's live connection, for dispatch.
    std::optional<net::Connection> connection_of(PlayerId player) const;

    std::size_t size() const { return owners_.size(); }

private:
    std::unordered_map<PlayerId, net::Connection> connections_;
    std::unordered_map<PlayerId, std::uint64_t> owners_;
};

// The player this connection still owns: none when it never proved an
// identity or a newer connection took its player over. The cell is copied
// and released before the registry is consulted.
asio::awaitable<std::optional<PlayerId>> active_connection_player(TransportState& state,
                                                                  AuthenticatedPlayerCell& authenticated_player,
                                                                  std::uint64_t connection_id);

// What the end of a connection did about its player.
enum class CleanupOutcome : std::uint8_t {
    Unregistered,   // the connection never proved an identity
    StaleOwnership, // a newer connection owns the player; it stays connected
    Disconnected,   // the player's entries were removed and its disconnect ran
};

// The end-of-connection clean-up, run after the connection ended and its
// datagram reader was aborted. When the connection still owns its player it
// removes the player's entries, then disconnects the player from the session.
asio::awaitable<CleanupOutcome> cleanup_connection(TransportState& state, std::uint64_t connection_id,
                                                   AuthenticatedPlayerCell& authenticated_player);

}  // namespace vyr::server
