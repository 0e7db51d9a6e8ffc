// The furniture family: one player per seat, told to the players near the
// one who sits down or stands up.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct FurnitureCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ClaimFurniture, M::ReleaseFurniture>;

    static SessionResult on(Session& session, PlayerId actor, const M::ClaimFurniture& m) {
        return session.claim_furniture(actor, m.claim);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReleaseFurniture& m) {
        return session.release_furniture(actor, m.reference);
    }
};

}  // namespace vyr::server
