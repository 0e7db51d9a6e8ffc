// Dispatch of client commands through the command table.
#include "runtime/command_table.hpp"

namespace vyr::server {

namespace {

// The handler is picked at compile time from the serving family's list. `to_command_result` then
// brings the families' differing value and error types to the one CommandResult.
template <class Kind>
CommandResult run(Session& session, PlayerId actor, const Kind& kind) {
    constexpr auto handler = command_kinds::handler_for<Kind>(typename command_family<Kind>::serves{});
    return to_command_result(handler(session, actor, kind));
}

template <class Kind>
RequestAnswer answer(Session& session, PlayerId requester, const Kind& kind) {
    using Family = request_family<Kind>;
    constexpr auto handler = command_kinds::handler_for<Kind>(typename Family::answers{});
    RequestAnswer answer = handler(session, requester, kind);
    // The handler's wish to save counts only for a kind in the family's `durable_answers`. A
    // family without that list has an empty one, so its `save` ends up false even if the handler
    // set it.
    answer.save = answer.save && command_kinds::contains<Kind, command_table::durable_answers_of<Family>>;
    return answer;
}

}  // namespace

CommandResult dispatch_client_command(Session& session, const ClientCommand& command) {
    return std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            // A reliable message holds a variant of its own and needs a second visit to reach the
            // kind; a datagram body already is one.
            if constexpr (std::is_same_v<Body, protocol::ReliableClientMessage>) {
                return std::visit([&](const auto& message) { return run(session, command.actor, message); },
                                  body.value);
            } else {
                return run(session, command.actor, body);
            }
        },
        command.body);
}

SaveAfter save_after(const protocol::ReliableClientMessage& message) {
    return std::visit(
        [](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            // Only the type of the message is used, not its contents, so two messages of one kind
            // get the same answer.
            return command_kinds::save_after<command_family<Kind>, Kind>();
        },
        message.value);
}

SaveAfter save_after(const ClientCommand& command) {
    return std::visit(
        [](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, protocol::ReliableClientMessage>) {
                // Goes to the overload above, which unwraps the message; looking up a family for
                // the wrapper type itself would fail the build.
                return save_after(body);
            } else {
                return command_kinds::save_after<command_family<Body>, Body>();
            }
        },
        command.body);
}

RequestAnswer answer_client_request(Session& session, PlayerId requester, const protocol::ClientRequest& request) {
    return std::visit([&](const auto& kind) { return answer(session, requester, kind); }, request.value);
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::CommandError>::format(const vyr::server::CommandError& e,
                                                                                format_context& ctx) const {
    // CommandError has two alternatives, so what is not a session error must be
    // OperationUnavailable. A third would make the `std::get` below throw until it had a branch
    // here.
    if (const auto* session_error = std::get_if<vyr::server::SessionError>(&e)) {
        return fmt::format_to(ctx.out(), "{:?}", *session_error);
    }
    // Doubled braces print as single ones.
    return fmt::format_to(ctx.out(), "OperationUnavailable {{ command: \"{}\" }}",
                          std::get<vyr::server::OperationUnavailable>(e).command);
}
