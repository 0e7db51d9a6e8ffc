// Chat lines: checked, cleaned, rate limited and sent globally, to the
// sender's party or to whoever is near enough to hear.
#include <cstdlib>

#include "log/log.hpp"
#include "session/core/interest_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/social/chat_commands.hpp"
#include "session/social/ping_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;
using protocol::ChatChannel;
using protocol::ChatRejectReason;

constexpr std::string_view target = "vyr_server::chat";

// Without positions, outdoor hearing goes by grid cells.
constexpr int proximity_grid_cells = 3;

std::string_view channel_name(ChatChannel channel) {
    switch (channel) {
    case ChatChannel::Global: return "global";
    case ChatChannel::Party: return "party";
    case ChatChannel::Proximity: return "proximity";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when a new channel is not handled here.
    return "global";
}

}  // namespace

// Clearing applies even when the rules are unchanged: a sender who had used 10 of 10 lines may
// speak again at once.
void set_chat_rules(Session& session, const ChatRules& rules) {
    session.settings.chat_rules = rules;
    session.chat_rate_limiter.clear();
}

Messages chat_rejected(Session& session, PlayerId sender, ChatChannel channel, ChatRejectReason reason) {
    return outbox::number_global(session.event_log, sender, Ev{Ev::ChatRejected{channel, reason}});
}

// The sender's cell and position are passed in, so a caller testing many listeners looks them up
// once. An unknown cell on either side means not heard.
bool hears_proximity(const Session& session, const std::optional<CellId>& sender_cell,
                     const std::optional<protocol::Vec3>& sender_position, PlayerId listener) {
    const auto [cell, position] = player_cell_and_position(session, listener);
    if (!sender_cell || !cell) return false;
    // Indoors the whole cell hears the line, whatever the distance; the radius counts only
    // outdoors.
    if (!sender_cell->is_exterior()) return *cell == *sender_cell;
    if (!cell->is_exterior() || cell->form != sender_cell->form) return false;
    // Squared distances are compared, which avoids a square root. With a radius of 4096 the limit
    // is 16,777,216: offsets of 3000, 2000 and 1000 sum to 14,000,000 and are heard, while 3000,
    // 2000 and 2000 give 17,000,000 and are not.
    if (sender_position && position) {
        const float dx = sender_position->x - position->x;
        const float dy = sender_position->y - position->y;
        const float dz = sender_position->z - position->z;
        const float radius = session.settings.chat_rules.proximity_radius_units;
        return dx * dx + dy * dy + dz * dz <= radius * radius;
    }
    // Used when either position is missing. The configured radius plays no part, and the bound is
    // inclusive on each axis: from grid x 5, a listener at 8 can hear and one at 9 cannot.
    return std::abs(int{cell->grid_x} - int{sender_cell->grid_x}) <= proximity_grid_cells &&
           std::abs(int{cell->grid_y} - int{sender_cell->grid_y}) <= proximity_grid_cells;
}

SessionResult send_chat(Session& session, PlayerId sender, const protocol::ReliableClientMessage::SendChatMessage& m) {
    const ChatChannel channel = m.channel;
    const std::uint64_t now = session.clock();
    const PlayerState* state = session.players.find(sender);
    if (state == nullptr) return std::unexpected(session_errors::PlayerNotConnected{sender});
    if (!session.settings.chat_rules.enabled)
        return chat_rejected(session, sender, channel, ChatRejectReason::Disabled);
    auto cleaned = normalize_chat_text(m.text);
    if (!cleaned) return chat_rejected(session, sender, channel, cleaned.error());
    // Runs after the cleaning, so a disabled, empty or overlong line uses up none of the sender's
    // allowance. A party line refused below for want of a party has already been counted.
    if (!session.chat_rate_limiter.allow(sender, session.settings.chat_rules.rate_limit_per_10s, now)) {
        return chat_rejected(session, sender, channel, ChatRejectReason::RateLimited);
    }

    std::vector<PlayerId> audience;
    switch (channel) {
    case ChatChannel::Global: {
        PlayerSet everyone;
        for (const auto& [id, row] : session.players) everyone.insert(id);
        audience.assign(everyone.begin(), everyone.end());
        break;
    }
    case ChatChannel::Party:
        if (!session.party.in_party(sender)) return chat_rejected(session, sender, channel, ChatRejectReason::NoParty);
        audience = party_targets(session, sender);
        break;
    case ChatChannel::Proximity: {
        // Read once before the loop, so all listeners are measured from the same spot. The sender
        // is put in the set up front and hears the line even when its own cell is unknown.
        const auto [cell, position] = player_cell_and_position(session, sender);
        PlayerSet hearers{sender};
        for (const auto& [id, row] : session.players) {
            if (id != sender && hears_proximity(session, cell, position, id)) hearers.insert(id);
        }
        audience.assign(hearers.begin(), hearers.end());
        break;
    }
    }

    // Logs the size of the text and not the text itself. It has to come before the return, which
    // moves the string out of `cleaned`.
    VYR_LOG_DEBUG(target, "chat line accepted")
        .field("sender", sender)
        .field("channel", channel_name(channel))
        .field("target_count", audience.size())
        .field("text_bytes", cleaned->size());
    return outbox::number_global(session.event_log, audience,
                                 Ev{Ev::ChatMessage{sender, state->username, channel, std::move(*cleaned), now}});
}

}  // namespace vyr::server
