// The activation family: a player's activations of references, replayed by
// the other games in the cell, and scripted interactions, run by the cell's
// simulator.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct ActivationCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportActivation, M::ReportScriptedInteractionIntent>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportActivation& m) {
        return session.report_activation(actor, m.reference, m.cell);
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportScriptedInteractionIntent& m) {
        return session.report_scripted_interaction_intent(actor, m.intent);
    }
};

}  // namespace vyr::server
