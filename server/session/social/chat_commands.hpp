// The chat family: one line on the global, party or proximity channel.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// New rules forget every sender's rate window.
void set_chat_rules(Session& session, const ChatRules& rules);

// The line is stamped with the session clock, read once per line.
SessionResult send_chat(Session& session, PlayerId sender, const protocol::ReliableClientMessage::SendChatMessage& m);

Messages chat_rejected(Session& session, PlayerId sender, protocol::ChatChannel channel,
                       protocol::ChatRejectReason reason);

// Proximity chat: whether `listener` hears `sender`.
bool hears_proximity(const Session& session, const std::optional<CellId>& sender_cell,
                     const std::optional<protocol::Vec3>& sender_position, PlayerId listener);

struct ChatCommands {
    using serves = handlers<&send_chat>;
};

}  // namespace vyr::server
