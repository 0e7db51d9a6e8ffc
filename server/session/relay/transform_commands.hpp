// The transform family: actors and loose objects moved by the games that
// simulate them, relayed to the players who see them, and knocks passed to
// the cell's simulator.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// From the actor's cell's simulator, to the cell's other members and loaders.
SessionResult update_actor_transform(Session& session, const protocol::ActorTransform& transform);

// From the object's owner, or from its cell's simulator while nobody owns
// it, to the object's peers; nothing while the object is held.
SessionResult update_object_transform(Session& session, const protocol::ObjectTransform& transform);

// A knock by a player whose game does not simulate the cell, passed to
// the cell's simulator.
SessionResult report_object_disturbed(Session& session, PlayerId reporter,
                                      const protocol::ObjectDisturbance& disturbance);

struct TransformCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<protocol::ActorTransform, protocol::ObjectTransform, M::ReportObjectDisturbed>;

    // The transforms act for the player they name, whom the front end proved.
    static SessionResult on(Session& session, PlayerId, const protocol::ActorTransform& transform) {
        return update_actor_transform(session, transform);
    }
    static SessionResult on(Session& session, PlayerId, const protocol::ObjectTransform& transform) {
        return update_object_transform(session, transform);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportObjectDisturbed& m) {
        return report_object_disturbed(session, actor, m.disturbance);
    }
};

}  // namespace vyr::server
