// The activation family: a player's activations of references, replayed by
// the other games in the cell, and scripted interactions, run by the cell's
// simulator.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"
#include "session/world/scripted_interaction_commands.hpp"

namespace vyr::server {

// Installed once at start-up, replacing the policy whole; until then
// nothing is relayed.
void set_activation_policy(Session& session, ActivationPolicy policy);

// Relays the activation to the other players in or simulating the
// reported cell when the policy admits the reference's base.
SessionResult report_activation(Session& session, PlayerId activator,
                                const protocol::ReliableClientMessage::ReportActivation& m);

struct ActivationCommands {
    using serves = handlers<&report_activation, &report_scripted_interaction_intent>;
};

}  // namespace vyr::server
