/*
 * Answers whether two players see each other from their cells and positions alone, keeping no
 * state. Callers reduce each player to a place and square the radius once, then test pairs: the
 * cells are compared first, and distance or grid reach decides between exterior cells of one form.
 */
#include <cmath>
#include <cstdlib>

#include "session/core/interest_rules.hpp"

namespace vyr::server {

namespace {

bool finite(const protocol::Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool within_grid(const protocol::CellId& a, const protocol::CellId& b) {
    // Grid coordinates are i16; their difference needs a wider type.
    const int dx = std::abs(int{a.grid_x} - int{b.grid_x});
    const int dy = std::abs(int{a.grid_y} - int{b.grid_y});
    // Grid x -2 and 1 differ by 3 and still match; -2 and 2 differ by 4 and do not.
    return dx <= interest_grid_reach && dy <= interest_grid_reach;
}

bool within_distance(const protocol::Vec3& p, const protocol::Vec3& q, float limit_squared) {
    // Needed for infinities: with an infinite limit, an infinite distance would pass the
    // comparison below.
    if (!finite(p) || !finite(q)) return false;
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    const float dz = p.z - q.z;
    // A NaN anywhere compares false, which keeps the pair apart.
    return dx * dx + dy * dy + dz * dz <= limit_squared;
}

}  // namespace

InterestPlace interest_place(const PlayerState& state) {
    InterestPlace place{state.cell, std::nullopt};
    if (state.latest_snapshot) place.position = state.latest_snapshot->movement.position;
    return place;
}

float interest_limit_squared(float radius_meters) {
    const float limit = radius_meters * units_per_meter;
    return limit * limit;
}

bool in_interest(const InterestPlace& a, const InterestPlace& b, float limit_squared) {
    if (!a.cell || !b.cell) return false;
    const protocol::CellId& ca = *a.cell;
    const protocol::CellId& cb = *b.cell;
    if (ca.kind != cb.kind || ca.form != cb.form) return false;
    if (ca.is_interior()) return true;
    // One missing position is enough to fall back to the grid.
    if (a.position && b.position) return within_distance(*a.position, *b.position, limit_squared);
    return within_grid(ca, cb);
}

}  // namespace vyr::server
