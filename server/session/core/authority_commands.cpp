// Per-cell simulation authority: assignment, handover on unload, departure and
// stall, declared pauses, and the check of simulator-only reports.
#include <map>
#include <vector>

#include "log/line_limiter.hpp"
#include "session/core/actor_cells.hpp"
#include "session/core/authority_commands.hpp"
#include "session/core/cell_commands.hpp"
#include "session/core/environment_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::AuthorityReason;
using protocol::WorldPauseReason;
using Ev = protocol::ServerEvent;

std::string debug_optional_player(const std::optional<PlayerId>& p) {
    return p ? fmt::format("Some({})", p->value) : std::string("None");
}

// Who hears of a change of the cell's simulator: `extra`, the cell's members
// and its loaders.
PlayerSet authority_audience(const Session& session, const CellId& cell, const PlayerSet& extra) {
    PlayerSet recipients = extra;
    const PlayerSet& members = session.cells.members(cell);
    recipients.insert(members.begin(), members.end());
    if (const PlayerSet* loaders = session.cells.loaders_of(cell)) recipients.insert(loaders->begin(), loaders->end());
    return recipients;
}

}  // namespace

SessionResult declare_world_pause(Session& session, PlayerId player,
                                  const protocol::ReliableClientMessage::DeclareWorldPause& m) {
    const auto& [paused, reason] = m;
    // A declaration only matters for a player who can hold cells; one that
    // arrives after the disconnect must not leave a record behind.
    if (!session.players.contains(player)) return Messages{};
    session.cells.declare_world_pause(player, paused, reason, session.clock());
    return Messages{};
}

SessionResult load_simulation_cell_with_reason(Session& session, PlayerId player, const CellId& cell,
                                               const std::optional<SyncCellId>& sync_cell, AuthorityReason reason) {
    if (!session.players.contains(player))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{player}});
    if (sync_cell) {
        const bool stands_in = session.cells.members(cell).contains(player);
        learn_reported_cell(session, player, *sync_cell, cell, stands_in ? CellUse::StandsIn : CellUse::Loads);
    }
    // A game keeps a few dozen cells loaded; one that names ever more cells
    // without unloading any is refused beyond its share, and the cells it
    // already loaded stay as they are.
    if (!session.cells.may_load(player, cell)) {
        if (const auto held_back = session.bound_notices.admit(BoundNotice::LoadedCells, session.clock())) {
            slog::warn(slog::authority, "simulation load refused: the player has loaded as many cells as it may",
                       slog::field("player_id", player), slog::field("cell_id", cell),
                       slog::field("limit", max_loaded_cells_per_player), slog::field("suppressed", *held_back));
        }
        session.cells.settle_claim(player, cell);
        return Messages{};
    }
    const bool newly_loaded = session.cells.add_load(player, cell);
    // A repeated load never makes the player the simulator, even of a cell
    // that has none at the moment.
    if (!newly_loaded || session.cells.authority_of(cell) != nullptr) return Messages{};
    return assign_cell_authority(session, cell, player, reason, PlayerSet{player});
}

Messages assign_cell_authority(Session& session, const CellId& cell, PlayerId simulator, AuthorityReason reason,
                               const PlayerSet& extra) {
    const std::uint64_t generation = session.cells.assign(cell, simulator);
    Messages out;
    const std::uint64_t sequence =
        outbox::commit_cell(out, session.event_log, cell, authority_audience(session, cell, extra),
                            Ev{Ev::CellAuthorityAssigned{cell, simulator, generation, reason}});
    slog::info(slog::authority, "cell authority assigned", slog::field("simulator", simulator),
               slog::field("cell_id", cell), slog::field("generation", generation),
               slog::field("event_sequence", sequence), slog::field("reason", protocol::to_string(reason)));
    return out;
}

Messages release_cell_authority(Session& session, const CellId& cell, const PlayerSet& extra) {
    const std::optional<CellAuthority> released = session.cells.release(cell);
    if (!released) return {};

    // The roster is keyed by the portable id the simulator reported, which
    // may be any of the cell's. It goes now, before a report may move one of
    // those ids to another cell. It lets its actors go as a `Removed` would:
    // one a neighbouring cell listed first, as it walked over, stands there
    // now.
    for (const SyncCellId* sync : session.cells.sync_cells_of(cell)) {
        std::vector<protocol::ReferenceIdentity> listed;
        if (const CellRoster* roster = session.actor_rosters.find(*sync)) {
            for (const auto& [reference, entry] : roster->entries) {
                if (reference.is_server_created()) listed.push_back(reference);
            }
        }
        if (!session.actor_rosters.clear_cell(*sync)) continue;
        for (const protocol::ReferenceIdentity& reference : listed) follow_removal(session, *sync, reference);
        slog::debug(slog::authority, "actor roster cleared on authority release", slog::field("cell_id", cell),
                    slog::field("sync_cell_id", *sync));
    }

    Messages out;
    const std::uint64_t sequence =
        outbox::commit_cell(out, session.event_log, cell, authority_audience(session, cell, extra),
                            Ev{Ev::CellAuthorityReleased{cell, released->generation}});
    slog::info(slog::authority, "cell authority released", slog::field("simulator", released->simulator),
               slog::field("cell_id", cell), slog::field("generation", released->generation),
               slog::field("event_sequence", sequence));
    return out;
}

Messages unload_simulation_cell_with_reason(Session& session, PlayerId player, const CellId& cell,
                                            AuthorityReason reason, const PlayerSet& extra) {
    session.cells.remove_load(player, cell);

    Messages out = reconcile_environment_leases_for_player(session, player);

    const CellAuthority* authority = session.cells.authority_of(cell);
    if (authority == nullptr || authority->simulator != player) return out;

    if (const auto successor = session.cells.first_eligible_loader(cell, session.clock())) {
        append(out, assign_cell_authority(session, cell, *successor, reason, extra));
    } else {
        append(out, release_cell_authority(session, cell, extra));
    }
    return out;
}

Messages unload_all_simulation_cells(Session& session, PlayerId player) {
    const CellSet* loaded = session.cells.loads_of(player);
    if (loaded == nullptr) return {};
    const CellSet loaded_cells = *loaded;  // the unloads below change the set
    Messages out;
    for (const CellId& cell : loaded_cells) {
        append(out, unload_simulation_cell_with_reason(
                        session, player, cell, AuthorityReason::PreviousSimulatorUnloadedCell, PlayerSet{player}));
    }
    return out;
}

Messages reassign_stalled_cell_authorities(Session& session) {
    // Without stall detection the sweep does not even read the clock.
    if (session.cells.stall_rules().stall_seconds == 0) return {};
    const std::uint64_t now = session.clock();
    if (!session.cells.begin_stall_sweep(now)) return {};
    session.cells.report_stopped_worlds(now);

    const std::uint64_t stall_seconds = session.cells.stall_rules().stall_seconds;
    Messages out;
    std::map<PlayerId, std::uint64_t> newly_stranded;
    for (const auto& [cell, previous] : session.cells.stalled_authorities(now)) {
        const std::optional<PlayerId> successor = session.cells.first_eligible_loader(cell, now, previous);
        if (!successor) {
            if (session.cells.strand(cell)) ++newly_stranded[previous];
            continue;
        }

        const WorldLiveness* record = session.cells.liveness_of(previous);
        // Whether the old simulator had declared a pause that counts, whatever
        // the honour setting: the reason sent tells the players why.
        const bool declared = record && declared_pause_counts(*record, stall_seconds, now);
        const std::string declared_reason =
            record ? fmt::format("Some({})", protocol::to_string(record->pause_reason)) : std::string("None");
        const std::uint64_t declared_for_secs =
            record && record->declared_since ? secs_since(now, *record->declared_since) : 0;
        slog::warn(slog::authority, "cell authority world stopped, handing the cell to another simulator",
                   slog::field("previous_simulator", previous), slog::field("simulator", *successor),
                   slog::field("cell_id", cell), slog::field("declared", declared),
                   slog::field("declared_reason", declared_reason), slog::field("declared_for_secs", declared_for_secs),
                   slog::field("stall_secs", stall_seconds));
        const AuthorityReason reason =
            declared ? AuthorityReason::PreviousSimulatorDeclaredPause : AuthorityReason::PreviousSimulatorStalled;
        append(out, assign_cell_authority(session, cell, *successor, reason, PlayerSet{previous, *successor}));
    }

    for (const auto& [simulator, stranded] : newly_stranded) {
        slog::warn(slog::authority,
                   "cell authority world stopped and nobody else can take its cells, leaving them where they are",
                   slog::field("simulator", simulator), slog::field("cells", stranded));
    }
    return out;
}

std::expected<std::uint64_t, SessionError> ensure_cell_authority(Session& session, PlayerId player,
                                                                 const SyncCellId& sync_cell) {
    if (!session.players.contains(player))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{player}});
    const CellId* mapped = session.cells.cell_of(sync_cell);
    if (mapped == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::authority, "cell authority write rejected: portable cell id is not mapped to a known cell",
                       slog::field("player_id", player), slog::field("cell", sync_cell));
        }
        return std::unexpected(SessionError{session_errors::UnknownCell{}});
    }
    const CellAuthority* authority = session.cells.authority_of(*mapped);
    if (authority != nullptr && authority->simulator == player) return authority->generation;
    std::optional<PlayerId> simulator;
    if (authority != nullptr) simulator = authority->simulator;
    if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
        slog::warn(slog::authority, "cell authority write rejected: reporter is not the cell authority",
                   slog::field("player_id", player), slog::field("cell", sync_cell),
                   slog::field("simulator", debug_optional_player(simulator)));
    }
    return std::unexpected(SessionError{session_errors::NotCellAuthority{player, simulator}});
}

}  // namespace vyr::server
