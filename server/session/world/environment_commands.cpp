// Weather and time leases: who simulates each environment scope, handed on
// when the simulator leaves the scope or disconnects.
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::EnvironmentScope;
using Ev = protocol::ServerEvent;

// A worldspace scope compares only the form, so every exterior cell of that worldspace matches it,
// while an interior scope needs the whole cell id to be equal. The return after the switch answers
// a kind outside the enumerators with no match.
bool sync_cell_matches_scope(const SyncCellId& cell, const EnvironmentScope& scope) {
    switch (scope.kind) {
    case protocol::EnvironmentScopeKind::GlobalTime: return true;
    case protocol::EnvironmentScopeKind::Worldspace: return cell.is_exterior() && cell.form == scope.worldspace;
    case protocol::EnvironmentScopeKind::InteriorCell: return cell == scope.cell;
    }
    return false;
}

}  // namespace

// Must agree with sync_cell_matches_scope: a scope built here has to match the cell it came from,
// or a player in that cell would not count as its observer. Global time never comes out of here,
// so connect_environment_player looks after that scope.
EnvironmentScope Session::environment_scope_of(const SyncCellId& cell) {
    return cell.is_exterior() ? EnvironmentScope::of_worldspace(cell.form) : EnvironmentScope::of_interior_cell(cell);
}

// One matching sync cell is enough. A cell that maps to none matches no scope, not even global
// time, so that scope has to be settled before the cells are asked.
bool Session::raw_cell_matches_environment_scope(const CellId& cell, const EnvironmentScope& scope) const {
    return cells.any_sync_cell_of(
        cell, [&scope](const SyncCellId& sync_cell) { return sync_cell_matches_scope(sync_cell, scope); });
}

// Being in a matching cell and merely having one loaded both count, so a player in an interior who
// still has exterior cells loaded observes both scopes. An unknown player observes nothing, and a
// connected one without a cell still observes global time.
bool Session::player_observes_environment_scope(PlayerId player_id, const EnvironmentScope& scope) const {
    const PlayerState* state = player(player_id);
    if (state == nullptr) return false;
    if (scope.is_global_time()) return true;
    if (state->cell && raw_cell_matches_environment_scope(*state->cell, scope)) return true;
    const CellSet* loaded = cells.loads_of(player_id);
    if (loaded == nullptr) return false;
    for (const CellId& cell : *loaded) {
        if (raw_cell_matches_environment_scope(cell, scope)) return true;
    }
    return false;
}

PlayerSet Session::environment_observers(const EnvironmentScope& scope) const {
    PlayerSet observers;
    for (const auto& [id, state] : players) {
        if (player_observes_environment_scope(id, scope)) observers.insert(id);
    }
    return observers;
}

// Finds a successor for a lease: the first observer in the set's own order, with no other
// preference. The excluded player is skipped because it may still be in the player table while its
// leases are handed on.
std::optional<PlayerId> Session::first_environment_observer(const EnvironmentScope& scope, PlayerId excluded) const {
    for (const PlayerId observer : environment_observers(scope)) {
        if (observer != excluded) return observer;
    }
    return std::nullopt;
}

// A stored snapshot is returned as it is. The fallback is built anew for each call and never
// stored, and without a lease its epoch stays at the struct's default.
protocol::EnvironmentSnapshot Session::environment_snapshot_for(const EnvironmentScope& scope) const {
    if (const protocol::EnvironmentSnapshot* stored = environment.snapshot_for(scope)) return *stored;
    // The struct's defaults are the values a game starts from; only the scope
    // and the epoch a first report would have to carry are filled in.
    protocol::EnvironmentSnapshot fallback;
    fallback.scope = scope;
    if (const auto lease = environment.lease_for(scope)) fallback.lease_epoch = lease->lease_epoch;
    return fallback;
}

SessionResult Session::report_environment_snapshot(PlayerId reporter, protocol::EnvironmentSnapshot snapshot) {
    if (!is_connected(reporter)) return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    // Passed to the store with the report: the current time, a test that stops at the first player
    // still observing a scope, and an empty slot that names the scope dropped, if one was, once
    // the call returns.
    NewScopeRoom room{clock(),
                      [this](const EnvironmentScope& scope) {
                          for (const auto& [id, state] : players) {
                              if (player_observes_environment_scope(id, scope)) return true;
                          }
                          return false;
                      },
                      std::nullopt};
    auto applied = environment.apply_report(reporter, std::move(snapshot), &room);
    if (auto* refused = std::get_if<EnvironmentReportError>(&applied)) {
        return std::unexpected(SessionError{session_errors::Environment{std::move(*refused)}});
    }
    auto& accepted = std::get<protocol::EnvironmentSnapshot>(applied);
    if (room.evicted) {
        slog::info(slog::top, "environment snapshot dropped to make room for a new scope",
                   slog::field("scope", *room.evicted), slog::field("new_scope", accepted.scope),
                   slog::field("limit", EnvironmentStateStore::max_scopes));
    }
    // Worked out while accepted is still whole, since its scope is needed here and in the log
    // line, and the event below moves it away.
    PlayerSet observers = environment_observers(accepted.scope);
    observers.erase(reporter);
    slog::info(slog::top, "environment snapshot accepted", slog::field("player_id", reporter),
               slog::field("scope", accepted.scope), slog::field("lease_epoch", accepted.lease_epoch),
               slog::field("sequence", accepted.sequence), slog::field("target_count", observers.size()));
    Messages out;
    // The reporter's game already shows what it reported; with nobody else
    // in the scope there is nothing to number.
    if (observers.empty()) return out;
    // Committed once and shared, so all the observers receive the same numbered event.
    const SharedMessage committed =
        commit_global(protocol::ServerEvent{Ev::ApplyEnvironmentSnapshot{std::move(accepted)}});
    push_message_per_set_member(out, observers, committed);
    return out;
}

// Gives the scope to the simulator and tells its observers, the new simulator among them if it
// observes the scope. The event is committed even when there is nobody to send it to.
Messages Session::assign_environment_simulator(EnvironmentScope scope, PlayerId simulator) {
    const EnvironmentLease lease = environment.assign(std::move(scope), simulator);
    const SharedMessage committed = commit_global(
        protocol::ServerEvent{Ev::EnvironmentSimulatorAssigned{lease.scope, simulator, lease.lease_epoch}});
    // Reads the scope from the lease, because the parameter was moved into the store above.
    const PlayerSet observers = environment_observers(lease.scope);
    slog::info(slog::top, "environment simulator assigned", slog::field("simulator", simulator),
               slog::field("scope", lease.scope), slog::field("lease_epoch", lease.lease_epoch),
               slog::field("target_count", observers.size()));
    Messages out;
    push_message_per_set_member(out, observers, committed);
    return out;
}

// Brings one player up to date without changing the lease or its epoch. The assignment goes out
// before the snapshot, and either is left out when the store has none.
Messages Session::replay_environment_scope_to_player(PlayerId player_id, const EnvironmentScope& scope) {
    Messages out;
    if (!player_observes_environment_scope(player_id, scope)) return out;
    if (const auto lease = environment.lease_for(scope)) {
        out.push_back({player_id, number_global(protocol::ServerEvent{
                                      Ev::EnvironmentSimulatorAssigned{scope, lease->simulator, lease->lease_epoch}})});
    }
    if (const protocol::EnvironmentSnapshot* snapshot = environment.snapshot_for(scope)) {
        out.push_back({player_id, number_global(protocol::ServerEvent{Ev::ApplyEnvironmentSnapshot{*snapshot}})});
    }
    return out;
}

// The player must already be in the player table, or the observer test fails and nothing is
// replayed. Stored snapshots are replayed only for scopes that have a lease at this moment.
Messages Session::connect_environment_player(PlayerId player_id) {
    Messages out;
    for (const EnvironmentScope& scope : environment.leased_scopes())
        append(out, replay_environment_scope_to_player(player_id, scope));
    const EnvironmentScope global_time = EnvironmentScope::global_time();
    // Comes after the replay loop, so a global time lease created here is announced once and not
    // replayed to the same player as well.
    if (!environment.lease_for(global_time)) append(out, assign_environment_simulator(global_time, player_id));
    return out;
}

Messages Session::ensure_environment_for_sync_cell(const SyncCellId& cell, PlayerId player_id) {
    Messages out;
    const EnvironmentScope scope = environment_scope_of(cell);
    if (!environment.lease_for(scope)) append(out, assign_environment_simulator(scope, player_id));
    // Runs even when the lease was assigned just above, since an assignment carries no snapshot
    // and the scope may have one from an earlier simulator.
    append(out, replay_environment_scope_to_player(player_id, scope));
    return out;
}

// Takes all the player's leases at once, whether or not it still observes the scopes. A scope
// without a successor stays unleased until ensure_environment_for_sync_cell or, for global time,
// connect_environment_player finds it so.
Messages Session::release_environment_leases(PlayerId player_id) {
    Messages out;
    for (EnvironmentScope& scope : environment.clear_player_leases(player_id)) {
        if (const auto next = first_environment_observer(scope, player_id)) {
            append(out, assign_environment_simulator(std::move(scope), *next));
        } else {
            slog::info(slog::top, "environment lease cleared with no replacement simulator",
                       slog::field("player_id", player_id), slog::field("scope", scope));
        }
    }
    return out;
}

// Unlike a release, this keeps the leases whose scope the player still observes. The player's cell
// and loaded cells must be updated before the call, because they decide what was left behind.
Messages Session::reconcile_environment_leases_for_player(PlayerId player_id) {
    Messages out;
    std::vector<EnvironmentScope> left_behind;
    for (EnvironmentScope& scope : environment.scopes_leased_to(player_id)) {
        if (!player_observes_environment_scope(player_id, scope)) left_behind.push_back(std::move(scope));
    }
    for (EnvironmentScope& scope : left_behind) {
        // Cleared before a successor is sought, so the departed player does not keep the lease
        // when there is none.
        environment.clear_lease_for_scope(scope);
        if (const auto next = first_environment_observer(scope, player_id)) {
            append(out, assign_environment_simulator(std::move(scope), *next));
        } else {
            slog::info(slog::top, "environment lease cleared after simulator left scope with no replacement",
                       slog::field("player_id", player_id), slog::field("scope", scope));
        }
    }
    return out;
}

}  // namespace vyr::server
