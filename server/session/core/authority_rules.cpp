#include "session/core/authority_rules.hpp"

namespace vyr::server {

bool declared_pause_counts(const WorldLiveness& w, std::uint64_t stall_seconds, std::uint64_t now) {
    if (!w.declared_since || !w.declared_paused) return false;
    return w.pause_reason == WorldPauseReason::CellStreaming || secs_since(now, *w.declared_since) >= stall_seconds;
}

bool world_stalled(const WorldLiveness* record, const StallRules& rules, std::uint64_t now) {
    if (rules.stall_seconds == 0 || record == nullptr) return false;
    // A declared pause only makes a world count as stalled earlier; it never
    // protects a world whose tick has aged past the threshold.
    if (rules.honour_declared_pause && declared_pause_counts(*record, rules.stall_seconds, now)) return true;
    return secs_since(now, record->last_world_tick_at) >= rules.stall_seconds;
}

bool eligible_for_stall_takeover(const WorldLiveness* record, const StallRules& rules, std::uint64_t now) {
    if (rules.stall_seconds == 0 || record == nullptr) return true;
    if (rules.honour_declared_pause && declared_pause_counts(*record, rules.stall_seconds, now)) return false;
    if (record->stall_reported) return false;
    if (record->recovered_at) return secs_since(now, *record->recovered_at) >= rules.stall_seconds;
    return secs_since(now, record->last_world_tick_at) < rules.stall_seconds;
}

}  // namespace vyr::server
