#include "session/core/authority_rules.hpp"

namespace vyr::server {

bool full_seconds_passed(std::uint64_t now, std::uint64_t since, std::uint64_t seconds) {
    // Both readings are whole clock seconds: an instant read as `since` lies
    // anywhere in [since, since + 1), so only a difference above `seconds`
    // proves that `seconds` have passed in full. The first clock second that
    // proves it is `since + seconds + 1`, between `seconds` and `seconds + 2`
    // real seconds after the instant.
    return secs_since(now, since) > seconds;
}

bool declared_pause_counts(const WorldLiveness& w, std::uint64_t stall_seconds, std::uint64_t now) {
    if (!w.declared_since || !w.declared_paused) return false;
    return w.pause_reason == WorldPauseReason::CellStreaming ||
           full_seconds_passed(now, *w.declared_since, stall_seconds);
}

bool world_stalled(const WorldLiveness* record, const StallRules& rules, std::uint64_t now) {
    if (rules.stall_seconds == 0 || record == nullptr) return false;
    // A declared pause only makes a world count as stalled earlier; it never
    // protects a world whose tick has aged past the threshold.
    if (rules.honour_declared_pause && declared_pause_counts(*record, rules.stall_seconds, now)) return true;
    return full_seconds_passed(now, record->last_world_tick_at, rules.stall_seconds);
}

bool eligible_for_stall_takeover(const WorldLiveness* record, const StallRules& rules, std::uint64_t now) {
    if (rules.stall_seconds == 0 || record == nullptr) return true;
    if (rules.honour_declared_pause && declared_pause_counts(*record, rules.stall_seconds, now)) return false;
    if (record->stall_reported) return false;
    if (record->recovered_at) return full_seconds_passed(now, *record->recovered_at, rules.stall_seconds);
    // A candidate runs as long as its own world would not count as stopped.
    return !full_seconds_passed(now, record->last_world_tick_at, rules.stall_seconds);
}

}  // namespace vyr::server
