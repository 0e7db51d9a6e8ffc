// The party family: invites, answers, leaving, and the party pings.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct PartyCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::InviteToParty, M::RespondToPartyInvite, M::LeaveParty, M::CreatePing, M::ClearPing>;

    static SessionResult on(Session& session, PlayerId actor, const M::InviteToParty& m) {
        return session.invite_to_party(actor, m.invitee);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::RespondToPartyInvite& m) {
        return session.respond_to_party_invite(actor, m.inviter, m.accept);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::LeaveParty&) {
        return session.leave_party(actor);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::CreatePing& m) {
        return session.create_ping(actor, m.cell_id, m.position, m.anchor);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ClearPing&) { return session.clear_ping(actor); }
};

}  // namespace vyr::server
