// The held-object family: one holder per loose object; the grab, the carried
// movement and the release reach the object's peers.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// One holder per object; the grab, the carried movement and the release
// go to the object's peers, and the releaser owns the object until it rests.
SessionResult report_held_object_grabbed(Session& session, PlayerId player,
                                         const protocol::ReliableClientMessage::ReportHeldObjectGrabbed& m);

SessionResult report_held_object_released(Session& session, PlayerId player,
                                          const protocol::ReliableClientMessage::ReportHeldObjectReleased& m);

// The transform names its holder, whom the front end proved the actor.
SessionResult update_held_object_transform(Session& session, PlayerId actor,
                                           const protocol::HeldObjectTransform& transform);

// Connection.
Messages release_all_held_objects(Session& session, PlayerId player);

struct HeldObjectCommands {
    using serves = handlers<&report_held_object_grabbed, &report_held_object_released, &update_held_object_transform>;
};

}  // namespace vyr::server
