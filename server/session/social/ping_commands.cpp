// Party pings: one short-lived marker per player, shown to the player's
// party targets, replaced, cleared or expired.
#include "log/log.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server::pings";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

std::string_view anchor_name(const protocol::PingAnchor& anchor) {
    if (anchor.is<protocol::PingAnchor::Reference>()) return "reference";
    if (anchor.is<protocol::PingAnchor::Player>()) return "player";
    return "point";
}

}  // namespace

std::vector<PlayerId> Session::party_targets(PlayerId player) const {
    PlayerSet targets = party.members_of(player);
    targets.insert(player);
    std::vector<PlayerId> connected;
    connected.reserve(targets.size());
    for (const PlayerId member : targets) {
        if (players.contains(member)) connected.push_back(member);
    }
    return connected;
}

SessionResult Session::create_ping(PlayerId owner, const CellId& cell, const protocol::Vec3& position,
                                   const protocol::PingAnchor& anchor) {
    if (!players.contains(owner)) return std::unexpected(not_connected(owner));
    if (!settings.gameplay_rules.pings_enabled || settings.gameplay_rules.ping_duration_seconds == 0) return Messages{};

    const protocol::ActivePing ping =
        pings.create(owner, cell, position, anchor, clock(), settings.gameplay_rules.ping_duration_seconds);
    const std::vector<PlayerId> targets = party_targets(owner);
    VYR_LOG_INFO(target, "party ping created")
        .field("player_id", owner)
        .field("ping_id", ping.ping_id)
        .field("target_count", targets.size())
        .field("anchor", anchor_name(anchor));
    return target_message(targets, number_global(Ev{Ev::PingCreated{ping}}));
}

SessionResult Session::clear_ping(PlayerId owner) {
    if (!players.contains(owner)) return std::unexpected(not_connected(owner));
    if (!pings.remove(owner)) return Messages{};
    const std::vector<PlayerId> targets = party_targets(owner);
    VYR_LOG_INFO(target, "party ping cleared").field("player_id", owner).field("target_count", targets.size());
    return target_message(targets, number_global(Ev{Ev::PingCleared{owner}}));
}

Messages Session::clear_ping_if_active(PlayerId player) {
    if (!pings.remove(player)) return {};
    const std::vector<PlayerId> targets = party_targets(player);
    if (targets.empty()) return {};
    return target_message(targets, number_global(Ev{Ev::PingCleared{player}}));
}

Messages Session::expire_pings() {
    if (pings.empty()) return {};
    Messages out;
    for (const PlayerId owner : pings.remove_expired(clock())) {
        const std::vector<PlayerId> targets = party_targets(owner);
        if (targets.empty()) continue;
        append(out, target_message(targets, number_global(Ev{Ev::PingCleared{owner}})));
    }
    return out;
}

Messages Session::ping_resync_for_player(PlayerId player) {
    Messages out;
    for (const PlayerId owner : pings.owners()) {
        out.push_back({player, number_global(Ev{Ev::PingCleared{owner}})});
    }
    for (const PlayerId member : party_targets(player)) {
        if (auto ping = pings.active_for(member)) {
            out.push_back({player, number_global(Ev{Ev::PingCreated{std::move(*ping)}})});
        }
    }
    return out;
}

}  // namespace vyr::server
