/*
 * Pairs the rules with a per-player throttle: replacing the rules empties the slots, so each
 * player's next map position is granted at once.
 */
#include "session/core/presentation_store.hpp"
#include "session/core/session_clock.hpp"

namespace vyr::server {

void PresentationState::set_rules(const protocol::PresentationRules& rules) {
    rules_ = rules;
    map_position_slots_.clear();
}

PlayerSet PresentationState::vitals_audience(const PlayerSet& base, PlayerSet wider) const {
    if (rules_.nametags != protocol::VisibilityScope::Everyone) return base;
    wider.insert(base.begin(), base.end());
    return wider;
}

// Granted at 10, refused at 11, granted at 12: a refusal leaves the stored second alone, so asking
// early delays nothing.
bool PresentationState::take_map_position_slot(protocol::PlayerId player, std::uint64_t now) {
    const auto [it, inserted] = map_position_slots_.try_emplace(player, now);
    if (inserted) return true;
    if (secs_since(now, it->second) < map_position_interval_secs) return false;
    it->second = now;
    return true;
}

}  // namespace vyr::server
