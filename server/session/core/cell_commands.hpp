// The cell family: standing in cells, loading them for simulation, and the
// declared pauses that decide when a simulator's cells move on.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct CellCommands {
    using M = protocol::ReliableClientMessage;
    using serves =
        kinds<M::EnterCell, M::LeaveCell, M::LoadSimulationCell, M::UnloadSimulationCell, M::DeclareWorldPause>;

    // The cell messages act for the player they name.
    static SessionResult on(Session& session, PlayerId, const M::EnterCell& m) {
        return session.enter_cell(m.player_id, m.cell_id, m.sync_cell_id);
    }
    static SessionResult on(Session& session, PlayerId, const M::LeaveCell& m) {
        return session.leave_cell(m.player_id);
    }
    static SessionResult on(Session& session, PlayerId, const M::LoadSimulationCell& m) {
        return session.load_simulation_cell(m.player_id, m.cell_id, m.sync_cell_id);
    }
    static SessionResult on(Session& session, PlayerId, const M::UnloadSimulationCell& m) {
        return session.unload_simulation_cell(m.player_id, m.cell_id);
    }
    // Never fails and sends nothing.
    static SessionResult on(Session& session, PlayerId actor, const M::DeclareWorldPause& m) {
        session.declare_world_pause(actor, m.paused, m.reason);
        return Messages{};
    }
};

}  // namespace vyr::server
