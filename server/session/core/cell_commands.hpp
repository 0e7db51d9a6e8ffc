// The cell family: standing in cells, loading them for simulation, and the
// declared pauses that decide when a simulator's cells move on.
#pragma once

#include "session/core/authority_commands.hpp"
#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// The cell messages act for the player they name, whom the front end
// checked to be the actor.
SessionResult enter_cell(Session& session, PlayerId actor, const protocol::ReliableClientMessage::EnterCell& m);

SessionResult leave_cell(Session& session, PlayerId actor, const protocol::ReliableClientMessage::LeaveCell& m);

// Leaves the cell the player stands in, if any, keeping its interest.
SessionResult leave_current_cell(Session& session, PlayerId player, bool unload_simulation);

SessionResult load_simulation_cell(Session& session, PlayerId actor,
                                   const protocol::ReliableClientMessage::LoadSimulationCell& m);

SessionResult unload_simulation_cell(Session& session, PlayerId actor,
                                     const protocol::ReliableClientMessage::UnloadSimulationCell& m);

// Cell membership and authority.
// Learns the portable id the player reported for the cell; a bound that
// refuses it is logged (cell_authority_store.hpp).
void learn_reported_cell(Session& session, PlayerId player, const SyncCellId& sync_cell, const CellId& cell,
                         CellUse use);
// Moves each portable id whose cell is out of use, past its grace, to the
// cell of its oldest waiting report (cell_authority_store.hpp); the cell's
// players then share the weather of the scope the id names.
Messages hand_over_cell_names(Session& session);

SessionResult enter_unoccupied(Session& session, PlayerId player, const CellId& cell,
                               const std::optional<SyncCellId>& sync_cell);

struct CellCommands {
    using serves =
        handlers<&enter_cell, &leave_cell, &load_simulation_cell, &unload_simulation_cell, &declare_world_pause>;
};

}  // namespace vyr::server
