// The environment family: weather and game time reported by each scope's
// simulator, kept per scope and copied to the other players in the scope.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Accepts a snapshot from the scope's simulator and sends it to the other
// players who observe the scope.
SessionResult report_environment_snapshot(Session& session, PlayerId reporter,
                                          const protocol::ReliableClientMessage::ReportEnvironmentSnapshot& m);

// The scope's latest snapshot, or the default one a game starts from,
// carrying the current lease's epoch (0 without a lease).
protocol::EnvironmentSnapshot environment_snapshot_for(const Session& session, const protocol::EnvironmentScope& scope);

// Environment leases.
protocol::EnvironmentScope environment_scope_of(const SyncCellId& cell);

bool raw_cell_matches_environment_scope(const Session& session, const CellId& cell,
                                        const protocol::EnvironmentScope& scope);

bool player_observes_environment_scope(const Session& session, PlayerId player,
                                       const protocol::EnvironmentScope& scope);

PlayerSet environment_observers(const Session& session, const protocol::EnvironmentScope& scope);

std::optional<PlayerId> first_environment_observer(const Session& session, const protocol::EnvironmentScope& scope,
                                                   PlayerId excluded);

Messages assign_environment_simulator(Session& session, protocol::EnvironmentScope scope, PlayerId simulator);

Messages replay_environment_scope_to_player(Session& session, PlayerId player, const protocol::EnvironmentScope& scope);

Messages connect_environment_player(Session& session, PlayerId player);

Messages ensure_environment_for_sync_cell(Session& session, const SyncCellId& cell, PlayerId player);

Messages release_environment_leases(Session& session, PlayerId player);

Messages reconcile_environment_leases_for_player(Session& session, PlayerId player);

RequestAnswer answer_environment_snapshot(Session& session, PlayerId requester,
                                          const protocol::ClientRequest::EnvironmentSnapshot&);

struct EnvironmentCommands {
    using M = protocol::ReliableClientMessage;
    using serves = handlers<&report_environment_snapshot>;
    using durable = saved<SaveAfter::SaveFile, M::ReportEnvironmentSnapshot>;
    using answers = handlers<&answer_environment_snapshot>;
};

}  // namespace vyr::server
