// Outbound messages: one thing to send to one player.
//
// A relay or a committed event usually goes to many players. Its payload is
// built once and shared, immutable, by every recipient's message, so fanning
// it out costs one reference-count increment per recipient instead of a deep
// copy of the event.
#pragma once

#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "protocol/datagrams.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/server_events.hpp"
#include "session/core/id_sets.hpp"

namespace vyr::server {

// What one outbound message carries: a committed event (sent as a reliable
// server event) or one of the four datagram payloads.
using ServerMessage = std::variant<protocol::CommittedEvent, protocol::PlayerSnapshot, protocol::HeldObjectTransform,
                                   protocol::ObjectTransform, protocol::ActorTransform>;

// One immutable payload, shared by all messages built from it.
using SharedMessage = std::shared_ptr<const ServerMessage>;

SharedMessage share_message(ServerMessage message);

// The committed event a shared payload holds; the payload must hold an event.
const protocol::CommittedEvent& committed_event(const SharedMessage& message);

struct OutboundMessage {
    protocol::PlayerId target;
    SharedMessage message;

    const ServerMessage& payload() const { return *message; }
    // The event carried, or null for a datagram payload.
    const protocol::CommittedEvent* event() const { return std::get_if<protocol::CommittedEvent>(message.get()); }
};

using Messages = std::vector<OutboundMessage>;

// One message per recipient, in the recipients' order, all sharing `message`.
// A recipient listed twice gets two messages.
Messages target_message(std::span<const protocol::PlayerId> recipients, const SharedMessage& message);
void push_message_per_recipient(Messages& out, std::span<const protocol::PlayerId> recipients,
                                const SharedMessage& message);
// Ascending id order, as the set keeps it.
void push_message_per_set_member(Messages& out, const PlayerSet& recipients, const SharedMessage& message);

inline void append(Messages& out, Messages&& more) {
    if (out.empty()) {
        out = std::move(more);
        return;
    }
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace vyr::server
