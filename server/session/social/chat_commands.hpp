// The chat family: one line on the global, party or proximity channel.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct ChatCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::SendChatMessage>;

    // The session clock is read once per line.
    static SessionResult on(Session& session, PlayerId actor, const M::SendChatMessage& m) {
        return session.send_chat(actor, m.channel, m.text, session.clock_now_secs());
    }
};

}  // namespace vyr::server
