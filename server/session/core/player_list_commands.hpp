// The player list family: who is connected, asked as a request and answered
// on the stream.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct PlayerListCommands {
    using R = protocol::ClientRequest;
    using serves = kinds<>;
    using answers = kinds<R::ListPlayers>;

    static RequestAnswer answer(Session& session, PlayerId, const R::ListPlayers&) {
        auto players = list_players(session);
        const std::size_t count = players.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::PlayerList{std::move(players)}},
            .response_count = count};
    }
};

}  // namespace vyr::server
