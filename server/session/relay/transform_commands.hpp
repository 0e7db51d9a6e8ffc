// The transform family: actors and loose objects moved by the games that
// simulate them, relayed to the players who see them, and knocks passed to
// the cell's simulator.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct TransformCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<protocol::ActorTransform, protocol::ObjectTransform, M::ReportObjectDisturbed>;

    // The transforms act for the player they name, whom the front end proved.
    static SessionResult on(Session& session, PlayerId, const protocol::ActorTransform& transform) {
        return session.update_actor_transform(transform);
    }
    static SessionResult on(Session& session, PlayerId, const protocol::ObjectTransform& transform) {
        return session.update_object_transform(transform);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportObjectDisturbed& m) {
        return session.report_object_disturbed(actor, m.disturbance);
    }
};

}  // namespace vyr::server
