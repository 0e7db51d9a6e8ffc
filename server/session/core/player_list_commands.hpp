// The player list family: who is connected, asked as a request and answered
// on the stream.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

RequestAnswer answer_list_players(Session& session, PlayerId requester, const protocol::ClientRequest::ListPlayers&);

struct PlayerListCommands {
    using serves = handlers<>;
    using answers = handlers<&answer_list_players>;
};

}  // namespace vyr::server
