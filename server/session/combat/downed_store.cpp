// Downed players: the store, and the session's snapshot observation,
// revive, disconnect clean-up and bleed-out sweep.
#include "session/combat/downed_store.hpp"

#include <algorithm>

#include "log/line_limiter.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view target = "vyr_server::downed";

using Ev = protocol::ServerEvent;

}  // namespace

DownedChange DownedState::observe(protocol::PlayerId player, bool down, std::uint64_t now_secs) {
    if (down) {
        if (!downed_since_.try_emplace(player, now_secs).second) return DownedChange::Unchanged;
        earliest_since_ = std::min(earliest_since_, now_secs);
        return DownedChange::WentDown;
    }
    return forget_player(player) ? DownedChange::CameUp : DownedChange::Unchanged;
}

std::optional<std::uint64_t> DownedState::elapsed_secs(protocol::PlayerId player, std::uint64_t now_secs) const {
    const auto it = downed_since_.find(player);
    if (it == downed_since_.end()) return std::nullopt;
    return now_secs > it->second ? now_secs - it->second : 0;
}

std::vector<protocol::PlayerId> DownedState::expired(std::uint64_t now_secs, std::uint64_t limit_secs) {
    std::vector<protocol::PlayerId> out;
    if (limit_secs == 0 || downed_since_.empty()) return out;
    // Nobody went down before `earliest_since_`, so while that one is within
    // the limit everyone is: the sweep after every tick stays O(1).
    if (now_secs < earliest_since_ || now_secs - earliest_since_ < limit_secs) return out;
    earliest_since_ = UINT64_MAX;
    for (const auto& [player, since] : downed_since_) {
        if ((now_secs > since ? now_secs - since : 0) >= limit_secs) {
            out.push_back(player);
        } else {
            earliest_since_ = std::min(earliest_since_, since);
        }
    }
    std::sort(out.begin(), out.end());
    for (const protocol::PlayerId player : out) downed_since_.erase(player);
    return out;
}

void Session::note_downed_from_snapshot(PlayerId player, bool down) {
    switch (downed.observe(player, down, clock())) {
    case DownedChange::WentDown:
        slog::info(target, "player went down", slog::field("player_id", player),
                   slog::field("bleedout_seconds", settings.gameplay_rules.bleedout_seconds));
        break;
    case DownedChange::CameUp: slog::info(target, "player is up again", slog::field("player_id", player)); break;
    case DownedChange::Unchanged: break;
    }
}

SessionResult Session::revive_player(PlayerId reviver, PlayerId victim) {
    if (!is_connected(reviver)) return std::unexpected(SessionError{session_errors::PlayerNotConnected{reviver}});
    if (!is_connected(victim)) return std::unexpected(SessionError{session_errors::PlayerNotConnected{victim}});

    // The first reason that holds refuses the revive, in this order.
    std::string_view refused;
    if (reviver == victim) {
        refused = "reviver and victim are the same player";
    } else if (!interest.linked(reviver, victim)) {
        refused = "victim is not in reviver interest";
    } else if (!downed.is_down(victim)) {
        refused = "victim is not down";
    } else if (downed.is_down(reviver)) {
        refused = "reviver is down themselves";
    }
    if (!refused.empty()) {
        if (log::CausedBy::admit(log::CausedLine::ReviveRejected)) {
            slog::warn(target, "revive report rejected", slog::field("reviver", reviver), slog::field("victim", victim),
                       slog::field("reason", refused));
        }
        return Messages{};
    }

    const std::uint64_t downed_for_secs = downed.elapsed_secs(victim, clock()).value_or(0);
    downed.forget_player(victim);
    slog::info(target, "revive reported and relayed to victim", slog::field("reviver", reviver),
               slog::field("victim", victim), slog::field("downed_for_secs", downed_for_secs));
    return Messages{OutboundMessage{victim, number_global(Ev{Ev::LocalPlayerRevived{reviver}})}};
}

void Session::forget_downed(PlayerId player) {
    if (downed.forget_player(player)) {
        slog::info(target, "downed record dropped with the connection", slog::field("player_id", player));
    }
}

void Session::expire_bleedouts() {
    // Nobody down is the usual case: no clock read, no walk.
    if (downed.empty()) return;
    const std::uint16_t limit = settings.gameplay_rules.bleedout_seconds;
    for (const PlayerId player : downed.expired(clock(), limit)) {
        slog::info(target, "bleedout deadline reached: nobody revived this player", slog::field("player_id", player),
                   slog::field("bleedout_seconds", limit));
    }
}

}  // namespace vyr::server
