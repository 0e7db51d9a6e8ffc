// Map positions under the map-marker rule.
#include "session/core/presentation_commands.hpp"
#include "session/core/interest_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using protocol::VisibilityScope;
using Ev = protocol::ServerEvent;

}  // namespace

// States the same rule as `map_marker_visible_to`, from the subject's side, so a change to a scope
// has to be made in both. Everyone leaves the switch for the walk of the player table, which skips
// the subject: with players 1, 2 and 3 connected, subject 2 gives {1, 3}.
PlayerSet map_marker_audience(const Session& session, PlayerId subject) {
    switch (session.presentation.rules().map_markers) {
    case VisibilityScope::Off: return {};
    case VisibilityScope::Party: return session.party.peers_of(subject);
    case VisibilityScope::Everyone: break;
    }
    PlayerSet others;
    for (const auto& [id, state] : session.players) {
        if (id != subject) others.insert(id);
    }
    return others;
}

bool map_marker_visible_to(const Session& session, PlayerId subject, PlayerId viewer) {
    // The connected test matters under Everyone, which would otherwise say yes to an id that
    // `map_marker_audience` cannot collect from the table.
    if (subject == viewer || !session.players.contains(viewer)) return false;
    switch (session.presentation.rules().map_markers) {
    case VisibilityScope::Off: return false;
    case VisibilityScope::Party: return session.party.same_party(subject, viewer);
    case VisibilityScope::Everyone: return true;
    }
    return false;
}

Messages map_position_events_for_subject(Session& session, PlayerId subject) {
    const PlayerState* state = session.players.find(subject);
    if (state == nullptr || !state->latest_snapshot) return {};
    const PlayerSet audience = map_marker_audience(session, subject);
    // Leaves before the event log is touched, so a position nobody may see is not numbered.
    if (audience.empty()) return {};
    const protocol::PlayerSnapshot& snapshot = *state->latest_snapshot;
    return outbox::number_global(session.event_log, audience,
                                 Ev{Ev::PlayerMapPosition{subject, snapshot.cell_id, snapshot.movement.position}});
}

// The reverse of `map_position_events_for_subject`: many subjects and one receiver, hence an event
// for each visible player instead of one event for an audience.
Messages map_positions_known_to(Session& session, PlayerId joiner) {
    Messages out;
    for (const PlayerId other : collect_other_player_ids(session, joiner)) {
        // Dereferenced without a null check, so `collect_other_player_ids` must name connected
        // players only.
        const PlayerState& state = *session.players.find(other);
        // Tested per pair: building each other player's whole audience made a
        // join cost grow with the square of the player count.
        if (!state.latest_snapshot || !map_marker_visible_to(session, other, joiner)) continue;
        const protocol::PlayerSnapshot& snapshot = *state.latest_snapshot;
        outbox::number_global(out, session.event_log, joiner,
                              Ev{Ev::PlayerMapPosition{other, snapshot.cell_id, snapshot.movement.position}});
    }
    return out;
}

}  // namespace vyr::server
