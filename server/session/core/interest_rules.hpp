// Who sees whom: the pure interest rule between two players' cells and
// positions. The session keeps the resulting sets (see session.hpp).
#pragma once

#include <optional>

#include "protocol/identifiers.hpp"
#include "session/core/player_state.hpp"

namespace vyr::server {

// Host-game units per metre.
inline constexpr float units_per_meter = 70.0f;
// Without a known position, exterior players see each other within this many
// cells in both grid axes: a 7 x 7 block around either player's cell.
inline constexpr int interest_grid_reach = 3;

// What the rule needs to know of one player.
struct InterestPlace {
    std::optional<protocol::CellId> cell;
    std::optional<protocol::Vec3> position;  // from the latest accepted snapshot
};

// Where the player stands for the rule: its cell and the position of its latest
// accepted snapshot.
InterestPlace interest_place(const PlayerState& state);

// The squared distance limit for an exterior radius in metres, computed once
// per refresh.
float interest_limit_squared(float radius_meters);

// Whether two players belong in each other's interest sets. Symmetric.
// A position with a NaN or infinite coordinate never matches by distance, so a
// client reporting garbage cannot pull everyone into its interest.
bool in_interest(const InterestPlace& a, const InterestPlace& b, float limit_squared);

}  // namespace vyr::server
