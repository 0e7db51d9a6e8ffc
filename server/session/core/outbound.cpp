#include "session/core/outbound.hpp"

#include <algorithm>

namespace vyr::server {

namespace {

// Room for `more` messages. Growing to the exact size on every call would
// reallocate each time a caller appends audience after audience to one list;
// doubling keeps that linear.
void make_room(Messages& out, std::size_t more) {
    const std::size_t needed = out.size() + more;
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

}  // namespace

SharedMessage share_message(ServerMessage message) { return std::make_shared<const ServerMessage>(std::move(message)); }

const protocol::CommittedEvent& committed_event(const SharedMessage& message) {
    return std::get<protocol::CommittedEvent>(*message);
}

Messages target_message(std::span<const protocol::PlayerId> recipients, const SharedMessage& message) {
    Messages out;
    push_message_per_recipient(out, recipients, message);
    return out;
}

void push_message_per_recipient(Messages& out, std::span<const protocol::PlayerId> recipients,
                                const SharedMessage& message) {
    make_room(out, recipients.size());
    for (const protocol::PlayerId target : recipients) out.push_back(OutboundMessage{target, message});
}

void push_message_per_set_member(Messages& out, const PlayerSet& recipients, const SharedMessage& message) {
    make_room(out, recipients.size());
    for (const protocol::PlayerId target : recipients) out.push_back(OutboundMessage{target, message});
}

}  // namespace vyr::server
