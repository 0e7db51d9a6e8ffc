// The party messages: invites, answers and leaving, and what every affected
// player is told when its party changes.
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server::party";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

}  // namespace

SessionResult Session::invite_to_party(PlayerId inviter, PlayerId invitee) {
    const PlayerState* state = players.find(inviter);
    if (state == nullptr) return std::unexpected(not_connected(inviter));
    if (!players.contains(invitee)) return std::unexpected(not_connected(invitee));

    if (auto invited = party.invite(inviter, invitee); !invited) {
        if (log::CausedBy::admit(log::CausedLine::PartyRefused)) {
            VYR_LOG_WARN(target, "party invite refused")
                .field("inviter", inviter)
                .field("invitee", invitee)
                .field("error", invited.error());
        }
        return Messages{};
    }
    VYR_LOG_INFO(target, "party invite sent").field("inviter", inviter).field("invitee", invitee);
    return Messages{{invitee, number_global(Ev{Ev::PartyInvited{inviter, state->username}})}};
}

SessionResult Session::respond_to_party_invite(PlayerId invitee, PlayerId inviter, bool accept) {
    if (!players.contains(invitee)) return std::unexpected(not_connected(invitee));
    if (!accept) {
        party.decline(invitee, inviter);
        VYR_LOG_INFO(target, "party invite declined").field("invitee", invitee).field("inviter", inviter);
        return Messages{};
    }
    auto members = party.accept(invitee, inviter);
    if (!members) {
        if (log::CausedBy::admit(log::CausedLine::PartyRefused)) {
            VYR_LOG_WARN(target, "party invite could not be accepted")
                .field("invitee", invitee)
                .field("inviter", inviter)
                .field("error", members.error());
        }
        return Messages{};
    }
    VYR_LOG_INFO(target, "party invite accepted")
        .field("invitee", invitee)
        .field("inviter", inviter)
        .field("members", members->size());
    return party_roster_events(std::move(*members));
}

SessionResult Session::leave_party(PlayerId player) {
    if (!players.contains(player)) return std::unexpected(not_connected(player));
    // Who sees the leaver's ping is read before the registry changes, so the
    // members who stay are told it is gone, and not just the leaver.
    const std::vector<PlayerId> ping_audience = party_targets(player);
    PlayerSet affected = party.leave(player);
    if (affected.empty()) return Messages{};

    Messages out;
    if (pings.remove(player)) {
        push_message_per_recipient(out, ping_audience, number_global(Ev{Ev::PingCleared{player}}));
    }
    VYR_LOG_INFO(target, "left party").field("player_id", player);
    affected.insert(player);
    append(out, party_roster_events(std::move(affected)));
    return out;
}

Messages Session::party_roster_events(PlayerSet affected) {
    Messages out;
    for (const PlayerId recipient : affected) {
        std::vector<protocol::PartyMember> members;
        for (const PlayerId member : party.members_of(recipient)) {
            protocol::PartyMember row;
            row.player_id = member;
            if (const PlayerState* state = players.find(member)) {
                row.username = state->username;
                row.avatar_url = state->avatar_url;
            }
            if (const protocol::PlayerVitals* vitals = reports.vitals_of(member)) row.vitals = *vitals;
            if (const std::string* location = reports.location_of(member)) row.location = *location;
            members.push_back(std::move(row));
        }
        out.push_back({recipient, number_global(Ev{Ev::PartyUpdated{std::move(members)}})});
    }
    // The map marker of each is re-sent at once under the new party.
    for (const PlayerId player : affected) presentation.forget_player(player);
    for (const PlayerId player : affected) {
        if (!players.contains(player)) continue;
        append(out, map_position_events_for_subject(player));
        append(out, ping_resync_for_player(player));
    }
    return out;
}

}  // namespace vyr::server
