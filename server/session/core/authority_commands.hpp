// Simulation authority: who simulates each loaded cell, world pauses, and the
// reassignment of stalled cells.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

void declare_world_pause(Session& session, PlayerId player, bool paused, protocol::WorldPauseReason reason);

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

SharedMessage assign_cell_authority(Session& session, const CellId& cell, PlayerId simulator,
                                    protocol::AuthorityReason reason);

// Null when the cell had no authority.
SharedMessage release_cell_authority(Session& session, const CellId& cell);

Messages broadcast_authority_event(const Session& session, const CellId& cell, const SharedMessage& committed,
                                   const PlayerSet& extra);

}  // namespace vyr::server
