// The session runtime: queue, tick and the start-up setters.
#include "runtime/runtime.hpp"

#include <type_traits>
#include <utility>

#include "log/log.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view target = "vyr_server::runtime";

using CommandResult = std::expected<Messages, CommandError>;

CommandResult from_session(SessionResult result) {
    if (!result) return std::unexpected(CommandError{std::move(result.error())});
    return std::move(*result);
}

template <class Kind>
CommandResult unavailable(const Kind&) {
    return std::unexpected(CommandError{OperationUnavailable{Kind::type_name}});
}

// Each client command to exactly one session operation. A kind whose
// operation this server does not provide yet fails with
// `OperationUnavailable` naming the command.
struct Dispatch {
    Session& session;

    using C = ClientCommand;

    CommandResult operator()(const C::EnterCell& c) const {
        return from_session(session.enter_cell(c.player_id, c.cell_id, c.sync_cell_id));
    }
    CommandResult operator()(const C::LeaveCell& c) const { return from_session(session.leave_cell(c.player_id)); }
    CommandResult operator()(const C::LoadSimulationCell& c) const {
        return from_session(session.load_simulation_cell(c.player_id, c.cell_id, c.sync_cell_id));
    }
    CommandResult operator()(const C::UnloadSimulationCell& c) const {
        return from_session(session.unload_simulation_cell(c.player_id, c.cell_id));
    }
    CommandResult operator()(const C::UpdatePlayerSnapshot& c) const {
        return from_session(session.update_player_snapshot(c.snapshot.player_id, c.snapshot));
    }
    CommandResult operator()(const C::ReportDamage& c) const {
        // The attacker must be connected before anything is relayed.
        if (!session.is_connected(c.attacker)) {
            return std::unexpected(CommandError{SessionError{session_errors::PlayerNotConnected{c.attacker}}});
        }
        return unavailable(c);
    }
    CommandResult operator()(const C::ReportVitals& c) const {
        return from_session(session.report_vitals(c.player_id, c.vitals));
    }
    CommandResult operator()(const C::ReportLocation& c) const {
        return from_session(session.report_location(c.player_id, c.location));
    }
    CommandResult operator()(const C::ReportAttention& c) const {
        return from_session(session.report_attention(c.player_id, c.attention));
    }
    CommandResult operator()(const C::ReportPlayerLight& c) const {
        return from_session(session.report_player_light(c.player_id, c.light));
    }
    CommandResult operator()(const C::ReportFollower& c) const {
        return from_session(session.report_follower(c.player_id, c.follower));
    }
    CommandResult operator()(const C::ReportEquipment& c) const {
        return from_session(session.report_equipment(c.player_id, c.equipment));
    }
    CommandResult operator()(const C::ReportAppearance& c) const {
        return from_session(session.report_appearance(c.player_id, c.appearance));
    }
    CommandResult operator()(const C::DeclareWorldPause& c) const {
        // Never fails and sends nothing.
        session.declare_world_pause(c.player_id, c.paused, c.reason);
        return Messages{};
    }

    // World state, combat, party, chat and admin operations not provided yet.
    template <class Kind>
    CommandResult operator()(const Kind& c) const {
        return unavailable(c);
    }
};

}  // namespace

std::string debug_string(const CommandError& error) {
    if (const auto* session_error = std::get_if<SessionError>(&error)) return fmt::format("{:?}", *session_error);
    return fmt::format("OperationUnavailable {{ command: \"{}\" }}", std::get<OperationUnavailable>(error).command);
}

SessionRuntime::SessionRuntime() = default;

SessionRuntime::SessionRuntime(SessionClock clock) : session(std::move(clock)) {}

SessionRuntime SessionRuntime::with_interest_radius(float radius_meters) {
    SessionRuntime runtime;
    runtime.session.interest_radius_meters = effective_interest_radius(radius_meters);
    return runtime;
}

void SessionRuntime::queue(RuntimeCommand command) {
    VYR_LOG_TRACE(target, "queued runtime command").field("command", to_debug_string(command));
    queue_.push_back(std::move(command));
}

CommandResult SessionRuntime::apply_client(const ClientCommand& command) {
    return std::visit(Dispatch{session}, command.value);
}

CommandResult SessionRuntime::apply(const RuntimeCommand& command) {
    if (const auto* client = command.get_if<ClientCommand>()) return apply_client(*client);
    return from_session(session.disconnect_player(std::get<RuntimeCommand::DisconnectPlayer>(command.value).player_id));
}

void SessionRuntime::run_sweeps(Messages& outbound) {
    // Party-ping expiry comes first once the ping store exists; then
    // bleed-out expiry, which sends nothing; the stalled-cell handover last.
    session.expire_bleedouts();
    append(outbound, session.reassign_stalled_cell_authorities());
}

TickResult SessionRuntime::tick() {
    // The drained commands move to `draining_`, whose storage (and the
    // queue's) is reused by the next tick instead of reallocated.
    draining_.swap(queue_);
    const std::size_t command_count = draining_.size();
    TickResult result;

    for (RuntimeCommand& command : draining_) {
        CommandResult applied = apply(command);
        if (applied) {
            VYR_LOG_TRACE(target, "runtime command applied")
                .field("command", to_debug_string(command))
                .field("outbound_count", applied->size());
            append(result.outbound, std::move(*applied));
        } else {
            VYR_LOG_WARN(target, "runtime command failed")
                .field("command", to_debug_string(command))
                .field("error", debug_string(applied.error()));
            // The command is not read again: hand it to the error as queued.
            result.errors.push_back(RuntimeError{std::move(command), std::move(applied.error())});
        }
    }
    draining_.clear();

    run_sweeps(result.outbound);

    if (!result.errors.empty()) {
        VYR_LOG_DEBUG(target, "runtime tick complete with errors")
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
    (void)session.set_gameplay_rules(rules);
}

}  // namespace vyr::server
