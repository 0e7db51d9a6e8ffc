// Whether each player's game is still running, read from the world tick its
// snapshots carry: the store hands a stopped world's cells to another loader.
#include <algorithm>

#include "session/core/cell_authority_store.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

// Starts the player over: an existing record is replaced whole, so a declared pause, a reported
// stall or a recovery time from before does not carry over.
void CellAuthorityStore::begin_world_liveness(protocol::PlayerId player, std::uint64_t now) {
    world_liveness_.insert_or_assign(player, WorldLiveness::fresh(now));
}

// Moves the last tick time only when the counter differs from the stored one, in either direction,
// so a counter that restarts lower also counts as running. A declared pause is not ended here.
void CellAuthorityStore::record_world_tick(protocol::PlayerId player, std::uint32_t world_tick, std::uint64_t now) {
    WorldLiveness& record = world_liveness_.try_emplace(player, WorldLiveness::fresh(now)).first->second;
    // Only a change of the counter shows the world running; repeated snapshots
    // of a frozen world do not.
    if (world_tick == record.world_tick) return;
    record.world_tick = world_tick;
    record.last_world_tick_at = now;
    if (record.stall_reported) {
        record.stall_reported = false;
        record.recovered_at = now;
        slog::info(slog::authority, "player world started ticking again", slog::field("player_id", player),
                   slog::field("world_tick", world_tick));
    }
}

void CellAuthorityStore::declare_world_pause(protocol::PlayerId player, bool paused, WorldPauseReason reason,
                                             std::uint64_t now) {
    const std::size_t held_cells = cells_held_by(player);
    WorldLiveness& record = world_liveness_.try_emplace(player, WorldLiveness::fresh(now)).first->second;
    const std::uint64_t stall_seconds = rules_.stall_seconds;
    const std::uint64_t yields_after_secs = reason == WorldPauseReason::CellStreaming ? 0 : stall_seconds;
    const std::uint64_t declared_for_secs = record.declared_since ? secs_since(now, *record.declared_since) : 0;

    // A repeat of the current state. The start time is kept even when the cause changes, so
    // re-declaring does not restart the pause: begun at 100 and given another cause at 120, it
    // logs 20 seconds.
    if (paused == record.declared_paused) {
        if (!paused || reason == record.pause_reason) {
            record.pause_reason = reason;
            return;
        }
        record.pause_reason = reason;
        slog::info(slog::authority, "player re-declares its stopped world with a different cause",
                   slog::field("player_id", player), slog::field("reason", protocol::to_string(reason)),
                   slog::field("declared_for_secs", declared_for_secs),
                   slog::field("yields_after_secs", yields_after_secs));
        return;
    }

    // Kept because the record's reason is overwritten before the log line needs it.
    const WorldPauseReason ended_reason = record.pause_reason;
    // Tells the log whether the pause was for streaming or outlasted the stall time, judged by the
    // cause declared last. A streaming pause from 100 to 104 gives true whatever the stall time
    // is.
    const bool cost_a_yield = record.declared_since && record.declared_paused &&
                              (ended_reason == WorldPauseReason::CellStreaming ||
                               full_seconds_passed(now, *record.declared_since, stall_seconds));
    record.declared_paused = paused;
    record.pause_reason = reason;
    if (paused) {
        record.declared_since = now;
        slog::info(slog::authority, "player says its world has stopped", slog::field("player_id", player),
                   slog::field("reason", protocol::to_string(reason)), slog::field("held_cells", held_cells),
                   slog::field("yields_after_secs", yields_after_secs));
        return;
    }
    record.declared_since.reset();
    // Resuming counts like a changed tick; otherwise the last tick time could still date from
    // before the pause.
    record.last_world_tick_at = now;
    if (record.stall_reported) {
        record.stall_reported = false;
        record.recovered_at = now;
    }
    slog::info(slog::authority, "player says its world is running again", slog::field("player_id", player),
               slog::field("ended_reason", protocol::to_string(ended_reason)),
               slog::field("declared_for_secs", declared_for_secs), slog::field("cost_a_yield", cost_a_yield));
}

const WorldLiveness* CellAuthorityStore::liveness_of(protocol::PlayerId player) const {
    const auto it = world_liveness_.find(player);
    return it == world_liveness_.end() ? nullptr : &it->second;
}

bool CellAuthorityStore::world_stalled(protocol::PlayerId player, std::uint64_t now) const {
    // The qualifier is needed: the plain name would find this member. A player without a record is
    // passed on as null.
    return server::world_stalled(liveness_of(player), rules_, now);
}

bool CellAuthorityStore::eligible_for_stall_takeover(protocol::PlayerId player, std::uint64_t now) const {
    return server::eligible_for_stall_takeover(liveness_of(player), rules_, now);
}

// Lets one sweep through per clock value: after one at 49, calls at 50, 50 and 51 give true,
// false, true. The true answer itself marks the value as used. A stall time of 0 turns sweeps off.
bool CellAuthorityStore::begin_stall_sweep(std::uint64_t now) {
    if (rules_.stall_seconds == 0 || last_stall_sweep_secs_ == now) return false;
    last_stall_sweep_secs_ = now;
    return true;
}

void CellAuthorityStore::report_stopped_worlds(std::uint64_t now) {
    for (auto& [player, record] : world_liveness_) {
        if (record.stall_reported || !server::world_stalled(&record, rules_, now)) continue;
        // Holds back further reports of the same stall until a changed tick or a declared resume
        // clears it.
        record.stall_reported = true;
        record.recovered_at.reset();
        slog::info(slog::authority, "player world stopped ticking", slog::field("player_id", player));
    }
}

// The pairs are copies, so the caller may change the authorities while working through them.
std::vector<std::pair<protocol::CellId, protocol::PlayerId>> CellAuthorityStore::stalled_authorities(
    std::uint64_t now) const {
    std::vector<std::pair<protocol::CellId, protocol::PlayerId>> stalled;
    for (const auto& [cell, authority] : cell_authorities_) {
        if (world_stalled(authority.simulator, now)) stalled.emplace_back(cell, authority.simulator);
    }
    // Makes the order depend on cell and player, not on how the map iterates.
    std::sort(stalled.begin(), stalled.end());
    return stalled;
}

}  // namespace vyr::server
