// A player's arrival and departure: admission, the join messages, and the
// teardown that walks every store that forgets a disconnected player.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

std::expected<ConnectedPlayer, SessionError> connect_player_with_identity(Session& session, const IdentityKey& key,
                                                                          const PlayerIdentity& identity);

SessionResult connect_player(Session& session, PlayerId player, const PlayerIdentity& identity);

SessionResult disconnect_player(Session& session, PlayerId player);

}  // namespace vyr::server
