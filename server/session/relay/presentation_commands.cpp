// Map positions under the map-marker rule.
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using protocol::VisibilityScope;
using Ev = protocol::ServerEvent;

}  // namespace

// Lists who may see the subject's map position; the subject is left out explicitly under Everyone.
// map_marker_visible_to answers the same question for one pair, so a new scope has to be handled
// alike in both.
PlayerSet Session::map_marker_audience(PlayerId subject) const {
    switch (presentation.rules().map_markers) {
    case VisibilityScope::Off: return {};
    case VisibilityScope::Party: return party.peers_of(subject);
    case VisibilityScope::Everyone: break;
    }
    PlayerSet others;
    for (const auto& [id, state] : players) {
        if (id != subject) others.insert(id);
    }
    return others;
}

// Being connected is required under every scope, and nobody sees their own marker.
bool Session::map_marker_visible_to(PlayerId subject, PlayerId viewer) const {
    if (subject == viewer || !players.contains(viewer)) return false;
    switch (presentation.rules().map_markers) {
    case VisibilityScope::Off: return false;
    case VisibilityScope::Party: return party.same_party(subject, viewer);
    case VisibilityScope::Everyone: return true;
    }
    // Reached only when the rule holds a value outside the three scopes; nothing is shown then.
    return false;
}

// The whole audience shares one event and one sequence number. Both early returns come before
// number_global, so no number is drawn for an event nobody receives.
Messages Session::map_position_events_for_subject(PlayerId subject) {
    const PlayerState* state = player(subject);
    if (state == nullptr || !state->latest_snapshot) return {};
    const PlayerSet audience = map_marker_audience(subject);
    if (audience.empty()) return {};
    const protocol::PlayerSnapshot& snapshot = *state->latest_snapshot;
    const SharedMessage position = number_global(
        protocol::ServerEvent{Ev::PlayerMapPosition{subject, snapshot.cell_id, snapshot.movement.position}});
    Messages out;
    push_message_per_set_member(out, audience, position);
    return out;
}

Messages Session::map_positions_known_to(PlayerId joiner) {
    Messages out;
    for (const PlayerId other : collect_other_player_ids(joiner)) {
        // Dereferenced without a test, which relies on collect_other_player_ids naming connected
        // players only.
        const PlayerState& state = *players.find(other);
        // Tested per pair: building each other player's whole audience made a
        // join cost grow with the square of the player count.
        if (!state.latest_snapshot || !map_marker_visible_to(other, joiner)) continue;
        const protocol::PlayerSnapshot& snapshot = *state.latest_snapshot;
        // Each message carries a different player's position and so takes its own number: three
        // visible players cost three numbers, all sent to the joiner.
        out.push_back(OutboundMessage{joiner, number_global(protocol::ServerEvent{Ev::PlayerMapPosition{
                                                  other, snapshot.cell_id, snapshot.movement.position}})});
    }
    return out;
}

}  // namespace vyr::server
