/*
 * Turns session errors and container or creation outcomes into the responses clients get and the
 * refusals the front end logs. A session error gets its status from `reject_status` and its detail
 * from its debug text; `refused` pairs that response with a log entry, while a container bound has
 * its response and its log entry built by two separate calls. Each result is built from the
 * arguments alone, without reading the session.
 */
#include "session/core/request_answer.hpp"

#include <fmt/format.h>

#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"
#include "session/world/container_store.hpp"

namespace vyr::server {

namespace {

protocol::RequestRejectStatus reject_status(const SessionError& error) {
    using protocol::RequestRejectStatus;
    if (std::holds_alternative<session_errors::PlayerNotConnected>(error))
        return RequestRejectStatus::PlayerNotConnected;
    if (std::holds_alternative<session_errors::PlayerNotInCell>(error)) return RequestRejectStatus::PlayerNotInCell;
    if (std::holds_alternative<session_errors::UnknownCell>(error)) return RequestRejectStatus::UnknownCell;
    // Any other variant shares this status, so only the debug text tells such errors apart.
    return RequestRejectStatus::Rejected;
}

}  // namespace

protocol::ServerResponse rejected_response(const SessionError& error) {
    return protocol::ServerResponse{
        protocol::ServerResponse::Rejected{reject_status(error), fmt::format("{:?}", error)}};
}

namespace request_answers {

RequestAnswer refused(std::string_view log_message, const SessionError& error) {
    // `log_message` is kept as a view, so its characters must outlive the answer, as a string
    // literal's do.
    return RequestAnswer{.response = rejected_response(error),
                         .refusal = RequestRefusal{log_message, fmt::format("{:?}", error)}};
}

protocol::ServerResponse created_response(const CreatedReference& answer) {
    return protocol::ServerResponse{protocol::ServerResponse::CreatedReference{
        answer.operation_id,
        answer.replayed ? protocol::ReferenceCreateOutcome::Replayed : protocol::ReferenceCreateOutcome::Created,
        answer.reference}};
}

protocol::ServerResponse container_bound_response(ContainerBound bound) {
    return protocol::ServerResponse{protocol::ServerResponse::Rejected{
        protocol::RequestRejectStatus::Rejected, fmt::format("ContainerBoundReached({})", to_string(bound))}};
}

std::optional<RequestRefusal> bound_refusal(std::optional<ContainerBound> bound) {
    // No bound gives no refusal, so a caller can pass the store's outcome on untested.
    if (!bound) return std::nullopt;
    return RequestRefusal{"container refused: a bound on what the server keeps of containers is reached",
                          std::string(to_string(*bound))};
}

}  // namespace request_answers

}  // namespace vyr::server
