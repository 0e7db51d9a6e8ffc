// The party family: invites, answers, leaving, and the party pings.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"
#include "session/social/ping_commands.hpp"

namespace vyr::server {

SessionResult invite_to_party(Session& session, PlayerId inviter,
                              const protocol::ReliableClientMessage::InviteToParty& m);

SessionResult respond_to_party_invite(Session& session, PlayerId invitee,
                                      const protocol::ReliableClientMessage::RespondToPartyInvite& m);

SessionResult leave_party(Session& session, PlayerId player, const protocol::ReliableClientMessage::LeaveParty&);

// Tells each affected player its party as it now is, re-sends its map
// position under the new party and rebuilds its view of party pings.
Messages party_roster_events(Session& session, PlayerSet affected);

struct PartyCommands {
    using serves = handlers<&invite_to_party, &respond_to_party_invite, &leave_party, &create_ping, &clear_ping>;
};

}  // namespace vyr::server
