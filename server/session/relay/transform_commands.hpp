// The transform family: actors and loose objects moved by the games that
// simulate them, relayed to the players who see them, and knocks passed to
// the cell's simulator.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// From the actor's cell's simulator, to the cell's other members and loaders.
// The transforms name their sender, whom the front end proved the actor.
SessionResult update_actor_transform(Session& session, PlayerId actor, const protocol::ActorTransform& transform);

// From the object's owner, or from its cell's simulator while nobody owns
// it, to the object's peers; nothing while the object is held.
SessionResult update_object_transform(Session& session, PlayerId actor, const protocol::ObjectTransform& transform);

// A knock by a player whose game reaches the cell but does not simulate
// it (core/audiences.hpp), passed to the cell's simulator.
SessionResult report_object_disturbed(Session& session, PlayerId reporter,
                                      const protocol::ReliableClientMessage::ReportObjectDisturbed& m);

struct TransformCommands {
    using serves = handlers<&update_actor_transform, &update_object_transform, &report_object_disturbed>;
};

}  // namespace vyr::server
