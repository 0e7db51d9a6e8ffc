// Dispatch of client commands through the command table.
#include "runtime/command_table.hpp"

namespace vyr::server {

namespace {

template <class Kind>
CommandResult run(Session& session, PlayerId actor, const Kind& kind) {
    return to_command_result(command_family<Kind>::on(session, actor, kind));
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

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::CommandError>::format(const vyr::server::CommandError& e,
                                                                                format_context& ctx) const {
    if (const auto* session_error = std::get_if<vyr::server::SessionError>(&e)) {
        return fmt::format_to(ctx.out(), "{:?}", *session_error);
    }
    return fmt::format_to(ctx.out(), "OperationUnavailable {{ command: \"{}\" }}",
                          std::get<vyr::server::OperationUnavailable>(e).command);
}
