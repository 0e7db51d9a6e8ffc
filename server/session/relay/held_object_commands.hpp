// The held-object family: one holder per loose object; the grab, the carried
// movement and the release reach the object's peers.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// One holder per object; the grab, the carried movement and the release
// go to the object's peers, and the releaser owns the object until it rests.
SessionResult report_held_object_grabbed(Session& session, PlayerId player, const protocol::HeldObjectGrab& grab);

SessionResult report_held_object_released(Session& session, PlayerId player,
                                          const protocol::HeldObjectRelease& release);

SessionResult update_held_object_transform(Session& session, const protocol::HeldObjectTransform& transform);

// Connection.
Messages release_all_held_objects(Session& session, PlayerId player);

struct HeldObjectCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportHeldObjectGrabbed, M::ReportHeldObjectReleased, protocol::HeldObjectTransform>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportHeldObjectGrabbed& m) {
        return report_held_object_grabbed(session, actor, m.grab);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportHeldObjectReleased& m) {
        return report_held_object_released(session, actor, m.release);
    }
    // The datagram acts for the holder it names, whom the front end proved.
    static SessionResult on(Session& session, PlayerId, const protocol::HeldObjectTransform& transform) {
        return update_held_object_transform(session, transform);
    }
};

}  // namespace vyr::server
