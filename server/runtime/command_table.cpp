// Dispatch of client commands through the command table.
#include "runtime/command_table.hpp"

namespace vyr::server {

namespace {

CommandResult as_command_result(SessionResult result) { return to_command_result(std::move(result)); }
CommandResult as_command_result(CommandResult result) { return result; }

template <class Kind>
CommandResult run(Session& session, PlayerId actor, const Kind& kind) {
    return as_command_result(command_family<Kind>::on(session, actor, kind));
}

}  // namespace

CommandResult dispatch_client_command(Session& session, const ClientCommand& command) {
    return std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, protocol::ReliableClientMessage>) {
                return std::visit([&](const auto& message) { return run(session, command.actor, message); },
                                  body.value);
            } else {
                return run(session, command.actor, body);
            }
        },
        command.body);
}

std::string debug_string(const CommandError& error) {
    if (const auto* session_error = std::get_if<SessionError>(&error)) return debug_string(*session_error);
    return fmt::format("OperationUnavailable {{ command: \"{}\" }}", std::get<OperationUnavailable>(error).command);
}

}  // namespace vyr::server
