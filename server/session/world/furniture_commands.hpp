// The furniture family: one player per seat, told to the players near the
// one who sits down or stands up.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Whether the reporter's own furniture use explains a disable of the
// reference, so the disable is seat state rather than a world change.
bool disable_is_explained_by_occupancy(const Session& session, PlayerId player,
                                       const protocol::ReferenceIdentity& reference);

// One player per seat and one seat per player; the player's interest peers
// are told who sits down and stands up.
SessionResult claim_furniture(Session& session, PlayerId player,
                              const protocol::ReliableClientMessage::ClaimFurniture& m);

SessionResult release_furniture(Session& session, PlayerId player,
                                const protocol::ReliableClientMessage::ReleaseFurniture& m);

// Frees the player's seat, if any; `reason` goes to the log line only.
Messages vacate_held_seat(Session& session, PlayerId player, std::string_view reason);

// The player's interest set, ascending.
std::vector<PlayerId> peers_interested_in(const Session& session, PlayerId player);

struct FurnitureCommands {
    using serves = handlers<&claim_furniture, &release_furniture>;
};

}  // namespace vyr::server
