// The interest relation between connected players: who sees whom, always
// symmetric, and the exterior radius that decides it.
#pragma once

#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// The exterior interest radius when none (or an unusable one) is configured.
inline constexpr float default_interest_radius_meters = 250.0f;

class InterestStore {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    float radius_meters() const { return radius_meters_; }
    void set_radius_meters(float radius_meters) { radius_meters_ = radius_meters; }

    // Ascending id order; empty for a player who sees nobody.
    const PlayerSet& peers_of(protocol::PlayerId player) const;
    bool linked(protocol::PlayerId a, protocol::PlayerId b) const { return peers_of(a).contains(b); }
    // Both directions at once, so the relation stays symmetric.
    void link(protocol::PlayerId a, protocol::PlayerId b);
    void unlink(protocol::PlayerId a, protocol::PlayerId b);
    // Removes the player from every relation and returns its former peers.
    PlayerSet forget_player(protocol::PlayerId player);
    bool holds_player(protocol::PlayerId player) const { return sets_.contains(player); }

private:
    void remove_one_way(protocol::PlayerId from, protocol::PlayerId peer);

    std::unordered_map<protocol::PlayerId, PlayerSet> sets_;
    float radius_meters_ = default_interest_radius_meters;
};

}  // namespace vyr::server
