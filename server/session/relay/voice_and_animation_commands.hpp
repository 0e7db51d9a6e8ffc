// The voice-and-animation family: actors' voice lines and animation events
// from the cell's simulator, and reference animations from any observer,
// relayed to the cell's other observers within per-second budgets.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Each is relayed to the other players observing the cell, within the
// reporter's per-second budget; the actor relays only from the simulator.
SessionResult report_actor_voice_line(Session& session, PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                      const SyncCellId& cell, const protocol::SyncFormId& topic_info);

SessionResult report_actor_animation_event(Session& session, PlayerId reporter,
                                           const protocol::ReferenceIdentity& actor, const SyncCellId& cell,
                                           const std::string& event);

SessionResult report_reference_animation(Session& session, PlayerId reporter,
                                         const protocol::ReferenceIdentity& reference, const SyncCellId& cell,
                                         const std::string& event);

struct VoiceAndAnimationCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportActorVoiceLine, M::ReportActorAnimationEvent, M::ReportReferenceAnimation>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorVoiceLine& m) {
        return report_actor_voice_line(session, actor, m.actor, m.actor_cell, m.topic_info);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorAnimationEvent& m) {
        return report_actor_animation_event(session, actor, m.actor, m.actor_cell, m.event);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportReferenceAnimation& m) {
        return report_reference_animation(session, actor, m.reference, m.cell, m.event);
    }
};

}  // namespace vyr::server
