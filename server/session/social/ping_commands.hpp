// Party pings: one per player, shown to its party and swept when they expire.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// The player's party members and the player, connected ones only, ascending.
std::vector<PlayerId> party_targets(const Session& session, PlayerId player);

SessionResult create_ping(Session& session, PlayerId owner, const protocol::ReliableClientMessage::CreatePing& m);

SessionResult clear_ping(Session& session, PlayerId owner, const protocol::ReliableClientMessage::ClearPing&);

// Removes the player's ping, telling its party targets; silent.
Messages clear_ping_if_active(Session& session, PlayerId player);

// The sweep of every tick: pings whose age reached their lifetime.
Messages expire_pings(Session& session);

// Clears every ping the player may be showing, then re-sends its party's.
Messages ping_resync_for_player(Session& session, PlayerId player);

}  // namespace vyr::server
