// Map positions: who sees whose marker, under the presentation rules in force.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

Messages map_position_events_for_subject(Session& session, PlayerId subject);

Messages map_positions_known_to(Session& session, PlayerId joiner);

PlayerSet map_marker_audience(const Session& session, PlayerId subject);

// Whether `viewer` belongs to `map_marker_audience(subject)`.
bool map_marker_visible_to(const Session& session, PlayerId subject, PlayerId viewer);

}  // namespace vyr::server
