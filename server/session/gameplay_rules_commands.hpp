// The gameplay rules in force: installed at start-up and sent to every player.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// Installs the rules and tells every connected player; switching pings off
// clears the active ones, and the map positions are sent again under the new
// presentation rules. Nothing when the rules are unchanged.
Messages set_gameplay_rules(Session& session, const protocol::GameplayRules& rules);

}  // namespace vyr::server
