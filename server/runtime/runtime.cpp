// The session runtime: queue, tick and the start-up setters.
#include "runtime/runtime.hpp"

#include "runtime/command_table.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "persistence/server_ref_ids.hpp"
#include "session/core/durable_state.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view target = "vyr_server::runtime";

}  // namespace

SessionRuntime::SessionRuntime() = default;

SessionRuntime::SessionRuntime(SessionClock clock) : session_(std::move(clock)) {}

SessionRuntime SessionRuntime::with_interest_radius(float radius_meters) {
    SessionRuntime runtime;
    runtime.session_.interest.set_radius_meters(effective_interest_radius(radius_meters));
    return runtime;
}

SessionRuntime SessionRuntime::with_interest_radius_and_save_game(float radius_meters, ServerSaveGame save,
                                                                  const SyncPolicies& policies) {
    // Containers name server references too, so the counter is taken over
    // the whole save before its lists move into the stores.
    const auto next_server_ref_id = next_server_ref_id_after(highest_server_ref_id(save));
    auto identity_sessions = std::move(save.identity_sessions);
    const std::uint64_t saved_next_player_id = save.next_player_id;
    // What players brought in is charged to the block each last proved its
    // identity from, so a restart gives no address a fresh share.
    const PlayerBlocks blocks(save.player_blocks);
    WorldMutationStore world_mutations =
        WorldMutationStore::from_records(std::move(save.world_mutations), blocks.lookup(), save.visitor_records);
    world_mutations.skip_sequences_below(save.next_world_mutation_sequence);
    SessionRuntime runtime;
    runtime.session_ = server::with_interest_radius_and_durable_stores(
        radius_meters, std::move(world_mutations), EnvironmentStateStore::from_snapshots(std::move(save.environments)),
        ContainerStateStore::from_durable_state(std::move(save.containers), std::move(save.container_operations), {},
                                                save.container_payers, blocks.lookup()),
        QuestStateStore::from_durable_records(policies.quests, std::move(save.quests), blocks.lookup()),
        GlobalVariableStore::from_records(policies.globals, std::move(save.globals)), next_server_ref_id);
    runtime.session_.world_objects.restore_server_actors(save.created_actors, save.holds_created_actors,
                                                         save.created_actor_blocks, save.created_actor_makers,
                                                         save.created_actor_cells);
    // The ids of the cells in use or in their grace at the save name those
    // cells again, before any client reports, and the actors' cells are
    // read under them.
    runtime.session_.cells.restore_cell_names(save.cell_names);
    runtime.session_.world_objects.restore_actor_cells(save.actor_cells);
    runtime.session_.world_objects.restore_moved_references(save.moved_references);
    runtime.session_.world_objects.bind_restored_actor_cells(runtime.session_.cells);
    // A retry after the restart is answered as it was before.
    runtime.session_.containers.restore_committed_operations(save.committed_container_operations, blocks.lookup());
    runtime.session_.world_reference_answers.restore(save.world_reference_answers, blocks.lookup());
    runtime.session_.actor_reference_answers.restore(save.actor_reference_answers, blocks.lookup());
    server::restore_identity_sessions(runtime.session_, std::move(identity_sessions), saved_next_player_id, blocks);
    // Each block's hourly share of new identities goes on where the save
    // left it, and no quest number handed out before is handed out again.
    runtime.session_.players.restore_new_identity_window(save.new_identities);
    runtime.session_.quests.continue_sequences_from(save.next_quest_sequence);
    return runtime;
}

SessionRuntime SessionRuntime::with_interest_radius_and_world_mutations(float radius_meters,
                                                                        WorldMutationStore world_mutations) {
    // Start-up only: a copy of the records is cheap next to reading them.
    const std::optional<protocol::ServerRefId> highest = highest_server_ref_id(world_mutations.records());
    SessionRuntime runtime;
    runtime.session_ = server::with_interest_radius_and_world_mutations(radius_meters, std::move(world_mutations),
                                                                        next_server_ref_id_after(highest));
    return runtime;
}

void SessionRuntime::queue(RuntimeCommand command) {
    VYR_LOG_TRACE(target, "queued runtime command").field("command", to_debug_string(command));
    queue_.push_back(std::move(command));
}

CommandResult SessionRuntime::apply(const RuntimeCommand& command) {
    if (const auto* client = command.get_if<ClientCommand>()) return dispatch_client_command(session_, *client);
    return to_command_result(
        server::disconnect_player(session_, std::get<RuntimeCommand::DisconnectPlayer>(command.value).player_id));
}

void SessionRuntime::run_sweeps(Messages& outbound) {
    // Party-ping expiry first; then bleed-out expiry and the respawned
    // world-mutation records, which send nothing; the cell names waiting on
    // a cell out of use; the stalled-cell handover last.
    append(outbound, server::expire_pings(session_));
    server::expire_bleedouts(session_);
    server::drop_respawned_world_mutations(session_);
    append(outbound, server::hand_over_cell_names(session_));
    append(outbound, server::reassign_stalled_cell_authorities(session_));
}

TickResult SessionRuntime::tick() {
    // The drained commands move to `draining_`, whose storage (and the
    // queue's) is reused by the next tick instead of reallocated.
    draining_.swap(queue_);
    const std::size_t command_count = draining_.size();
    TickResult result;

    for (RuntimeCommand& command : draining_) {
        const std::uint64_t containers_before = session_.containers.durable_changes();
        const std::uint64_t objects_before = session_.world_objects.durable_changes();
        const std::uint64_t names_before = session_.cells.durable_changes();
        CommandResult applied = apply(command);
        if (applied) {
            VYR_LOG_TRACE(target, "runtime command applied")
                .field("command", to_debug_string(command))
                .field("outbound_count", applied->size());
            append(result.outbound, std::move(*applied));
            if (const auto* client = command.get_if<ClientCommand>()) {
                result.save = std::max(result.save, save_after(*client));
            }
        } else {
            if (log::CausedBy::admit(log::CausedLine::CommandFailed)) {
                VYR_LOG_WARN(target, "runtime command failed")
                    .field("command", to_debug_string(command))
                    .field("error", fmt::format("{:?}", applied.error()));
            }
            // The command is not read again: hand it to the error as queued.
            result.errors.push_back(RuntimeError{std::move(command), std::move(applied.error())});
        }
        // Whatever its kind, and whether or not it then failed, a command
        // that changed what the save keeps of containers (a roster
        // death empties a created actor's pockets), of created actors (one
        // walked into another cell) or of moved references (an object
        // carried into another cell) or of cell names (a cell come into use
        // under an id the save does not hold for it) is saved before anyone
        // hears of it.
        if (session_.containers.durable_changes() != containers_before ||
            session_.world_objects.durable_changes() != objects_before ||
            session_.cells.durable_changes() != names_before)
            result.save = std::max(result.save, SaveAfter::SaveFile);
    }
    draining_.clear();
    // The sweeps hand waiting ids over and cells to other simulators: the
    // save takes the names they change as it takes a command's.
    const std::uint64_t names_before_sweeps = session_.cells.durable_changes();
    run_sweeps(result.outbound);
    if (session_.cells.durable_changes() != names_before_sweeps)
        result.save = std::max(result.save, SaveAfter::SaveFile);
    if (result.save != SaveAfter::Nothing) changed_in_take_ = session_.save_takes + 1;

    // At TRACE like the tick's line without errors: each failed command has
    // its own WARN line, held to its client's budget, while this one came
    // with every refused report, unbounded (a griefer's refused reports
    // wrote 121,345 of them, 15.7 MiB in 18 s).
    if (!result.errors.empty()) {
        VYR_LOG_TRACE(target, "runtime tick complete with errors")
            .field("command_count", command_count)
            .field("outbound_count", result.outbound.size())
            .field("error_count", result.errors.size());
    } else {
        VYR_LOG_TRACE(target, "runtime tick complete")
            .field("command_count", command_count)
            .field("outbound_count", result.outbound.size())
            .field("error_count", 0);
    }
    return result;
}

void SessionRuntime::set_gameplay_rules(const protocol::GameplayRules& rules) {
    // Called at start-up, before anyone is connected: nothing to send.
    (void)server::set_gameplay_rules(session_, rules);
}

void SessionRuntime::set_max_players(std::uint16_t max_players) { session_.players.set_max_players(max_players); }

void SessionRuntime::set_stall_rules(std::uint64_t stall_seconds, bool honour_declared_pause) {
    session_.cells.set_stall_rules(StallRules{stall_seconds, honour_declared_pause});
}

void SessionRuntime::set_respawn_interval_secs(std::uint64_t secs) { session_.settings.respawn_interval_secs = secs; }

void SessionRuntime::set_table_bounds(const TableBounds& bounds) {
    session_.world_objects.set_bounds(bounds.objects);
    session_.world_mutations.set_cell_bounds(bounds.cell_records);
    session_.world_mutations.set_cost_bound(bounds.world_mutation_cost);
    session_.containers.set_answer_bounds(bounds.containers);
    session_.actor_rosters.set_bounds(bounds.rosters);
}

void SessionRuntime::set_quest_sync_policy(QuestSyncPolicy policy) { session_.quests.set_policy(std::move(policy)); }

void SessionRuntime::set_global_sync_policy(GlobalSyncPolicy policy) {
    session_.global_variables =
        GlobalVariableStore::from_records(std::move(policy), session_.global_variables.records());
}

void SessionRuntime::set_kill_experience_rules(const KillExperienceRules& rules) {
    session_.settings.kill_experience_rules = rules;
}

void SessionRuntime::set_admin_policy(AdminPolicy policy) { server::set_admin_policy(session_, std::move(policy)); }

void SessionRuntime::set_chat_rules(const ChatRules& rules) { server::set_chat_rules(session_, rules); }

std::expected<AdminAuthStep, SessionError> SessionRuntime::begin_admin_authentication(
    PlayerId player, const std::optional<std::string>& address) {
    return server::begin_admin_authentication(session_, player, address);
}

Messages SessionRuntime::finish_admin_authentication(PlayerId player, const std::optional<std::string>& address,
                                                     bool verified) {
    return server::finish_admin_authentication(session_, player, address, verified);
}

std::expected<ConnectedPlayer, SessionError> SessionRuntime::connect_player_with_identity(
    const IdentityKey& key, const PlayerIdentity& identity) {
    auto joined = server::connect_player_with_identity(session_, key, identity);
    // A join is saved before it is told.
    if (joined) changed_in_take_ = session_.save_takes + 1;
    return joined;
}

RequestAnswer SessionRuntime::answer_request(PlayerId requester, const protocol::ClientRequest& request) {
    RequestAnswer answer = answer_client_request(session_, requester, request);
    if (answer.save) {
        changed_in_take_ = std::max(changed_in_take_, answer.saved_in_take.value_or(session_.save_takes + 1));
    } else if (!answer.refusal && !answer.saved_in_take && changed_in_take_ != 0) {
        // A read shows every change made so far: it waits, as they do, for
        // a write that holds them (answered at once once one succeeded).
        answer.saved_in_take = changed_in_take_;
        answer.save = true;
    }
    return answer;
}

std::vector<protocol::PlayerInfo> SessionRuntime::list_players() const { return server::list_players(session_); }

std::vector<QueryPlayer> SessionRuntime::player_roster() const { return server::player_roster(session_); }

std::size_t SessionRuntime::player_count() const { return session_.players.size(); }

std::uint64_t SessionRuntime::clock_now_secs() const { return session_.clock(); }

}  // namespace vyr::server
