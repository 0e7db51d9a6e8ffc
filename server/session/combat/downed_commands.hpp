// Downed players: revives, the disconnect clean-up and the bleed-out sweep.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// A revive by a player who sees the downed victim and is up himself; the
// victim's game is told, the reviver is not told of a refusal.
SessionResult revive_player(Session& session, PlayerId reviver,
                            const protocol::ReliableClientMessage::ReportRevivePlayer& m);

// The bleed-out sweep only logs: the games run bleed-out.
void expire_bleedouts(Session& session);

// Drops the player's downed record with its connection.
void forget_downed(Session& session, PlayerId player);

}  // namespace vyr::server
