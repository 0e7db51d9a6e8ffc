// The admin command catalogue and running a command from it.
#include <charconv>

#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/social/admin_catalog.hpp"
#include "session/social/admin_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;
using protocol::AdminArgKind;
using protocol::AdminArgValue;
using protocol::AdminCommandStatus;

constexpr std::string_view target = "vyr_server::admin";

// Player is the fallthrough, not a tested case. A new kind of argument value needs its own line
// here, or it would pass the type check as a player.
AdminArgKind kind_of(const AdminArgValue& value) {
    if (value.is<AdminArgValue::Text>()) return AdminArgKind::Text;
    if (value.is<AdminArgValue::Number>()) return AdminArgKind::Number;
    if (value.is<AdminArgValue::Toggle>()) return AdminArgKind::Toggle;
    return AdminArgKind::Player;
}

// Reads argument 0 only, and gives the same refusal for an empty list as for a value of another
// kind. `admin_invoke_command` has already matched count and kinds against the spec, so this
// guards against a handler paired with a spec that does not start with a player.
std::expected<PlayerId, AdminRefusal> player_argument(const AdminInvocation& invocation) {
    const auto* chosen = invocation.args.empty() ? nullptr : invocation.args[0].get_if<AdminArgValue::Player>();
    if (chosen == nullptr)
        return std::unexpected(AdminRefusal{AdminCommandStatus::BadArguments, "argument 0 is not a player"});
    return chosen->player_id;
}

// The chosen player supplies the destination and the caller receives the event. Whether the chosen
// player is connected is tested inside `admin_destination_for`.
AdminHandlerResult teleport_to_player(const Session& session, const AdminInvocation& invocation) {
    const auto chosen = player_argument(invocation);
    if (!chosen) return std::unexpected(chosen.error());
    auto destination = admin_destination_for(session, *chosen, "you asked to be taken there");
    if (!destination) return std::unexpected(std::move(destination.error()));
    return std::vector<AdminEffect>{{invocation.caller, Ev{Ev::AdminTeleport{std::move(*destination)}}}};
}

// The reverse of `teleport_to_player`: the caller supplies the destination and the chosen player
// receives the event. `admin_destination_for` therefore checks only the caller, and the chosen
// player needs the separate connection test below.
AdminHandlerResult bring_player_to_me(const Session& session, const AdminInvocation& invocation) {
    const auto chosen = player_argument(invocation);
    if (!chosen) return std::unexpected(chosen.error());
    if (*chosen == invocation.caller) {
        return std::unexpected(AdminRefusal{AdminCommandStatus::BadArguments, "you are already where you are"});
    }
    // A teleport event for a player without a connection would be dropped
    // on the way out while the caller was told it worked.
    if (!session.players.contains(*chosen)) {
        return std::unexpected(AdminRefusal{AdminCommandStatus::TargetUnavailable, "that player is not connected"});
    }
    // The reason travels inside the teleport event. A caller with an empty user name is described
    // as an administrator, so the text never starts with a blank.
    const PlayerState* caller = session.players.find(invocation.caller);
    const std::string reason = caller != nullptr && !caller->username.empty()
                                   ? fmt::format("{} brought you here", caller->username)
                                   : std::string("an administrator brought you here");
    auto destination = admin_destination_for(session, invocation.caller, reason);
    if (!destination) return std::unexpected(std::move(destination.error()));
    return std::vector<AdminEffect>{{*chosen, Ev{Ev::AdminTeleport{std::move(*destination)}}}};
}

// Builds the spec of a command that takes exactly one player. The argument is named "player",
// which is also the name `describe_invocation` writes in the log.
protocol::AdminCommandSpec player_command(std::string name, std::string label, std::string description) {
    return {std::move(name), std::move(label), std::move(description), {{"player", "Player", AdminArgKind::Player}}};
}

}  // namespace

// Pairs each spec with its handler. The name is the key `admin_invoke_command` searches by, and
// the argument list is what it checks before the handler runs, so a handler may only rely on
// arguments its spec declares. The list is built anew on every call.
std::vector<AdminCommandDef> command_catalog() {
    return {
        {player_command("teleport_to_player", "Teleport to player",
                        "Move yourself to where the chosen player is standing."),
         teleport_to_player},
        {player_command("bring_player_to_me", "Bring player to me",
                        "Move the chosen player to where you are standing."),
         bring_player_to_me},
    };
}

std::vector<protocol::AdminCommandSpec> command_catalog_specs() {
    std::vector<protocol::AdminCommandSpec> specs;
    // The loop keeps the returned vector alive until it ends, so the specs can be moved out of it
    // instead of copied.
    for (AdminCommandDef& def : command_catalog()) specs.push_back(std::move(def.spec));
    return specs;
}

// Writes the arguments as `name=value` pairs separated by spaces, for the log lines. A call
// choosing player 7 gives "player=7"; no arguments give an empty string.
std::string describe_invocation(const AdminInvocation& invocation) {
    std::string out;
    for (std::size_t i = 0; i < invocation.args.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out += i < invocation.spec.args.size() ? invocation.spec.args[i].name : fmt::format("arg{}", i);
        out.push_back('=');
        const AdminArgValue& value = invocation.args[i];
        if (const auto* p = value.get_if<AdminArgValue::Player>()) {
            out += fmt::format("{}", p->player_id.value);
        } else if (const auto* t = value.get_if<AdminArgValue::Text>()) {
            out += t->text;
        } else if (const auto* n = value.get_if<AdminArgValue::Number>()) {
            // Fixed notation with the fewest digits that read back the same
            // value; a double spans at most 309 integer digits plus sign,
            // point and 1,074 fraction digits.
            char buffer[1100];
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, n->value, std::chars_format::fixed);
            // `to_chars` writes no terminating zero, so the text is appended by its end pointer.
            out.append(buffer, written.ptr);
        } else if (const auto* b = value.get_if<AdminArgValue::Toggle>()) {
            out += b->on ? "true" : "false";
        }
    }
    return out;
}

// Appends the outcome of a command to `out`, addressed to one player. The event is numbered at the
// moment of the call, so the place of the call sets its order among the other messages.
void push_admin_result(Session& session, Messages& out, PlayerId player, const std::string& command,
                       AdminCommandStatus status, std::string detail) {
    outbox::number_global(out, session.event_log, player,
                          Ev{Ev::AdminCommandResult{command, status, std::move(detail)}});
}

// Turns a player's last reported state into a teleport target, or a refusal worded for the
// administrator. It needs a connection, a snapshot, a cell and a portable name for that cell,
// tested in that order, so the refusal names the first one missing.
std::expected<protocol::AdminTeleportTarget, AdminRefusal> admin_destination_for(const Session& session,
                                                                                 PlayerId player, std::string reason) {
    const auto refuse = [](std::string detail) {
        return std::unexpected(AdminRefusal{AdminCommandStatus::TargetUnavailable, std::move(detail)});
    };
    const PlayerState* state = session.players.find(player);
    if (state == nullptr) return refuse("that player is not connected");
    if (!state->latest_snapshot) {
        return refuse("that player has not reported a position yet, so they are probably still loading");
    }
    if (!state->cell) return refuse("that player is not in a cell");
    // The target carries the portable cell name rather than the session's own `CellId`, because
    // another player's game has to resolve it.
    const auto portable = session.cells.sync_cell_of(*state->cell);
    if (!portable) return refuse("that player's cell has no portable name, so it cannot be described to another save");
    const protocol::MovementSnapshot& movement = state->latest_snapshot->movement;
    return protocol::AdminTeleportTarget{*portable, movement.position, movement.rotation.yaw, std::move(reason)};
}

// Passes a request through the connection, administrator, catalogue, argument count and argument
// kind checks, then runs the handler. Only an unconnected caller gets a `SessionError`; every
// other refusal is a successful result holding one `AdminCommandResult` for the caller.
SessionResult admin_invoke_command(Session& session, PlayerId caller,
                                   const protocol::ReliableClientMessage::AdminInvokeCommand& m) {
    const auto& [command, args] = m;
    if (!session.players.contains(caller)) return std::unexpected(session_errors::PlayerNotConnected{caller});
    const auto answer = [&](AdminCommandStatus status, std::string detail) {
        Messages reply;
        push_admin_result(session, reply, caller, command, status, std::move(detail));
        return reply;
    };
    // Tested before the catalogue lookup, so a player without the right gets the same answer
    // whether or not the command exists.
    if (!session.admin.is_admin(caller)) {
        if (log::CausedBy::admit(log::CausedLine::AdminRefused)) {
            VYR_LOG_WARN(target, "REFUSED admin command from a non-administrator")
                .field("caller", caller)
                .field("command", command);
        }
        return answer(AdminCommandStatus::Unauthorized, "you are not an administrator on this server");
    }
    // `def` points into this local vector, so the catalogue has to stay alive until the handler
    // has run.
    const std::vector<AdminCommandDef> catalog = command_catalog();
    const auto def =
        std::find_if(catalog.begin(), catalog.end(), [&](const AdminCommandDef& d) { return d.spec.name == command; });
    if (def == catalog.end()) {
        if (log::CausedBy::admit(log::CausedLine::AdminRefused)) {
            VYR_LOG_WARN(target, "admin command not in the catalogue")
                .field("caller", caller)
                .field("command", command);
        }
        return answer(AdminCommandStatus::UnknownCommand, "this server has no such command");
    }
    // The count must match exactly, which also keeps both indexes in the loop below in range. Two
    // arguments to `bring_player_to_me` give "bring_player_to_me takes 1 argument(s), got 2".
    if (args.size() != def->spec.args.size()) {
        return answer(AdminCommandStatus::BadArguments,
                      fmt::format("{} takes {} argument(s), got {}", command, def->spec.args.size(), args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (kind_of(args[i]) != def->spec.args[i].kind) {
            return answer(AdminCommandStatus::BadArguments,
                          fmt::format("argument {} ({}) has the wrong type", i, def->spec.args[i].name));
        }
    }

    const AdminInvocation invocation{caller, def->spec, args};
    const std::string described = describe_invocation(invocation);
    // Handlers see the session as const and send nothing. They return effects, which become
    // messages only below, so a refused command leaves no teleport behind.
    AdminHandlerResult ran = def->handler(session, invocation);
    if (!ran) {
        if (log::CausedBy::admit(log::CausedLine::AdminRefused)) {
            VYR_LOG_WARN(target, "ADMIN COMMAND refused")
                .field("caller", caller)
                .field("command", command)
                .field("args", described)
                .field("detail", ran.error().detail);
        }
        // The log line above has to come first, because the detail text is moved out here.
        return answer(ran.error().status, std::move(ran.error().detail));
    }
    VYR_LOG_INFO(target, "ADMIN COMMAND ran")
        .field("caller", caller)
        .field("command", command)
        .field("args", described)
        .field("effects", ran->size());
    Messages out;
    // The effects are numbered before the result, so a caller who teleports gets the teleport
    // event ahead of the Ok. Ok means the events were queued, not that a game has carried them
    // out.
    for (AdminEffect& effect : *ran)
        outbox::number_global(out, session.event_log, effect.target, std::move(effect.event));
    push_admin_result(session, out, caller, command, AdminCommandStatus::Ok, {});
    return out;
}

}  // namespace vyr::server
