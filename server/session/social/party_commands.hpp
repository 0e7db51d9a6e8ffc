// The party family: invites, answers, leaving, and the party pings.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"
#include "session/social/ping_commands.hpp"

namespace vyr::server {

SessionResult invite_to_party(Session& session, PlayerId inviter, PlayerId invitee);

SessionResult respond_to_party_invite(Session& session, PlayerId invitee, PlayerId inviter, bool accept);

SessionResult leave_party(Session& session, PlayerId player);

// Tells each affected player its party as it now is, re-sends its map
// position under the new party and rebuilds its view of party pings.
Messages party_roster_events(Session& session, PlayerSet affected);

struct PartyCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::InviteToParty, M::RespondToPartyInvite, M::LeaveParty, M::CreatePing, M::ClearPing>;

    static SessionResult on(Session& session, PlayerId actor, const M::InviteToParty& m) {
        return invite_to_party(session, actor, m.invitee);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::RespondToPartyInvite& m) {
        return respond_to_party_invite(session, actor, m.inviter, m.accept);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::LeaveParty&) {
        return leave_party(session, actor);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::CreatePing& m) {
        return create_ping(session, actor, m.cell_id, m.position, m.anchor);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ClearPing&) {
        return clear_ping(session, actor);
    }
};

}  // namespace vyr::server
