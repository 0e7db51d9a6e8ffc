#include "session/core/interest_edge_store.hpp"

#include <algorithm>
#include <cmath>

namespace vyr::server {

namespace {

double distance_squared(const protocol::Vec3& a, const protocol::Vec3& b) {
    // In doubles: exact enough for any finite float input, and no overflow.
    const double dx = double{a.x} - double{b.x};
    const double dy = double{a.y} - double{b.y};
    const double dz = double{a.z} - double{b.z};
    return dx * dx + dy * dy + dz * dz;
}

void insert_sorted(std::vector<protocol::PlayerId>& ids, protocol::PlayerId id) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
}

void erase_sorted(std::vector<protocol::PlayerId>& ids, protocol::PlayerId id) {
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at != ids.end() && *at == id) ids.erase(at);
}

}  // namespace

InterestEdges::Position InterestEdges::position_kind(const std::optional<protocol::Vec3>& position) {
    if (!position) return Position::none;
    const bool finite = std::isfinite(position->x) && std::isfinite(position->y) && std::isfinite(position->z);
    return finite ? Position::finite : Position::not_finite;
}

void InterestEdges::reset(float limit_squared) {
    spots_.clear();
    limit_squared_ = limit_squared;
    // The rule compares squared distances in 32-bit floats, which can differ
    // from the exact comparison only within a few parts in 10^7 of the radius;
    // the margin (a part in 10^4, plus one unit for tiny radii) keeps every
    // pair whose answer rounding could flip among the near-edge ones. An
    // infinite limit makes every pair near-edge and never re-anchors: correct,
    // only slower.
    const double edge = std::sqrt(double{limit_squared});
    const double slack = edge / 16.0;
    const double band = 2.0 * slack + edge * 1e-4 + 1.0;
    slack_squared_ = slack * slack;
    // Compared squared, so without a root per pair. An infinite edge leaves
    // no inner bound (inf - inf is NaN) and an infinite outer one.
    const double inner = edge - band;
    inner_squared_ = inner > 0 ? inner * inner : -1.0;
    outer_squared_ = (edge + band) * (edge + band);
}

bool InterestEdges::near_edge(const protocol::Vec3& a, const protocol::Vec3& b) const {
    const double d2 = distance_squared(a, b);
    return d2 >= inner_squared_ && d2 <= outer_squared_;
}

bool InterestEdges::within_slack(const protocol::Vec3& anchor, const protocol::Vec3& position) const {
    return distance_squared(anchor, position) <= slack_squared_;
}

void InterestEdges::drop_pairs(protocol::PlayerId subject, Spot& spot) {
    for (const protocol::PlayerId peer : spot.near) {
        if (const auto other = spots_.find(peer); other != spots_.end()) erase_sorted(other->second.near, subject);
    }
    spot.near.clear();
}

void InterestEdges::forget(protocol::PlayerId subject) {
    const auto it = spots_.find(subject);
    if (it == spots_.end()) return;
    drop_pairs(subject, it->second);
    spots_.erase(it);
}

void InterestEdges::anchor(protocol::PlayerId subject, const PlayerTable& players, float limit_squared) {
    if (limit_squared_ != limit_squared) reset(limit_squared);
    const PlayerState* state = players.find(subject);
    if (state == nullptr || !state->cell) {
        forget(subject);
        return;
    }
    const InterestPlace place = interest_place(*state);
    Spot& spot = spots_[subject];
    drop_pairs(subject, spot);
    spot.cell = *state->cell;
    spot.position = position_kind(place.position);
    spot.anchor = place.position.value_or(protocol::Vec3{});
    if (!spot.cell.is_exterior() || spot.position != Position::finite) return;

    // Pairs with a player without a finite position, or elsewhere, do not
    // depend on where this one stands in its cell.
    for (const auto& [peer, peer_state] : players) {
        if (peer == subject || !peer_state.cell || !peer_state.cell->is_exterior()) continue;
        if (peer_state.cell->form != spot.cell.form || !peer_state.latest_snapshot) continue;
        const protocol::Vec3& position = peer_state.latest_snapshot->movement.position;
        if (position_kind(position) != Position::finite) continue;
        const auto other = spots_.find(peer);
        // A peer whose spot does not describe where it stands (only when
        // something placed it behind the session's back) is always looked at.
        const bool described = other != spots_.end() && other->second.cell == *peer_state.cell &&
                               other->second.position == Position::finite &&
                               within_slack(other->second.anchor, position);
        if (described && !near_edge(spot.anchor, other->second.anchor)) continue;
        insert_sorted(spot.near, peer);
        if (other != spots_.end()) insert_sorted(other->second.near, subject);
    }
}

std::optional<std::span<const protocol::PlayerId>> InterestEdges::peers_to_check(protocol::PlayerId subject,
                                                                                 const InterestPlace& now,
                                                                                 float limit_squared) const {
    if (limit_squared_ != limit_squared) return std::nullopt;
    const auto it = spots_.find(subject);
    if (it == spots_.end() || !now.cell || *now.cell != it->second.cell) return std::nullopt;
    const Spot& spot = it->second;
    // Inside an interior only the cell counts.
    if (spot.cell.is_interior()) return std::span<const protocol::PlayerId>{};
    const Position kind = position_kind(now.position);
    if (kind != spot.position) return std::nullopt;
    if (kind != Position::finite) return std::span<const protocol::PlayerId>{};
    if (!within_slack(spot.anchor, *now.position)) return std::nullopt;
    return std::span<const protocol::PlayerId>{spot.near};
}

std::span<const protocol::PlayerId> InterestEdges::near_edge_peers(protocol::PlayerId subject) const {
    const auto it = spots_.find(subject);
    if (it == spots_.end()) return {};
    return it->second.near;
}

}  // namespace vyr::server
