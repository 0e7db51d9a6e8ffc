/*
 * Fans one server message out to many players without copying its content: the message is moved
 * once into shared, immutable storage, and an entry pairing a player with that shared message is
 * appended for each recipient.
 */
#include "vyr/server/outbound.hpp"

namespace vyr::server {

SharedMessage share_message(ServerMessage message) { return std::make_shared<const ServerMessage>(std::move(message)); }

// The message must hold a CommittedEvent, as std::get throws otherwise. The reference is valid
// only while the shared message lives.
const protocol::CommittedEvent& committed_event(const SharedMessage& message) {
    return std::get<protocol::CommittedEvent>(*message);
}

Messages target_message(std::span<const protocol::PlayerId> recipients, const SharedMessage& message) {
    Messages out;
    push_message_per_recipient(out, recipients, message);
    return out;
}

// Appends after whatever out already holds; a player listed twice gets two entries.
void push_message_per_recipient(Messages& out, std::span<const protocol::PlayerId> recipients,
                                const SharedMessage& message) {
    out.reserve(out.size() + recipients.size());
    for (const protocol::PlayerId target : recipients) out.push_back(OutboundMessage{target, message});
}

void push_message_per_set_member(Messages& out, const PlayerSet& recipients, const SharedMessage& message) {
    out.reserve(out.size() + recipients.size());
    for (const protocol::PlayerId target : recipients) out.push_back(OutboundMessage{target, message});
}

}  // namespace vyr::server
