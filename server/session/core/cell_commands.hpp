// The cell family: standing in cells, loading them for simulation, and the
// declared pauses that decide when a simulator's cells move on.
#pragma once

#include "session/core/authority_commands.hpp"
#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

SessionResult enter_cell(Session& session, PlayerId player, const CellId& cell,
                         const std::optional<SyncCellId>& sync_cell);

SessionResult leave_cell(Session& session, PlayerId player);

// Leaves the cell the player stands in, if any, keeping its interest.
SessionResult leave_current_cell(Session& session, PlayerId player, bool unload_simulation);

SessionResult load_simulation_cell(Session& session, PlayerId player, const CellId& cell,
                                   const std::optional<SyncCellId>& sync_cell);

SessionResult unload_simulation_cell(Session& session, PlayerId player, const CellId& cell);

// Cell membership and authority.
// Learns the portable id the player reported for the cell; a bound that
// refuses it is logged (cell_authority_store.hpp).
void learn_reported_cell(Session& session, PlayerId player, const SyncCellId& sync_cell, const CellId& cell);

SessionResult enter_unoccupied(Session& session, PlayerId player, const CellId& cell,
                               const std::optional<SyncCellId>& sync_cell);

struct CellCommands {
    using M = protocol::ReliableClientMessage;
    using serves =
        kinds<M::EnterCell, M::LeaveCell, M::LoadSimulationCell, M::UnloadSimulationCell, M::DeclareWorldPause>;

    // The cell messages act for the player they name.
    static SessionResult on(Session& session, PlayerId, const M::EnterCell& m) {
        return enter_cell(session, m.player_id, m.cell_id, m.sync_cell_id);
    }
    static SessionResult on(Session& session, PlayerId, const M::LeaveCell& m) {
        return leave_cell(session, m.player_id);
    }
    static SessionResult on(Session& session, PlayerId, const M::LoadSimulationCell& m) {
        return load_simulation_cell(session, m.player_id, m.cell_id, m.sync_cell_id);
    }
    static SessionResult on(Session& session, PlayerId, const M::UnloadSimulationCell& m) {
        return unload_simulation_cell(session, m.player_id, m.cell_id);
    }
    // Never fails and sends nothing.
    static SessionResult on(Session& session, PlayerId actor, const M::DeclareWorldPause& m) {
        declare_world_pause(session, actor, m.paused, m.reason);
        return Messages{};
    }
};

}  // namespace vyr::server
