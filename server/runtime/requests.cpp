// Client requests answered on their stream: the state a client asks for, read
// from the session under the runtime lock.
#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace vyr::server {

namespace {

using R = protocol::ClientRequest;
using protocol::ServerResponse;

RequestAnswer not_served(std::string_view kind) {
    // The world-state requests need stores this server does not keep yet.
    return RequestAnswer{ServerResponse{ServerResponse::Rejected{protocol::RequestRejectStatus::Rejected,
                                                                 fmt::format("{} requests are not served by this server",
                                                                             kind)}},
                         0, {}};
}

}  // namespace

RequestAnswer SessionRuntime::answer_request(PlayerId, const protocol::ClientRequest& request) {
    if (request.is<R::ListPlayers>()) {
        auto players = session_.list_players();
        const std::size_t count = players.size();
        return RequestAnswer{ServerResponse{ServerResponse::PlayerList{std::move(players)}}, count, {}};
    }
    if (const auto* asked = request.get_if<R::WorldMutationsForCell>()) {
        auto records = session_.world_mutations_for_cell(asked->cell);
        const std::size_t count = records.size();
        return RequestAnswer{ServerResponse{ServerResponse::WorldMutationsForCell{std::move(records)}}, count, {}};
    }
    if (const auto* asked = request.get_if<R::EnvironmentSnapshot>()) {
        // Only a snapshot the server holds is answered; for a scope nobody
        // has reported the client keeps its own weather and time instead of
        // taking a made-up default as if someone had reported it.
        std::optional<protocol::EnvironmentSnapshot> snapshot;
        if (const protocol::EnvironmentSnapshot* stored = session_.stored_environment_snapshot(asked->scope)) {
            snapshot = *stored;
        }
        const std::size_t count = snapshot ? 1 : 0;
        return RequestAnswer{ServerResponse{ServerResponse::EnvironmentSnapshot{std::move(snapshot)}}, count, {}};
    }
    return not_served(std::visit(
        [](const auto& kind) -> std::string_view { return std::decay_t<decltype(kind)>::type_name; }, request.value));
}

}  // namespace vyr::server
