// Downed players: who is down since when, as their snapshots show.
#include "session/combat/downed_store.hpp"

#include <algorithm>

#include "log/line_limiter.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view target = "vyr_server::downed";

}  // namespace

DownedChange DownedState::observe(protocol::PlayerId player, bool down, std::uint64_t now_secs) {
    if (down) {
        // `try_emplace` leaves an existing entry alone: down at 100 and seen down again at 105
        // keeps 100.
        if (!downed_since_.try_emplace(player, now_secs).second) return DownedChange::Unchanged;
        // Every insertion must lower the bound if needed, or `expired` could return early past an
        // overdue player.
        earliest_since_ = std::min(earliest_since_, now_secs);
        return DownedChange::WentDown;
    }
    // Forgetting leaves `earliest_since_` as it is. A bound that is too early costs at most a
    // needless walk, which then recomputes it.
    return forget_player(player) ? DownedChange::CameUp : DownedChange::Unchanged;
}

std::optional<std::uint64_t> DownedState::elapsed_secs(protocol::PlayerId player, std::uint64_t now_secs) const {
    const auto it = downed_since_.find(player);
    if (it == downed_since_.end()) return std::nullopt;
    // The times are unsigned, so the comparison keeps a clock that went back from wrapping: since
    // 100, now 95 gives 0.
    return now_secs > it->second ? now_secs - it->second : 0;
}

std::vector<protocol::PlayerId> DownedState::expired(std::uint64_t now_secs, std::uint64_t limit_secs) {
    std::vector<protocol::PlayerId> out;
    if (limit_secs == 0 || downed_since_.empty()) return out;
    // Nobody went down before `earliest_since_`, so while that one is within
    // the limit everyone is: the sweep after every tick stays O(1).
    if (now_secs < earliest_since_ || now_secs - earliest_since_ < limit_secs) return out;
    // Rebuilt from the players who stay, starting at the maximum so that the first of them sets
    // it.
    earliest_since_ = UINT64_MAX;
    for (const auto& [player, since] : downed_since_) {
        if ((now_secs > since ? now_secs - since : 0) >= limit_secs) {
            out.push_back(player);
        } else {
            earliest_since_ = std::min(earliest_since_, since);
        }
    }
    // The map has no defined order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    // Erased only after the walk, because erasing the current entry inside the range loop would
    // invalidate its iterator.
    for (const protocol::PlayerId player : out) downed_since_.erase(player);
    return out;
}

// `bleedout_seconds` is only written to the log; the limit that counts is the one given to
// `expired`.
void DownedState::note_snapshot(protocol::PlayerId player, bool down, std::uint64_t now_secs,
                                std::uint64_t bleedout_seconds) {
    switch (observe(player, down, now_secs)) {
    case DownedChange::WentDown:
        slog::info(target, "player went down", slog::field("player_id", player),
                   slog::field("bleedout_seconds", bleedout_seconds));
        break;
    case DownedChange::CameUp: slog::info(target, "player is up again", slog::field("player_id", player)); break;
    case DownedChange::Unchanged: break;
    }
}

}  // namespace vyr::server
