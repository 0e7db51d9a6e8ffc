// Player-state relays: movement snapshots and the reports players make about
// themselves, each kept per player and relayed to the audience its kind
// allows; and the gameplay rules every player is told.
#include "session/relay/player_relay_commands.hpp"
#include "log/log.hpp"
#include "protocol/primitives.hpp"
#include "session/core/interest_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/presentation_commands.hpp"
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
    if (audience.empty()) return {};
    return outbox::number_global(session.event_log, audience, Ev{std::forward<Event>(event)});
}

}  // namespace

// Hands both peer sets to the presentation rules, which settle the audience. Vitals, attention and
// follower reports all go through here, so a change moves the three together; location, equipment,
// appearance and light choose their audience themselves.
PlayerSet vitals_audience_of(const Session& session, PlayerId reporter) {
    return session.presentation.vitals_audience(session.party.peers_of(reporter), session.interest.peers_of(reporter));
}

// Refusals come in a fixed order: not connected, wrong player id, no cell, wrong cell, stale
// sequence. Each returns before the store, so a refused snapshot leaves the previous one in place
// and reaches no peer. An accepted one is stored first, and the returned list then holds the
// interest changes, the snapshot for the peers and the map positions, in that order.
SessionResult update_player_snapshot(Session& session, PlayerId reporter, const protocol::PlayerSnapshot& snapshot) {
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));

    // A sign of life even when the snapshot is then refused.
    session.cells.record_world_tick(reporter, snapshot.world_tick, session.clock());

    // Peers receive the snapshot with the id it carries, so one naming another player would be
    // stored under the reporter and shown to peers as that other player.
    if (snapshot.player_id != reporter) {
        VYR_LOG_WARN(target, "snapshot rejected: player id mismatch")
            .field("player_id", reporter)
            .field("actual_player_id", snapshot.player_id);
        return std::unexpected(SessionError{session_errors::SnapshotPlayerMismatch{reporter, snapshot.player_id}});
    }
    // The connection check at the top is what lets find be dereferenced without a test.
    const PlayerState& state = *session.players.find(reporter);
    if (!state.cell) {
        VYR_LOG_WARN(target, "snapshot rejected: player is not in a cell").field("player_id", reporter);
        return std::unexpected(SessionError{session_errors::PlayerNotInCell{reporter}});
    }
    // Dereferencing the cell relies on the empty test just above. A snapshot that still names the
    // previous cell after the player has changed cell ends here.
    if (snapshot.cell_id != *state.cell) {
        VYR_LOG_WARN(target, "snapshot rejected: cell mismatch")
            .field("player_id", reporter)
            .field("expected_cell", *state.cell)
            .field("actual_cell", snapshot.cell_id);
        return std::unexpected(
            SessionError{session_errors::SnapshotCellMismatch{reporter, *state.cell, snapshot.cell_id}});
    }
    // Equal counts as stale, so a duplicated datagram is dropped like a late one: with 41 stored,
    // 40 and 41 are refused and 42 passes. Only the movement sequence decides; the animation
    // sequence is merely logged. A player's first snapshot has nothing to compare with and passes.
    if (state.latest_snapshot && state.latest_snapshot->movement.sequence >= snapshot.movement.sequence) {
        VYR_LOG_WARN(target, "snapshot rejected: stale sequence")
            .field("player_id", reporter)
            .field("movement_sequence", snapshot.movement.sequence.value)
            .field("latest_movement_sequence", state.latest_snapshot->movement.sequence.value)
            .field("animation_sequence", snapshot.animation.sequence.value)
            .field("latest_animation_sequence", state.latest_snapshot->animation.sequence.value);
        return std::unexpected(SessionError{session_errors::StaleSnapshot{reporter}});
    }
    // The stale test has to come before this line: afterwards the stored sequence is the
    // snapshot's own, and every snapshot would look like a duplicate.
    session.players.store_snapshot(reporter, snapshot);
    // Called for each accepted snapshot, dead or not, so the downed record is told of a return to
    // life as well as of a death.
    session.downed.note_snapshot(reporter, snapshot.animation.dead, session.clock(),
                                 session.settings.gameplay_rules.bleedout_seconds);

    // The refresh reads the position just stored.
    Messages out = refresh_interest_after_move(session, reporter);

    // One shared payload for every peer: the datagram carries the snapshot
    // unchanged.
    const PlayerSet& peers = session.interest.peers_of(reporter);
    // The peer set is read after the refresh, so it is the one that holds for the new position.
    // Unlike the events sent through relay, the snapshot draws no number from the event log; its
    // own movement sequence orders it. Without peers no payload is built.
    if (!peers.empty()) push_message_per_set_member(out, peers, share_message(snapshot));

    // A refused slot skips only the map position; the messages gathered so far still go out. The
    // call passes no snapshot, so the position comes from session state and this must stay after
    // the store.
    if (session.presentation.take_map_position_slot(reporter, session.clock()))
        append(out, map_position_events_for_subject(session, reporter));

    // The recipients field counts all outgoing messages, not peers: three peers and two map
    // positions, with no interest changes, log 5.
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

// A report equal to the stored one is relayed again and draws a new sequence number, provided
// there is an audience. The value is stored even when there is none.
SessionResult report_vitals(Session& session, PlayerId reporter,
                            const protocol::ReliableClientMessage::ReportVitals& m) {
    const auto& vitals = m.vitals;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    session.reports.set_vitals(reporter, vitals);
    return relay(session, vitals_audience_of(session, reporter), Ev::PlayerVitalsUpdated{reporter, vitals});
}

// An unchanged value ends as an empty success, not an error: the same attention reported twice in
// a row yields one event at most.
SessionResult report_attention(Session& session, PlayerId reporter,
                               const protocol::ReliableClientMessage::ReportAttention& m) {
    const auto& attention = m.attention;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!session.reports.set_attention(reporter, attention)) return Messages{};
    return relay(session, vitals_audience_of(session, reporter), Ev::PlayerAttentionUpdated{reporter, attention});
}

// A report without a follower is relayed too when it clears a stored one, so that peers drop the
// follower they were shown. Clearing when nothing is stored sends nothing.
SessionResult report_follower(Session& session, PlayerId reporter,
                              const protocol::ReliableClientMessage::ReportFollower& m) {
    const auto& follower = m.follower;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!session.reports.set_follower(reporter, follower)) return Messages{};
    return relay(session, vitals_audience_of(session, reporter), Ev::PlayerFollowerUpdated{reporter, follower});
}

SessionResult report_location(Session& session, PlayerId reporter,
                              const protocol::ReliableClientMessage::ReportLocation& m) {
    const auto& location = m.location;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    // The text is stored even while the party is empty. Repeating it after somebody joins
    // therefore counts as unchanged and relays nothing, so a newcomer cannot rely on the next
    // report to learn it.
    if (!session.reports.set_location(reporter, location)) return Messages{};
    // Location text goes to the party only, whatever the presentation rules.
    return relay(session, session.party.peers_of(reporter), Ev::PlayerLocationUpdated{reporter, location});
}

// Goes to the interest peers whatever the presentation rules say; a party member who is not among
// them is not told. There is no test for change, so each report is passed on.
SessionResult report_equipment(Session& session, PlayerId reporter,
                               const protocol::ReliableClientMessage::ReportEquipment& m) {
    const auto& equipment = m.equipment;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    session.reports.set_equipment(reporter, equipment);
    return relay(session, session.interest.peers_of(reporter), Ev::RemoteEquipment{reporter, equipment});
}

// Follows the same path as equipment: overwrite the stored value, then relay it to the interest
// peers, changed or not.
SessionResult report_appearance(Session& session, PlayerId reporter,
                                const protocol::ReliableClientMessage::ReportAppearance& m) {
    const auto& appearance = m.appearance;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    session.reports.set_appearance(reporter, appearance);
    return relay(session, session.interest.peers_of(reporter), Ev::RemoteAppearance{reporter, appearance});
}

// Shares its audience with equipment and appearance, but a light state equal to the stored one
// stops here and draws no sequence number.
SessionResult report_player_light(Session& session, PlayerId reporter,
                                  const protocol::ReliableClientMessage::ReportPlayerLight& m) {
    const auto& light = m.light;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    if (!session.reports.set_light(reporter, light)) return Messages{};
    return relay(session, session.interest.peers_of(reporter), Ev::PlayerLightUpdated{reporter, light});
}

}  // namespace vyr::server
