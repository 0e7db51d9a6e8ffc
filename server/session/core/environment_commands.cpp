// Weather and time leases: who simulates each environment scope, handed on
// when the simulator leaves the scope or disconnects.
#include "session/core/environment_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::EnvironmentScope;
using Ev = protocol::ServerEvent;

// Global time takes in every cell. A worldspace scope compares only the form, so all exterior
// cells of one worldspace share it, while an interior scope needs the whole cell id to be equal.
// An interior cell whose form happens to equal the worldspace's does not match, because
// is_exterior() is tested first.
bool sync_cell_matches_scope(const SyncCellId& cell, const EnvironmentScope& scope) {
    switch (scope.kind) {
    case protocol::EnvironmentScopeKind::GlobalTime: return true;
    case protocol::EnvironmentScopeKind::Worldspace: return cell.is_exterior() && cell.form == scope.worldspace;
    case protocol::EnvironmentScopeKind::InteriorCell: return cell == scope.cell;
    }
    // Reached only by a kind outside the three above, which then matches no cell.
    return false;
}

}  // namespace

// Splits cells by the same exterior test as sync_cell_matches_scope. It never gives global time,
// which belongs to no cell and gets its simulator in connect_environment_player.
EnvironmentScope environment_scope_of(const SyncCellId& cell) {
    return cell.is_exterior() ? EnvironmentScope::of_worldspace(cell.form) : EnvironmentScope::of_interior_cell(cell);
}

// One raw cell can stand for several sync cells, and a single match among them is enough. Where a
// particular player is concerned, player_cell_matches_scope asks for that player's own name first
// and comes here only without one.
bool raw_cell_matches_environment_scope(const Session& session, const CellId& cell, const EnvironmentScope& scope) {
    return session.cells.any_sync_cell_of(
        cell, [&scope](const SyncCellId& sync_cell) { return sync_cell_matches_scope(sync_cell, scope); });
}

namespace {

// A cell's scope as the player names the cell: by its own portable id where
// it reported one, so ids others report for the cell do not pull the player
// into scopes of cells it is not in.
bool player_cell_matches_scope(const Session& session, PlayerId player, const CellId& cell,
                               const EnvironmentScope& scope) {
    // The player's own name for the cell decides alone, also when it does not match: there is then
    // no second try with the ids other players reported.
    if (const SyncCellId* named = session.cells.named_by(player, cell)) return sync_cell_matches_scope(*named, scope);
    return raw_cell_matches_environment_scope(session, cell, scope);
}

}  // namespace

// An unknown player observes nothing, not even global time, while a known one observes global time
// before it has any cell. For other scopes the current cell is tried first and then the loaded
// ones, so a player remains an observer of a worldspace for as long as one of its cells is still
// loaded.
bool player_observes_environment_scope(const Session& session, PlayerId player_id, const EnvironmentScope& scope) {
    const PlayerState* state = session.players.find(player_id);
    if (state == nullptr) return false;
    if (scope.is_global_time()) return true;
    if (state->cell && player_cell_matches_scope(session, player_id, *state->cell, scope)) return true;
    const CellSet* loaded = session.cells.loads_of(player_id);
    if (loaded == nullptr) return false;
    for (const CellId& cell : *loaded) {
        if (player_cell_matches_scope(session, player_id, cell, scope)) return true;
    }
    return false;
}

// Worked out afresh from the players' present cells on each call, so the set is only as current as
// the cell tables. A simulator that observes its scope is included; callers that don't want it
// must take it out.
PlayerSet environment_observers(const Session& session, const EnvironmentScope& scope) {
    PlayerSet observers;
    for (const auto& [id, state] : session.players) {
        if (player_observes_environment_scope(session, id, scope)) observers.insert(id);
    }
    return observers;
}

// `excluded` is the player giving up the lease. It may still count as an observer while its lease
// is being passed on, and without the exclusion it could be handed the same lease again.
std::optional<PlayerId> first_environment_observer(const Session& session, const EnvironmentScope& scope,
                                                   PlayerId excluded) {
    for (const PlayerId observer : environment_observers(session, scope)) {
        if (observer != excluded) return observer;
    }
    return std::nullopt;
}

// A stored snapshot is returned unchanged, with the epoch it was reported under, even when the
// scope has been leased anew since. Only the default below takes its epoch from the current lease.
protocol::EnvironmentSnapshot environment_snapshot_for(const Session& session, const EnvironmentScope& scope) {
    if (const protocol::EnvironmentSnapshot* stored = session.environment.snapshot_for(scope)) return *stored;
    // The struct's defaults are the values a game starts from; only the scope
    // and the epoch a first report would have to carry are filled in.
    protocol::EnvironmentSnapshot fallback;
    fallback.scope = scope;
    if (const auto lease = session.environment.lease_for(scope)) fallback.lease_epoch = lease->lease_epoch;
    return fallback;
}

// The store decides whether a report counts: the reporter must hold the scope's lease, name its
// epoch and bring a higher sequence than the last report under that lease. A refused report leaves
// the stored snapshots as they were and reaches nobody.
SessionResult report_environment_snapshot(Session& session, PlayerId reporter,
                                          const protocol::ReliableClientMessage::ReportEnvironmentSnapshot& m) {
    const protocol::EnvironmentSnapshot& snapshot = m.snapshot;
    if (!session.players.contains(reporter))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    // Consulted only when the report opens a scope that has no snapshot yet, global time aside.
    // The clock counts the reporter's new scopes per minute, and the callback keeps scopes that
    // somebody observes from being dropped. It stops at the first observer instead of building the
    // whole set, as it may run for many scopes.
    NewScopeRoom room{session.clock(),
                      [&session](const EnvironmentScope& scope) {
                          for (const auto& [id, state] : session.players) {
                              if (player_observes_environment_scope(session, id, scope)) return true;
                          }
                          return false;
                      },
                      std::nullopt};
    auto applied = session.environment.apply_report(reporter, snapshot, &room);
    if (auto* refused = std::get_if<EnvironmentReportError>(&applied)) {
        return std::unexpected(SessionError{session_errors::Environment{std::move(*refused)}});
    }
    // With the refusal returned above, only the snapshot can be left in the variant.
    auto& accepted = std::get<protocol::EnvironmentSnapshot>(applied);
    // Filled in by the store only when the table was full and an older scope, without lease or
    // observers, was dropped for this one.
    if (room.evicted) {
        slog::info(slog::top, "environment snapshot dropped to make room for a new scope",
                   slog::field("scope", *room.evicted), slog::field("new_scope", accepted.scope),
                   slog::field("limit", EnvironmentStateStore::max_scopes));
    }
    // The observers and the log line need the scope, so both come before the snapshot is moved
    // into the event.
    PlayerSet observers = environment_observers(session, accepted.scope);
    observers.erase(reporter);
    slog::info(slog::top, "environment snapshot accepted", slog::field("player_id", reporter),
               slog::field("scope", accepted.scope), slog::field("lease_epoch", accepted.lease_epoch),
               slog::field("sequence", accepted.sequence), slog::field("target_count", observers.size()));
    // The reporter's game already shows what it reported; with nobody else
    // in the scope there is nothing to number.
    if (observers.empty()) return Messages{};
    return outbox::commit_global(session.event_log, observers, Ev{Ev::ApplyEnvironmentSnapshot{std::move(accepted)}});
}

// The new lease takes the next epoch, which shuts out the previous holder: if it reported under
// epoch 4 and the new lease has 5, a late report carrying 4 is refused as stale. Observers are
// told who simulates now, but no stored snapshot is sent; a caller that wants one replayed does
// that itself.
Messages assign_environment_simulator(Session& session, EnvironmentScope scope, PlayerId simulator) {
    const EnvironmentLease lease = session.environment.assign(std::move(scope), simulator);
    // `scope` has been moved from by now, so everything below uses the copy in the lease.
    const PlayerSet observers = environment_observers(session, lease.scope);
    Messages out = outbox::commit_global(
        session.event_log, observers, Ev{Ev::EnvironmentSimulatorAssigned{lease.scope, simulator, lease.lease_epoch}});
    slog::info(slog::top, "environment simulator assigned", slog::field("simulator", simulator),
               slog::field("scope", lease.scope), slog::field("lease_epoch", lease.lease_epoch),
               slog::field("target_count", observers.size()));
    return out;
}

namespace {

void replay_stored_snapshot(Session& session, Messages& out, PlayerId player_id, const EnvironmentScope& scope) {
    // Sends nothing for a scope without a snapshot, so the player is not given default weather as
    // if it had been reported.
    if (const protocol::EnvironmentSnapshot* snapshot = session.environment.snapshot_for(scope)) {
        outbox::number_global(out, session.event_log, player_id, Ev{Ev::ApplyEnvironmentSnapshot{*snapshot}});
    }
}

}  // namespace

// Lease and snapshot are independent: a scope whose simulator left may have only a snapshot, and a
// freshly leased one only a lease. Whichever exists is sent, the assignment first, and a player
// outside the scope gets nothing.
Messages replay_environment_scope_to_player(Session& session, PlayerId player_id, const EnvironmentScope& scope) {
    Messages out;
    if (!player_observes_environment_scope(session, player_id, scope)) return out;
    if (const auto lease = session.environment.lease_for(scope)) {
        outbox::number_global(out, session.event_log, player_id,
                              Ev{Ev::EnvironmentSimulatorAssigned{scope, lease->simulator, lease->lease_epoch}});
    }
    replay_stored_snapshot(session, out, player_id, scope);
    return out;
}

// The player must already be in the session's player table, since otherwise it observes nothing
// and the replays stay empty. Leased scopes it does not observe add no messages.
Messages connect_environment_player(Session& session, PlayerId player_id) {
    Messages out;
    for (const EnvironmentScope& scope : session.environment.leased_scopes())
        append(out, replay_environment_scope_to_player(session, player_id, scope));
    const EnvironmentScope global_time = EnvironmentScope::global_time();
    // Checked after the replay loop, so a lease made here is not announced to the player a second
    // time. The first player to connect becomes the simulator of global time this way, and later
    // ones leave the lease where it is.
    if (!session.environment.lease_for(global_time))
        append(out, assign_environment_simulator(session, global_time, player_id));
    return out;
}

Messages ensure_environment_for_sync_cell(Session& session, const SyncCellId& cell, PlayerId player_id) {
    Messages out;
    const EnvironmentScope scope = environment_scope_of(cell);
    // An existing lease stays with its holder: the arriving player only learns of it and gets the
    // stored snapshot.
    if (session.environment.lease_for(scope)) return replay_environment_scope_to_player(session, player_id, scope);
    // The assignment already reaches every observer of the scope, the player
    // among them: of the replay only a snapshot kept from before is left.
    append(out, assign_environment_simulator(session, scope, player_id));
    // replay_stored_snapshot does not check the player, so the test has to be made here.
    if (player_observes_environment_scope(session, player_id, scope))
        replay_stored_snapshot(session, out, player_id, scope);
    return out;
}

// All the player's leases are removed before the first one is passed on. The loop runs over the
// returned list, not over the lease table, which assign_environment_simulator changes as it goes.
Messages release_environment_leases(Session& session, PlayerId player_id) {
    Messages out;
    for (EnvironmentScope& scope : session.environment.clear_player_leases(player_id)) {
        if (const auto next = first_environment_observer(session, scope, player_id)) {
            append(out, assign_environment_simulator(session, std::move(scope), *next));
        } else {
            // The stored snapshot stays, but reports for the scope are refused until someone holds
            // a lease again, for example through ensure_environment_for_sync_cell.
            slog::info(slog::top, "environment lease cleared with no replacement simulator",
                       slog::field("player_id", player_id), slog::field("scope", scope));
        }
    }
    return out;
}

// Gives up only the leases whose scope the player no longer observes; the others keep their holder
// and epoch, so its reports go on being accepted. A simulator of global time and a worldspace that
// enters an interior, with no exterior cell left loaded, hands on the worldspace and keeps global
// time.
Messages reconcile_environment_leases_for_player(Session& session, PlayerId player_id) {
    Messages out;
    std::vector<EnvironmentScope> left_behind;
    for (EnvironmentScope& scope : session.environment.scopes_leased_to(player_id)) {
        if (!player_observes_environment_scope(session, player_id, scope)) left_behind.push_back(std::move(scope));
    }
    for (EnvironmentScope& scope : left_behind) {
        // Cleared before a successor is looked for, so that a scope nobody observes ends up
        // without a lease instead of staying with the player who left.
        session.environment.clear_lease_for_scope(scope);
        if (const auto next = first_environment_observer(session, scope, player_id)) {
            append(out, assign_environment_simulator(session, std::move(scope), *next));
        } else {
            slog::info(slog::top, "environment lease cleared after simulator left scope with no replacement",
                       slog::field("player_id", player_id), slog::field("scope", scope));
        }
    }
    return out;
}

// The answer depends on the scope alone, so the player id goes unused. A scope without a snapshot
// still gets a response, holding an empty optional and counted as 0.
RequestAnswer answer_environment_snapshot(Session& session, PlayerId,
                                          const protocol::ClientRequest::EnvironmentSnapshot& asked) {
    // Only a snapshot the server holds is answered; for a scope nobody
    // has reported the client keeps its own weather and time instead of
    // taking a made-up default as if someone had reported it.
    std::optional<protocol::EnvironmentSnapshot> snapshot;
    if (const protocol::EnvironmentSnapshot* stored = session.environment.snapshot_for(asked.scope)) {
        snapshot = *stored;
    }
    const std::size_t count = snapshot ? 1 : 0;
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::EnvironmentSnapshot{std::move(snapshot)}},
        .response_count = count};
}

}  // namespace vyr::server
