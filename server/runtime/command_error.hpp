// Why a client command failed.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "protocol/error_format.hpp"
#include "session/core/outbound.hpp"
#include "session/core/session_error.hpp"

namespace vyr::server {

// A command of a kind the front end answers on the client's stream (a proof,
// a request, an admin password attempt), queued anyway: it has no session
// operation, so it fails with this error instead of being dropped or
// silently accepted.
struct OperationUnavailable {
    std::string_view command;  // the command kind, such as "ReportDamage"
    friend bool operator==(const OperationUnavailable&, const OperationUnavailable&) = default;
};

// Why a command failed: its family's error, or no operation to apply it.
// The session core's families (players, cells and authority, player relays)
// share `SessionError`, whose variants the front end maps to rejection
// statuses. A new family brings its own small error type as one more
// alternative here, so a new refusal edits only its family's type.
using CommandError = std::variant<SessionError, OperationUnavailable>;
using CommandResult = std::expected<Messages, CommandError>;

template <class FamilyError>
concept CommandErrorPart = std::is_constructible_v<CommandError, FamilyError>;

// A family operation's result as the tick keeps it.
template <CommandErrorPart FamilyError>
CommandResult to_command_result(std::expected<Messages, FamilyError> result) {
    if (!result) return std::unexpected(CommandError{std::move(result.error())});
    return std::move(*result);
}

// An operation that returns more than its messages: they are the result's
// `outbound`, and a result without one sends nothing.
template <class Value, CommandErrorPart FamilyError>
    requires(!std::is_same_v<Value, Messages>)
CommandResult to_command_result(std::expected<Value, FamilyError> result) {
    if (!result) return std::unexpected(CommandError{std::move(result.error())});
    if constexpr (requires { result->outbound; }) {
        return std::move(result->outbound);
    } else {
        return Messages{};
    }
}

}  // namespace vyr::server

// `{:?}`: the session error's debug form, or
// `OperationUnavailable { command: "ReportDamage" }`.
template <>
struct fmt::formatter<vyr::server::CommandError> : vyr::protocol::DebugOnlyErrorSpec {
    format_context::iterator format(const vyr::server::CommandError& e, format_context& ctx) const;
};
