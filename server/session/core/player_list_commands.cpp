// The player list: who is connected, answered on the requester's stream.
#include "session/core/player_list_commands.hpp"

namespace vyr::server {

RequestAnswer answer_list_players(Session& session, PlayerId, const protocol::ClientRequest::ListPlayers&) {
    auto players = list_players(session);
    const std::size_t count = players.size();
    return RequestAnswer{.response = protocol::ServerResponse{protocol::ServerResponse::PlayerList{std::move(players)}},
                         .response_count = count};
}

}  // namespace vyr::server
