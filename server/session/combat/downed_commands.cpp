// Downed players: revives, the disconnect clean-up and the bleed-out sweep.
#include "session/combat/downed_commands.hpp"

#include "log/line_limiter.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

// The same target as in `downed_store.cpp`, so going down, getting up, revives and deadlines can
// be followed under one filter.
constexpr std::string_view target = "vyr_server::downed";

using Ev = protocol::ServerEvent;

}  // namespace

// An unconnected player is an error; a revive refused for one of the reasons below returns an
// empty message list, so the caller sees success.
SessionResult revive_player(Session& session, PlayerId reviver,
                            const protocol::ReliableClientMessage::ReportRevivePlayer& m) {
    const PlayerId victim = m.victim;
    if (!session.players.contains(reviver))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reviver}});
    if (!session.players.contains(victim))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{victim}});

    // The first reason that holds refuses the revive, in this order.
    std::string_view refused;
    // With the identity test first, a downed player who names himself is logged as the same player
    // and not as a reviver who is down.
    if (reviver == victim) {
        refused = "reviver and victim are the same player";
    } else if (!session.interest.linked(reviver, victim)) {
        refused = "victim is not in reviver interest";
    } else if (!session.downed.is_down(victim)) {
        refused = "victim is not down";
    } else if (session.downed.is_down(reviver)) {
        refused = "reviver is down themselves";
    }
    // An empty `refused` means that no reason held, so each reason must be a non-empty text.
    if (!refused.empty()) {
        if (log::CausedBy::admit(log::CausedLine::ReviveRejected)) {
            slog::warn(target, "revive report rejected", slog::field("reviver", reviver), slog::field("victim", victim),
                       slog::field("reason", refused));
        }
        return Messages{};
    }

    // Read before the record goes, since forgetting it loses the start time. Down since 100 with
    // the clock at 130 gives 30.
    const std::uint64_t downed_for_secs = session.downed.elapsed_secs(victim, session.clock()).value_or(0);
    // With the record gone, a second report for this victim is refused as not down, unless a
    // snapshot has shown the player down again.
    session.downed.forget_player(victim);
    slog::info(target, "revive reported and relayed to victim", slog::field("reviver", reviver),
               slog::field("victim", victim), slog::field("downed_for_secs", downed_for_secs));
    return outbox::number_global(session.event_log, victim, Ev{Ev::LocalPlayerRevived{reviver}});
}

void forget_downed(Session& session, PlayerId player) {
    if (session.downed.forget_player(player)) {
        slog::info(target, "downed record dropped with the connection", slog::field("player_id", player));
    }
}

void expire_bleedouts(Session& session) {
    // Nobody down is the usual case: no clock read, no walk.
    if (session.downed.empty()) return;
    const std::uint16_t limit = session.settings.gameplay_rules.bleedout_seconds;
    // `expired` also removes the records it returns, so a record is logged once and not on every
    // sweep. A limit of 0 yields nobody.
    for (const PlayerId player : session.downed.expired(session.clock(), limit)) {
        slog::info(target, "bleedout deadline reached: nobody revived this player", slog::field("player_id", player),
                   slog::field("bleedout_seconds", limit));
    }
}

}  // namespace vyr::server
