// The party messages: invites, answers and leaving, and what every affected
// player is told when its party changes.
#include "session/social/party_commands.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "session/core/outbox.hpp"
#include "session/core/presentation_commands.hpp"
#include "session/core/session.hpp"
#include "session/social/ping_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server::party";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

}  // namespace

// Both players must be connected, otherwise the call fails with a session error. A refusal by the
// registry is not an error: it yields no messages, so the inviter is told nothing and only the log
// may show it.
SessionResult invite_to_party(Session& session, PlayerId inviter,
                              const protocol::ReliableClientMessage::InviteToParty& m) {
    const PlayerId invitee = m.invitee;
    const PlayerState* state = session.players.find(inviter);
    if (state == nullptr) return std::unexpected(not_connected(inviter));
    if (!session.players.contains(invitee)) return std::unexpected(not_connected(invitee));

    if (auto invited = session.party.invite(inviter, invitee); !invited) {
        // Clients can cause this line at will, so it is written only when the limiter admits it;
        // the refusal itself does not depend on that.
        if (log::CausedBy::admit(log::CausedLine::PartyRefused)) {
            VYR_LOG_WARN(target, "party invite refused")
                .field("inviter", inviter)
                .field("invitee", invitee)
                .field("error", invited.error());
        }
        return Messages{};
    }
    VYR_LOG_INFO(target, "party invite sent").field("inviter", inviter).field("invitee", invitee);
    return outbox::number_global(session.event_log, invitee, Ev{Ev::PartyInvited{inviter, state->username}});
}

// Only the invitee's connection is checked here. Whether the inviter's offer still stands is left
// to the registry, which answers `NoSuchInvite` when it finds none.
SessionResult respond_to_party_invite(Session& session, PlayerId invitee,
                                      const protocol::ReliableClientMessage::RespondToPartyInvite& m) {
    const auto& [inviter, accept] = m;
    if (!session.players.contains(invitee)) return std::unexpected(not_connected(invitee));
    if (!accept) {
        // Declining sends nothing to either player, and declining an invite that does not exist is
        // harmless, though it is logged all the same.
        session.party.decline(invitee, inviter);
        VYR_LOG_INFO(target, "party invite declined").field("invitee", invitee).field("inviter", inviter);
        return Messages{};
    }
    auto members = session.party.accept(invitee, inviter);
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
    // The set holds the whole party after the join, not just the newcomer. When C joins A and B,
    // all three receive a roster with three rows. The size is logged above, before the set is
    // moved away.
    return party_roster_events(session, std::move(*members));
}

SessionResult leave_party(Session& session, PlayerId player, const protocol::ReliableClientMessage::LeaveParty&) {
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));
    // Who sees the leaver's ping is read before the registry changes, so the
    // members who stay are told it is gone, and not just the leaver.
    const std::vector<PlayerId> ping_audience = party_targets(session, player);
    PlayerSet affected = session.party.leave(player);
    // A player in no party ends here, before the ping is touched, so a solo player keeps its ping.
    if (affected.empty()) return Messages{};

    Messages out;
    // The ping goes before the rosters are sent, because the resync inside `party_roster_events`
    // would otherwise show the leaver its old ping again.
    if (session.pings.remove(player)) {
        outbox::number_global(out, session.event_log, ping_audience, Ev{Ev::PingCleared{player}});
    }
    VYR_LOG_INFO(target, "left party").field("player_id", player);
    // `leave` returns only the others, so the leaver is added to receive its own, now empty,
    // roster. If A leaves a party of A and B, the registry returns B alone and both are sent an
    // empty member list.
    affected.insert(player);
    append(out, party_roster_events(session, std::move(affected)));
    return out;
}

// Works from the registry as it stands, so the membership change must be complete before the call.
// The rosters come first in the output, then the map markers and pings for each connected player.
Messages party_roster_events(Session& session, PlayerSet affected) {
    Messages out;
    for (const PlayerId recipient : affected) {
        std::vector<protocol::PartyMember> members;
        // For a recipient in no party this yields no rows, and the empty `PartyUpdated` tells it
        // so.
        for (const PlayerId member : session.party.members_of(recipient)) {
            protocol::PartyMember row;
            row.player_id = member;
            // A member without a player row, vitals or a location still gets its row, with those
            // fields left at their defaults.
            if (const PlayerState* state = session.players.find(member)) {
                row.username = state->username;
                row.avatar_url = state->avatar_url;
            }
            if (const protocol::PlayerVitals* vitals = session.reports.vitals_of(member)) row.vitals = *vitals;
            if (const std::string* location = session.reports.location_of(member)) row.location = *location;
            members.push_back(std::move(row));
        }
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::PartyUpdated{std::move(members)}});
    }
    // The map marker of each is re-sent at once under the new party.
    for (const PlayerId player : affected) session.presentation.forget_player(player);
    // A separate loop, so that all affected players are forgotten before the first marker is
    // re-sent; in a single loop, a later player's reset would follow an earlier player's re-send.
    for (const PlayerId player : affected) {
        if (!session.players.contains(player)) continue;
        append(out, map_position_events_for_subject(session, player));
        append(out, ping_resync_for_player(session, player));
    }
    return out;
}

}  // namespace vyr::server
