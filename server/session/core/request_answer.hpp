// The answer to a client request, given on the stream that carried it, and
// the helpers the request families build it with.
//
//     RequestAnswer answer_environment_snapshot(Session&, PlayerId requester, const R::EnvironmentSnapshot&);
//
//     struct EnvironmentCommands {
//         using answers = handlers<&answer_environment_snapshot>;
//     };
//
// A request that changes durable state sets `save`; the write happens only
// for a kind its family's `durable_answers` list names (command_family.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/server_responses.hpp"
#include "session/core/outbound.hpp"
#include "session/core/session_error.hpp"

namespace vyr::server {

struct CreatedReference;
enum class ContainerBound : std::uint8_t;

// A session refusal of a request, for the front end's WARN line (which names
// the connection and the request id, unknown here).
struct RequestRefusal {
    std::string_view log_message;
    std::string error;  // its debug text
};

// The answer to one client request, given on the stream that carried it.
struct RequestAnswer {
    protocol::ServerResponse response;  // the answer, or its rejection
    std::size_t response_count = 0;     // what the answer holds, for its log line; 0 for a rejection
    Messages outbound{};                // sent before the answer, after the runtime lock is released
    // Set when the request changed durable state: the save file is written
    // before `outbound` is sent and the answer given.
    bool save = false;
    std::optional<RequestRefusal> refusal{};
    // A repeat of an answer whose change is durable: the save take that
    // holds that change (Session::save_takes). It is answered at once when
    // a write of that take, or a later one, succeeded, and otherwise waits
    // for a save with the first answer. None: `save` alone decides.
    std::optional<std::uint64_t> saved_in_take{};
};

// The rejection of a request the session refused: the error's debug text,
// with the status its variant maps to.
protocol::ServerResponse rejected_response(const SessionError& error);

namespace request_answers {

// A refused request: its rejection, and the line the front end logs.
RequestAnswer refused(std::string_view log_message, const SessionError& error);

// A reference creation's answer, first or repeated.
protocol::ServerResponse created_response(const CreatedReference& answer);

// A container request a bound of the container store refused: answered with
// its status like any refusal, and logged by the front end.
std::optional<RequestRefusal> bound_refusal(std::optional<ContainerBound> bound);
// The answer to a container seed refused by a bound: response `Rejected`,
// status `Rejected`, text "ContainerBoundReached(<bound>)".
protocol::ServerResponse container_bound_response(ContainerBound bound);

}  // namespace request_answers

}  // namespace vyr::server
