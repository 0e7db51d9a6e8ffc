// The held-object family: one holder per loose object; the grab, the carried
// movement and the release reach the object's peers.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct HeldObjectCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportHeldObjectGrabbed, M::ReportHeldObjectReleased, protocol::HeldObjectTransform>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportHeldObjectGrabbed& m) {
        return session.report_held_object_grabbed(actor, m.grab);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportHeldObjectReleased& m) {
        return session.report_held_object_released(actor, m.release);
    }
    // The datagram acts for the holder it names, whom the front end proved.
    static SessionResult on(Session& session, PlayerId, const protocol::HeldObjectTransform& transform) {
        return session.update_held_object_transform(transform);
    }
};

}  // namespace vyr::server
