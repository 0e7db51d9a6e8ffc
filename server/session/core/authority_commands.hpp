// Simulation authority: who simulates each loaded cell, world pauses, and the
// reassignment of stalled cells.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// Never fails and sends nothing.
SessionResult declare_world_pause(Session& session, PlayerId player,
                                  const protocol::ReliableClientMessage::DeclareWorldPause& m);

Messages unload_all_simulation_cells(Session& session, PlayerId player);

Messages reassign_stalled_cell_authorities(Session& session);

// The current generation when `player` simulates the cell.
std::expected<std::uint64_t, SessionError> ensure_cell_authority(Session& session, PlayerId player,
                                                                 const SyncCellId& sync_cell);

SessionResult load_simulation_cell_with_reason(Session& session, PlayerId player, const CellId& cell,
                                               const std::optional<SyncCellId>& sync_cell,
                                               protocol::AuthorityReason reason);

Messages unload_simulation_cell_with_reason(Session& session, PlayerId player, const CellId& cell,
                                            protocol::AuthorityReason reason, const PlayerSet& extra);

// Makes `simulator` the cell's simulator and tells `extra`, the cell's
// members and its loaders.
Messages assign_cell_authority(Session& session, const CellId& cell, PlayerId simulator,
                               protocol::AuthorityReason reason, const PlayerSet& extra);

// Leaves the cell without a simulator and tells the same players; nothing
// when the cell had none.
Messages release_cell_authority(Session& session, const CellId& cell, const PlayerSet& extra);

}  // namespace vyr::server
