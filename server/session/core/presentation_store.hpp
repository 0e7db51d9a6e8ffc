// Presentation rules in force and the map-position throttle.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "protocol/player_values.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class PresentationState {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // Seconds between two granted map positions of one player.
    static constexpr std::uint64_t map_position_interval_secs = 2;

    const protocol::PresentationRules& rules() const { return rules_; }
    // New rules restart every player's map-position interval.
    void set_rules(const protocol::PresentationRules& rules);

    // Who sees a player's vitals, attention and follower: the base audience,
    // widened by `wider` only when nametags are shown to everyone.
    PlayerSet vitals_audience(const PlayerSet& base, PlayerSet wider) const;

    // Whether a map position of the player may be sent at `now`; a grant
    // restarts the player's interval.
    bool take_map_position_slot(protocol::PlayerId player, std::uint64_t now);

    void forget_player(protocol::PlayerId player) { map_position_slots_.erase(player); }
    bool holds_player(protocol::PlayerId player) const { return map_position_slots_.contains(player); }

private:
    // The clock second of each player's last granted map position.
    std::unordered_map<protocol::PlayerId, std::uint64_t> map_position_slots_;
    protocol::PresentationRules rules_{protocol::VisibilityScope::Everyone, protocol::VisibilityScope::Everyone};
};

}  // namespace vyr::server
