// Scripted interactions: a player's intent routed once to the cell's simulator.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// Routes the intent to the cell's simulator once per operation id: an id
// must exceed the reporter's last routed or locally accepted one.
SessionResult report_scripted_interaction_intent(
    Session& session, PlayerId reporter, const protocol::ReliableClientMessage::ReportScriptedInteractionIntent& m);

// 0 for a player with none, and after a disconnect.
std::uint64_t last_scripted_operation(const Session& session, PlayerId player);

}  // namespace vyr::server
