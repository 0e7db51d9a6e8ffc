// The voice-and-animation family: actors' voice lines and animation events
// from the cell's simulator, and reference animations from any observer,
// relayed to the cell's other observers within per-second budgets.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Each is relayed to the other players observing the cell, within the
// reporter's per-second budget; the actor relays only from the simulator.
SessionResult report_actor_voice_line(Session& session, PlayerId reporter,
                                      const protocol::ReliableClientMessage::ReportActorVoiceLine& m);

SessionResult report_actor_animation_event(Session& session, PlayerId reporter,
                                           const protocol::ReliableClientMessage::ReportActorAnimationEvent& m);

SessionResult report_reference_animation(Session& session, PlayerId reporter,
                                         const protocol::ReliableClientMessage::ReportReferenceAnimation& m);

struct VoiceAndAnimationCommands {
    using serves = handlers<&report_actor_voice_line, &report_actor_animation_event, &report_reference_animation>;
};

}  // namespace vyr::server
