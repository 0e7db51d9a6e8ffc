// The voice-and-animation family: actors' voice lines and animation events
// from the cell's simulator, and reference animations from any observer,
// relayed to the cell's other observers within per-second budgets.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct VoiceAndAnimationCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportActorVoiceLine, M::ReportActorAnimationEvent, M::ReportReferenceAnimation>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorVoiceLine& m) {
        return session.report_actor_voice_line(actor, m.actor, m.actor_cell, m.topic_info);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorAnimationEvent& m) {
        return session.report_actor_animation_event(actor, m.actor, m.actor_cell, m.event);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportReferenceAnimation& m) {
        return session.report_reference_animation(actor, m.reference, m.cell, m.event);
    }
};

}  // namespace vyr::server
