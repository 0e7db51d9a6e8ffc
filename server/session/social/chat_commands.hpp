// The chat family: one line on the global, party or proximity channel.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// New rules forget every sender's rate window.
void set_chat_rules(Session& session, const ChatRules& rules);

SessionResult send_chat(Session& session, PlayerId sender, protocol::ChatChannel channel, std::string_view text,
                        std::uint64_t now);

Messages chat_rejected(Session& session, PlayerId sender, protocol::ChatChannel channel,
                       protocol::ChatRejectReason reason);

// Proximity chat: whether `listener` hears `sender`.
bool hears_proximity(const Session& session, const std::optional<CellId>& sender_cell,
                     const std::optional<protocol::Vec3>& sender_position, PlayerId listener);

struct ChatCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::SendChatMessage>;

    // The session clock is read once per line.
    static SessionResult on(Session& session, PlayerId actor, const M::SendChatMessage& m) {
        return send_chat(session, actor, m.channel, m.text, session.clock());
    }
};

}  // namespace vyr::server
