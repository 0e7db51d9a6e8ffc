// Player-state relays: movement snapshots and the reports players make about
// themselves, each kept per player and relayed to the audience its kind
// allows; and the gameplay rules every player is told.
#include "log/log.hpp"
#include "protocol/primitives.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

std::string xyz(const protocol::Vec3& v) { return fmt::format("({}, {}, {})", v.x, v.y, v.z); }
std::string xyz(const protocol::EulerAngles& r) { return fmt::format("({}, {}, {})", r.pitch, r.yaw, r.roll); }

// One event, one sequence number, one message per audience member; nothing
// (and no number drawn) for an empty audience.
template <class Event>
Messages relay(Session& session, const PlayerSet& audience, Event&& event) {
    Messages out;
    if (audience.empty()) return out;
    out.reserve(audience.size());
    push_message_per_set_member(out, audience, session.number_global(Ev{std::forward<Event>(event)}));
    return out;
}

}  // namespace

PlayerSet Session::vitals_audience_of(PlayerId reporter) const {
    return presentation.vitals_audience(party.peers_of(reporter), interest.peers_of(reporter));
}

SessionResult Session::update_player_snapshot(PlayerId reporter, const protocol::PlayerSnapshot& snapshot) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));

    // A sign of life even when the snapshot is then refused.
    cells.record_world_tick(reporter, snapshot.world_tick, clock());

    if (snapshot.player_id != reporter) {
        VYR_LOG_WARN(target, "snapshot rejected: player id mismatch")
            .field("player_id", reporter)
            .field("actual_player_id", snapshot.player_id);
        return std::unexpected(SessionError{session_errors::SnapshotPlayerMismatch{reporter, snapshot.player_id}});
    }
    const PlayerState& state = *players.find(reporter);
    if (!state.cell) {
        VYR_LOG_WARN(target, "snapshot rejected: player is not in a cell").field("player_id", reporter);
        return std::unexpected(SessionError{session_errors::PlayerNotInCell{reporter}});
    }
    if (snapshot.cell_id != *state.cell) {
        VYR_LOG_WARN(target, "snapshot rejected: cell mismatch")
            .field("player_id", reporter)
            .field("expected_cell", *state.cell)
            .field("actual_cell", snapshot.cell_id);
        return std::unexpected(
            SessionError{session_errors::SnapshotCellMismatch{reporter, *state.cell, snapshot.cell_id}});
    }
    if (state.latest_snapshot && state.latest_snapshot->movement.sequence >= snapshot.movement.sequence) {
        VYR_LOG_WARN(target, "snapshot rejected: stale sequence")
            .field("player_id", reporter)
            .field("movement_sequence", snapshot.movement.sequence.value)
            .field("latest_movement_sequence", state.latest_snapshot->movement.sequence.value)
            .field("animation_sequence", snapshot.animation.sequence.value)
            .field("latest_animation_sequence", state.latest_snapshot->animation.sequence.value);
        return std::unexpected(SessionError{session_errors::StaleSnapshot{reporter}});
    }
    players.store_snapshot(reporter, snapshot);
    note_downed_from_snapshot(reporter, snapshot.animation.dead);

    // The refresh reads the position just stored.
    Messages out = refresh_interest_after_move(reporter);

    // One shared payload for every peer: the datagram carries the snapshot
    // unchanged.
    const PlayerSet& peers = interest.peers_of(reporter);
    if (!peers.empty()) push_message_per_set_member(out, peers, share_message(snapshot));

    if (presentation.take_map_position_slot(reporter, clock())) append(out, map_position_events_for_subject(reporter));

    VYR_LOG_TRACE(target, "player snapshot accepted")
        .field("player_id", reporter)
        .field("cell", snapshot.cell_id)
        .field("protocol_version", protocol::protocol_version)
        .field("movement_sequence", snapshot.movement.sequence.value)
        .field("animation_sequence", snapshot.animation.sequence.value)
        .field("position", xyz(snapshot.movement.position))
        .field("rotation", xyz(snapshot.movement.rotation))
        .field("velocity", xyz(snapshot.movement.linear_velocity))
        .field("locomotion", static_cast<unsigned>(snapshot.animation.locomotion))
        .field("weapon_drawn", snapshot.animation.weapon_drawn)
        .field("aiming", snapshot.animation.aiming)
        .field("recipients", out.size());
    return out;
}

SessionResult Session::report_vitals(PlayerId reporter, const protocol::PlayerVitals& vitals) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    reports.set_vitals(reporter, vitals);
    return relay(*this, vitals_audience_of(reporter), Ev::PlayerVitalsUpdated{reporter, vitals});
}

SessionResult Session::report_attention(PlayerId reporter, protocol::PlayerAttention attention) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!reports.set_attention(reporter, attention)) return Messages{};
    return relay(*this, vitals_audience_of(reporter), Ev::PlayerAttentionUpdated{reporter, attention});
}

SessionResult Session::report_follower(PlayerId reporter, const std::optional<protocol::ReferenceIdentity>& follower) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!reports.set_follower(reporter, follower)) return Messages{};
    return relay(*this, vitals_audience_of(reporter), Ev::PlayerFollowerUpdated{reporter, follower});
}

SessionResult Session::report_location(PlayerId reporter, const std::string& location) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!reports.set_location(reporter, location)) return Messages{};
    // Location text goes to the party only, whatever the presentation rules.
    return relay(*this, party.peers_of(reporter), Ev::PlayerLocationUpdated{reporter, location});
}

SessionResult Session::report_equipment(PlayerId reporter, const protocol::EquipmentSet& equipment) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    reports.set_equipment(reporter, equipment);
    return relay(*this, interest.peers_of(reporter), Ev::RemoteEquipment{reporter, equipment});
}

SessionResult Session::report_appearance(PlayerId reporter, const protocol::AppearanceSet& appearance) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    reports.set_appearance(reporter, appearance);
    return relay(*this, interest.peers_of(reporter), Ev::RemoteAppearance{reporter, appearance});
}

SessionResult Session::report_player_light(PlayerId reporter, const protocol::PlayerLightState& light) {
    if (!players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!reports.set_light(reporter, light)) return Messages{};
    return relay(*this, interest.peers_of(reporter), Ev::PlayerLightUpdated{reporter, light});
}

Messages Session::set_gameplay_rules(const protocol::GameplayRules& rules) {
    if (rules == settings.gameplay_rules) return {};
    settings.gameplay_rules = rules;
    presentation.set_rules(rules.presentation);

    Messages out;
    // Pings switched off disappear at once; a new duration alone leaves the
    // active ones as they are.
    if (!rules.pings_enabled) {
        for (const PlayerId owner : pings.owners()) append(out, clear_ping_if_active(owner));
    }
    // Each player's copy takes its own number.
    for (const auto& [id, state] : players) {
        out.push_back({id, number_global(Ev{Ev::GameplayRulesUpdated{rules}})});
    }
    for (const auto& [id, state] : players) append(out, map_position_events_for_subject(id));
    return out;
}

}  // namespace vyr::server
