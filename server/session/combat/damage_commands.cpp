// The damage relay: whose damage report counts and which game applies it.
//
// The server keeps no health. A player's hit on another player goes to the
// victim's game; a cell simulator's report of damage to a player goes there
// too, once the simulator has shown it still holds the cell; a player's hit
// on a non-player actor goes to the game that simulates the actor. Each
// accepted report is one event, numbered in the Global domain and not logged.
#include <string>

#include "log/line_limiter.hpp"
#include "session/combat/combat_commands.hpp"
#include "session/combat/combat_fields.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::DamageSource;
using Ev = protocol::ServerEvent;
using combat_fields::target;

// Gives a call that names an absent player a real error, where a refused report mostly returns an
// empty message list.
SessionError not_connected(PlayerId player) { return SessionError{session_errors::PlayerNotConnected{player}}; }

}  // namespace

// Last step shared by `report_damage` and `report_authority_damage`. It checks only that the
// players exist and differ; who may report, and from which cell, must be settled by the caller
// before it gets here.
SessionResult relay_damage(Session& session, const DamageSource& attacker, PlayerId victim,
                           const protocol::DamageInfo& damage) {
    // Only a player source has a connection to look up. Any other source skips this block and
    // needs nothing but a connected victim.
    if (const auto* player = attacker.get_if<DamageSource::Player>()) {
        if (!session.players.contains(player->player_id)) return std::unexpected(not_connected(player->player_id));
        // A player reported as hitting himself is dropped as a success with no messages: attacker
        // 7 and victim 7 produce no event and no error. Both callers rely on this test, as neither
        // makes it.
        if (player->player_id == victim) {
            // The limiter decides only whether the line is written; the report is dropped either
            // way.
            if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
                slog::warn(target, "damage report rejected: attacker and victim are the same player",
                           slog::field("attacker", player->player_id));
            }
            return Messages{};
        }
    }
    if (!session.players.contains(victim)) return std::unexpected(not_connected(victim));

    // The level is tested first so that the source and damage type are not turned into log fields
    // on every hit when Info is off.
    if (slog::enabled(slog::Level::Info, target)) {
        slog::info(target, "damage reported and relayed to victim",
                   slog::field("attacker", combat_fields::damage_source(attacker)), slog::field("victim", victim),
                   slog::field("base_damage", damage.base_damage),
                   slog::field("damage_type", combat_fields::damage_type(damage.damage_type)),
                   slog::field("critical", damage.critical()));
    }
    // The victim is the only recipient, and the event carries the attacker and the damage just as
    // they were passed in.
    return outbox::number_global(session.event_log, victim, Ev{Ev::IncomingDamage{attacker, damage}});
}

// The attacker is the player whose message this is, not a field of the message, so a client can
// report only its own hits this way.
SessionResult report_damage(Session& session, PlayerId attacker,
                            const protocol::ReliableClientMessage::ReportDamage& m) {
    if (!session.players.contains(attacker)) return std::unexpected(not_connected(attacker));
    return relay_damage(session, DamageSource{DamageSource::Player{attacker}}, m.victim, m.damage);
}

// The checks run from cheap to specific: both players connected, a player attacker in the reported
// cell, the reporter simulating that cell, the generation current, the victim still there. Absent
// players, a player attacker in no cell and failed authority checks return errors; a cell mismatch
// for attacker or victim returns an empty list.
SessionResult report_authority_damage(Session& session, PlayerId reporter,
                                      const protocol::ReliableClientMessage::ReportAuthorityDamage& m) {
    // The names bind by position, so they must follow the field order of `ReportAuthorityDamage`.
    const auto& [attacker, attacker_cell, victim, authority_generation, damage] = m;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    // This must come before the victim's cell is read further down, where the result of
    // `find(victim)` is dereferenced without a null test.
    if (!session.players.contains(victim)) return std::unexpected(not_connected(victim));

    // Every refusal line names the report the same way, then adds its own
    // detail.
    const auto refuse = [&](std::string_view message, std::string_view detail_name, const std::string& detail) {
        // The level comes before the limiter, so the limiter is asked only about lines that could
        // be written.
        if (!slog::enabled(slog::Level::Warn, target)) return;
        if (!log::CausedBy::admit(log::CausedLine::CombatReportRejected)) return;
        slog::warn(target, message, slog::field("reporter", reporter),
                   slog::field("attacker", combat_fields::damage_source(attacker)), slog::field("victim", victim),
                   slog::field("cell_id", attacker_cell), slog::field(detail_name, detail));
    };

    // A player attacker must stand in the cell the simulator speaks for.
    if (const auto* player = attacker.get_if<DamageSource::Player>()) {
        const PlayerState* state = session.players.find(player->player_id);
        if (state == nullptr) return std::unexpected(not_connected(player->player_id));
        // Standing in no cell is an error, and this test must precede the next one, which
        // dereferences the optional cell.
        if (!state->cell) return std::unexpected(SessionError{session_errors::PlayerNotInCell{player->player_id}});
        // Being in another cell than the reported one drops the report without an error, unlike
        // having no cell at all.
        if (*state->cell != attacker_cell) {
            refuse("authority damage report rejected: reported cell is not the attacker's cell", "known_cell",
                   fmt::format("{}", *state->cell));
            return Messages{};
        }
    }

    const CellAuthority* authority = session.cells.authority_of(attacker_cell);
    // Covers two cases: nobody simulates the cell, or somebody else does. The error and the log
    // line carry the actual simulator, which stays empty in the first case.
    if (authority == nullptr || authority->simulator != reporter) {
        std::optional<PlayerId> simulator;
        if (authority != nullptr) simulator = authority->simulator;
        refuse("authority damage report rejected: reporter is not the attacker's cell authority", "simulator",
               combat_fields::optional_player(simulator));
        return std::unexpected(SessionError{session_errors::NotCellAuthority{reporter, simulator}});
    }
    // Being the simulator is not enough, since the report must also name the current generation.
    // The test is for equality: with generation 5 current, reports carrying 4 or 6 are both
    // refused.
    if (authority->generation != authority_generation) {
        // Written out here because `refuse` takes a single detail, while this line names both the
        // expected and the reported generation. The level and limiter tests keep the same order as
        // there.
        if (slog::enabled(slog::Level::Warn, target) && log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "authority damage report rejected: stale authority generation",
                       slog::field("reporter", reporter),
                       slog::field("attacker", combat_fields::damage_source(attacker)), slog::field("victim", victim),
                       slog::field("cell_id", attacker_cell), slog::field("expected_generation", authority->generation),
                       slog::field("authority_generation", authority_generation));
        }
        return std::unexpected(SessionError{
            session_errors::StaleAuthorityGeneration{reporter, authority->generation, authority_generation}});
    }

    // The victim may have walked out of the cell since the hit.
    const std::optional<CellId>& victim_cell = session.players.find(victim)->cell;
    // An empty optional is unequal to any cell, so a victim who stands in no cell is refused here
    // too.
    if (victim_cell != attacker_cell) {
        refuse("authority damage report rejected: victim is no longer in the attacker's cell", "victim_cell",
               combat_fields::optional_cell(victim_cell));
        return Messages{};
    }
    return relay_damage(session, attacker, victim, damage);
}

// Finds the game to tell by going from the portable cell id to the session's cell, and from there
// to its simulator. Only an unconnected attacker is an error; every later refusal returns an empty
// message list.
SessionResult report_actor_damage(Session& session, PlayerId attacker,
                                  const protocol::ReliableClientMessage::ReportActorDamage& m) {
    const auto& [victim, victim_cell, damage] = m;
    if (!session.players.contains(attacker)) return std::unexpected(not_connected(attacker));

    const CellId* cell = session.cells.cell_of(victim_cell);
    // The null test must come first, as each later step dereferences `cell`.
    if (cell == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "actor damage report refused: portable cell id is not mapped to a known cell",
                       slog::field("attacker", attacker), slog::field("victim_cell", victim_cell));
        }
        return Messages{};
    }
    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "actor damage report refused: nobody simulates the victim's cell",
                       slog::field("attacker", attacker), slog::field("victim_cell", victim_cell));
        }
        return Messages{};
    }
    // The simulator's own hits land in its own game already.
    if (authority->simulator == attacker) {
        slog::trace(target, "actor damage report skipped: attacker is the victim's cell authority",
                    slog::field("attacker", attacker), slog::field("victim_cell", victim_cell));
        return Messages{};
    }
    // The attacker has to observe the actor's cell but need not stand in it.
    if (!session.cells.observes(attacker, *cell)) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "actor damage report refused: attacker does not observe the victim's cell",
                       slog::field("attacker", attacker), slog::field("victim_cell", victim_cell));
        }
        return Messages{};
    }

    const PlayerId simulator = authority->simulator;
    slog::info(target, "actor damage reported and routed to the cell authority", slog::field("attacker", attacker),
               slog::field("simulator", simulator), slog::field("victim", victim),
               slog::field("victim_cell", victim_cell), slog::field("base_damage", damage.base_damage),
               slog::field("damage_type", combat_fields::damage_type(damage.damage_type)));
    // Goes to the simulator alone. The event names the attacker, the actor and the damage but not
    // the cell, which served only to find the recipient.
    return outbox::number_global(session.event_log, simulator, Ev{Ev::IncomingActorDamage{attacker, victim, damage}});
}

}  // namespace vyr::server
