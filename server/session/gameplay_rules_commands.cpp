// The gameplay rules span the relays, the presentation and the pings, so they
// are installed here, above the modules.
#include "session/gameplay_rules_commands.hpp"

#include "session/core/outbox.hpp"
#include "session/core/presentation_commands.hpp"
#include "session/social/ping_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

}  // namespace

Messages set_gameplay_rules(Session& session, const protocol::GameplayRules& rules) {
    if (rules == session.settings.gameplay_rules) return {};
    session.settings.gameplay_rules = rules;
    session.presentation.set_rules(rules.presentation);

    Messages out;
    // Pings switched off disappear at once; a new duration alone leaves the
    // active ones as they are.
    if (!rules.pings_enabled) {
        for (const PlayerId owner : session.pings.owners()) append(out, clear_ping_if_active(session, owner));
    }
    // Each player's copy takes its own number.
    for (const auto& [id, state] : session.players) {
        outbox::number_global(out, session.event_log, id, Ev{Ev::GameplayRulesUpdated{rules}});
    }
    for (const auto& [id, state] : session.players) append(out, map_position_events_for_subject(session, id));
    return out;
}

}  // namespace vyr::server
