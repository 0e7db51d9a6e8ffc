// Party pings: one short-lived marker per player, shown to the player's
// party targets, replaced, cleared or expired.
#include "session/social/ping_commands.hpp"
#include "log/log.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server::pings";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

// An anchor that is neither a reference nor a player is logged as a point.
std::string_view anchor_name(const protocol::PingAnchor& anchor) {
    if (anchor.is<protocol::PingAnchor::Reference>()) return "reference";
    if (anchor.is<protocol::PingAnchor::Player>()) return "player";
    return "point";
}

}  // namespace

// The player is added by hand because `members_of` is empty without a party; a connected solo
// player thus gets itself as the only target. The result can be empty once the player and its
// party members are all disconnected.
std::vector<PlayerId> party_targets(const Session& session, PlayerId player) {
    PlayerSet targets = session.party.members_of(player);
    targets.insert(player);
    std::vector<PlayerId> connected;
    connected.reserve(targets.size());
    for (const PlayerId member : targets) {
        if (session.players.contains(member)) connected.push_back(member);
    }
    return connected;
}

// Disabled pings and a lifetime of zero both end in success with no messages, so the client is
// told nothing. An existing ping of the owner is replaced without a `PingCleared` of its own.
SessionResult create_ping(Session& session, PlayerId owner, const protocol::ReliableClientMessage::CreatePing& m) {
    const auto& [cell, position, anchor] = m;
    if (!session.players.contains(owner)) return std::unexpected(not_connected(owner));
    if (!session.settings.gameplay_rules.pings_enabled || session.settings.gameplay_rules.ping_duration_seconds == 0)
        return Messages{};

    // The store's copy of the ping, with its new id and creation time, is what the targets
    // receive.
    const protocol::ActivePing ping = session.pings.create(owner, cell, position, anchor, session.clock(),
                                                           session.settings.gameplay_rules.ping_duration_seconds);
    const std::vector<PlayerId> targets = party_targets(session, owner);
    VYR_LOG_INFO(target, "party ping created")
        .field("player_id", owner)
        .field("ping_id", ping.ping_id)
        .field("target_count", targets.size())
        .field("anchor", anchor_name(anchor));
    return outbox::number_global(session.event_log, targets, Ev{Ev::PingCreated{ping}});
}

SessionResult clear_ping(Session& session, PlayerId owner, const protocol::ReliableClientMessage::ClearPing&) {
    if (!session.players.contains(owner)) return std::unexpected(not_connected(owner));
    // Removal reports whether there was a ping, so clearing twice sends only one event.
    if (!session.pings.remove(owner)) return Messages{};
    const std::vector<PlayerId> targets = party_targets(session, owner);
    VYR_LOG_INFO(target, "party ping cleared").field("player_id", owner).field("target_count", targets.size());
    return outbox::number_global(session.event_log, targets, Ev{Ev::PingCleared{owner}});
}

// Unlike `clear_ping`, this does not require the player to be connected and writes no log line.
// The targets come from the current party, so a caller about to change the membership must call it
// first for the old party to be told.
Messages clear_ping_if_active(Session& session, PlayerId player) {
    if (!session.pings.remove(player)) return {};
    const std::vector<PlayerId> targets = party_targets(session, player);
    if (targets.empty()) return {};
    return outbox::number_global(session.event_log, targets, Ev{Ev::PingCleared{player}});
}

Messages expire_pings(Session& session) {
    if (session.pings.empty()) return {};
    Messages out;
    // The store has already dropped these pings when the loop runs. An owner with no connected
    // targets is skipped, but its ping stays removed.
    for (const PlayerId owner : session.pings.remove_expired(session.clock())) {
        const std::vector<PlayerId> targets = party_targets(session, owner);
        if (targets.empty()) continue;
        outbox::number_global(out, session.event_log, targets, Ev{Ev::PingCleared{owner}});
    }
    return out;
}

Messages ping_resync_for_player(Session& session, PlayerId player) {
    Messages out;
    // Goes through the owners of all active pings, not just party members, because the player may
    // still show markers from a party it has left. `PingCleared` names the owner, so the ping id
    // is not needed.
    for (const PlayerId owner : session.pings.owners()) {
        outbox::number_global(out, session.event_log, player, Ev{Ev::PingCleared{owner}});
    }
    // Must follow the clears, or they would wipe the markers just sent. If B and C are party
    // members and D is not, and all three have pings, the player gets three clears and then the
    // pings of B and C.
    for (const PlayerId member : party_targets(session, player)) {
        if (auto ping = session.pings.active_for(member)) {
            outbox::number_global(out, session.event_log, player, Ev{Ev::PingCreated{std::move(*ping)}});
        }
    }
    return out;
}

}  // namespace vyr::server
