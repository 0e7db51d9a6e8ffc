// Weapon, melee and projectile relays: the moment-to-moment combat actions
// passed between the players' games.
//
// A player's shot or melee strike must be simulated by the game that runs the
// player's cell, so it is committed in that cell's domain and sent to the
// simulator. Everything else here is cosmetic: weapon events, launches and
// swings are copied to the players who see the acting player, and a
// simulator's actors' weapon events to everyone else observing the cell.
// Cosmetic events take one Global number per relay, shared by every copy,
// and are not logged.
#include <string>

#include "session/combat/combat_commands.hpp"
#include "session/combat/combat_fields.hpp"
#include "session/core/audiences.hpp"
#include "session/core/authority_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;
using combat_fields::target;

SessionError not_connected(PlayerId player) { return SessionError{session_errors::PlayerNotConnected{player}}; }

// The cell the player stands in and its simulator.
struct SimulatedCell {
    CellId cell;
    PlayerId simulator;
};

// Keeps the set's own order. When `excluded` is not in the set, everybody is copied, so callers
// need not test for membership first.
std::vector<PlayerId> without(const PlayerSet& set, PlayerId excluded) {
    std::vector<PlayerId> out;
    out.reserve(set.size());
    for (const PlayerId player : set) {
        if (player != excluded) out.push_back(player);
    }
    return out;
}

// The text is used for log fields only; the events carry the attack kind itself inside the input.
std::string_view attack_name(protocol::MeleeAttackKind attack) {
    switch (attack) {
    case protocol::MeleeAttackKind::Swing: return "Swing";
    case protocol::MeleeAttackKind::Power: return "Power";
    case protocol::MeleeAttackKind::Bash: return "Bash";
    case protocol::MeleeAttackKind::Throw: return "Throw";
    }
    // Reached only by a value that matches no enumerator. Having no `default` in the switch lets a
    // compiler warn when a new kind is left out.
    return "Unknown";
}

// Fails with `PlayerNotConnected`, or `PlayerNotInCell` when the player stands
// in no cell or in one nobody simulates.
std::expected<SimulatedCell, SessionError> simulated_cell_of(const Session& session, PlayerId player) {
    // The three tests build on each other: the state must exist before its cell is read, and the
    // cell must be set before its authority is looked up. The result holds copies, so it does not
    // point into the session.
    const PlayerState* state = session.players.find(player);
    if (state == nullptr) return std::unexpected(not_connected(player));
    if (!state->cell) return std::unexpected(SessionError{session_errors::PlayerNotInCell{player}});
    const CellAuthority* authority = session.cells.authority_of(*state->cell);
    if (authority == nullptr) return std::unexpected(SessionError{session_errors::PlayerNotInCell{player}});
    return SimulatedCell{*state->cell, authority->simulator};
}

}  // namespace

// Sends the shot to the one game that must simulate it. Copies for onlookers are not made here but
// by `report_weapon_event`, which arrives as a report of its own.
SessionResult report_weapon_fire_input(Session& session, PlayerId shooter,
                                       const protocol::ReliableClientMessage::ReportWeaponFireInput& m) {
    const protocol::WeaponFireInput& input = m.input;
    const auto place = simulated_cell_of(session, shooter);
    // Also covers an unconnected shooter, which is why there is no separate check.
    if (!place) return std::unexpected(place.error());
    // The shooter's game is the one that simulates the cell, so sending the shot back would have
    // it simulated there twice.
    if (place->simulator == shooter) {
        slog::trace(target, "weapon fire input kept local because shooter is cell authority",
                    slog::field("shooter", shooter), slog::field("cell_id", place->cell),
                    slog::field("weapon", input.weapon), slog::field("client_time_micros", input.client_time_micros));
        return Messages{};
    }
    Messages out;
    // Committed in the cell's domain, not numbered in the Global one like the cosmetic events. The
    // returned sequence serves only the trace line.
    const std::uint64_t routed = outbox::commit_cell(out, session.event_log, place->cell, place->simulator,
                                                     Ev{Ev::SimulateWeaponFire{shooter, input}});
    slog::trace(target, "weapon fire input routed to cell authority", slog::field("shooter", shooter),
                slog::field("simulator", place->simulator), slog::field("cell_id", place->cell),
                slog::field("weapon", input.weapon), slog::field("client_time_micros", input.client_time_micros),
                slog::field("event_sequence", routed));
    return out;
}

// One report can yield two events: the strike for the simulator and a cosmetic copy for the other
// peers. With attacker 1, simulator 2 and peers 2 and 3, player 2 gets `SimulateMeleeAction` and
// player 3 gets `RemoteMeleeAction`.
SessionResult report_melee_action_input(Session& session, PlayerId attacker,
                                        const protocol::ReliableClientMessage::ReportMeleeActionInput& m) {
    const protocol::MeleeActionInput& input = m.input;
    const auto place = simulated_cell_of(session, attacker);
    if (!place) return std::unexpected(place.error());
    // The simulator gets the strike to simulate, not a second cosmetic copy.
    const std::vector<PlayerId> cosmetic_targets = without(session.interest.peers_of(attacker), place->simulator);
    const std::string_view attack = attack_name(input.attack);

    Messages out;
    // Unlike a shot, a local strike does not return here: the peers still need their cosmetic
    // copy, so this branch only logs and falls through.
    if (place->simulator == attacker) {
        slog::trace(target, "melee action kept local because attacker is cell authority",
                    slog::field("attacker", attacker), slog::field("simulator", place->simulator),
                    slog::field("cell_id", place->cell), slog::field("weapon", input.weapon),
                    slog::field("attack", attack), slog::field("cosmetic_targets", cosmetic_targets.size()),
                    slog::field("client_time_micros", input.client_time_micros));
    } else {
        // Appended to `out` before the cosmetic event, so the simulator's message comes first in
        // the result.
        const std::uint64_t routed = outbox::commit_cell(out, session.event_log, place->cell, place->simulator,
                                                         Ev{Ev::SimulateMeleeAction{attacker, input}});
        slog::trace(target, "melee action input routed to cell authority", slog::field("attacker", attacker),
                    slog::field("simulator", place->simulator), slog::field("cell_id", place->cell),
                    slog::field("weapon", input.weapon), slog::field("attack", attack),
                    slog::field("cosmetic_targets", cosmetic_targets.size()),
                    slog::field("client_time_micros", input.client_time_micros), slog::field("event_sequence", routed));
    }
    // Skipped when nobody is left, so that no Global number is taken for an event without
    // recipients.
    if (!cosmetic_targets.empty()) {
        outbox::number_global(out, session.event_log, cosmetic_targets, Ev{Ev::RemoteMeleeAction{attacker, input}});
    }
    return out;
}

// Needs a connected shooter but no cell: a shooter who stands in none still has his events copied
// to all his peers.
SessionResult report_weapon_event(Session& session, PlayerId shooter,
                                  const protocol::ReliableClientMessage::ReportWeaponEvent& m) {
    const auto& [event, projectile] = m;
    const PlayerState* state = session.players.find(shooter);
    if (state == nullptr) return std::unexpected(not_connected(shooter));
    // A shot is simulated by the cell's simulator, which `report_weapon_fire_input`
    // reaches; it needs no cosmetic copy of the same shot.
    std::optional<PlayerId> set_aside;
    // Only `Fire` sets the simulator aside. Other actions have no simulated counterpart here, so a
    // simulator who is a peer gets their cosmetic copy like the rest.
    if (event.action == protocol::WeaponAction::Fire && state->cell) {
        // A cell that nobody simulates leaves `set_aside` empty, and then nobody is left out.
        if (const CellAuthority* authority = session.cells.authority_of(*state->cell)) set_aside = authority->simulator;
    }
    std::vector<PlayerId> recipients;
    for (const PlayerId peer : session.interest.peers_of(shooter)) {
        // An empty optional is unequal to every id, so this one comparison also serves the case
        // where no simulator was set aside.
        if (peer != set_aside) recipients.push_back(peer);
    }
    // Returning before the numbering keeps a shot that nobody sees from using up a Global number.
    if (recipients.empty()) return Messages{};
    return outbox::number_global(session.event_log, recipients, Ev{Ev::RemoteWeaponEvent{shooter, event, projectile}});
}

// Relayed to the shooter's peers whether or not one of them simulates the cell; unlike a `Fire`
// event, a launch leaves no simulator out. The shooter's cell is not looked at.
SessionResult report_projectile_launch_input(Session& session, PlayerId shooter,
                                             const protocol::ReliableClientMessage::ReportProjectileLaunchInput& m) {
    const protocol::ProjectileLaunchInput& input = m.input;
    if (!session.players.contains(shooter)) return std::unexpected(not_connected(shooter));
    // The shooter is filtered out explicitly, so the relay does not depend on the interest set
    // leaving him out.
    const std::vector<PlayerId> recipients = without(session.interest.peers_of(shooter), shooter);
    if (recipients.empty()) {
        slog::trace(target, "projectile launch dropped: nobody in the shooter's interest set",
                    slog::field("shooter", shooter), slog::field("projectile", input.projectile),
                    slog::field("client_time_micros", input.client_time_micros));
        return Messages{};
    }
    slog::trace(target, "projectile launch relayed to interest set", slog::field("shooter", shooter),
                slog::field("projectile", input.projectile), slog::field("targets", recipients.size()),
                slog::field("client_time_micros", input.client_time_micros));
    return outbox::number_global(session.event_log, recipients, Ev{Ev::RemoteProjectileLaunch{shooter, input}});
}

// Actors have no interest set of their own, so the audience comes from the cell. The reporter must
// first pass as its authority, and a failure there is returned unchanged.
SessionResult report_actor_weapon_event(Session& session, PlayerId reporter,
                                        const protocol::ReliableClientMessage::ReportActorWeaponEvent& m) {
    const auto& [actor, actor_cell, event, shots, projectile] = m;
    // The generation it yields is used only in the trace line; what the relay depends on is that
    // the call succeeded.
    const auto generation = ensure_cell_authority(session, reporter, actor_cell);
    if (!generation) return std::unexpected(generation.error());
    // `ensure_cell_authority` succeeds only for a mapped cell.
    const CellId cell = *session.cells.cell_of(actor_cell);
    const std::vector<PlayerId> recipients = peers_for_sync_cell(session, cell, reporter);
    if (recipients.empty()) return Messages{};

    // A burst reported as no shots is still one shot.
    const std::uint8_t clamped_shots = shots == 0 ? std::uint8_t{1} : shots;
    // The projectile text is formatted only when Trace is on, since this can run for every burst
    // an actor fires.
    if (slog::enabled(slog::Level::Trace, target)) {
        const std::string projectile_text =
            projectile ? fmt::format("{}", projectile->projectile) : std::string("none");
        slog::trace(target, "actor weapon event relayed to the cell audience", slog::field("reporter", reporter),
                    slog::field("actor_cell", actor_cell), slog::field("generation", *generation),
                    slog::field("shots", clamped_shots), slog::field("projectile", projectile_text),
                    slog::field("targets", recipients.size()));
    }
    // Sends the clamped count and not the reported one: 0 goes out as 1, while 3 stays 3. All
    // recipients share the one event and its number.
    return outbox::number_global(session.event_log, recipients,
                                 Ev{Ev::RemoteActorWeaponEvent{actor, event, projectile, clamped_shots}});
}

}  // namespace vyr::server
