// Admitting a proven identity and tearing a player down when its connection
// ends.
#include <vector>

#include "log/log.hpp"
#include "protocol/primitives.hpp"
#include "session/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

}  // namespace

std::expected<ConnectedPlayer, SessionError> Session::connect_player_with_identity(const IdentityKey& key,
                                                                                   const PlayerIdentity& identity) {
    // Drawn before admission is decided: a refused new identity leaves a gap
    // in the numbering.
    const std::optional<PlayerId> drawn = players.id_for(key);
    // The front end logs the refusal with the error.
    if (!drawn) return std::unexpected(SessionError{session_errors::PlayerIdsExhausted{}});
    const PlayerId player_id = *drawn;

    SessionResult joined = connect_player(player_id, identity);
    if (!joined) return std::unexpected(std::move(joined.error()));
    players.remember_identity(key, player_id);
    // A game may restart its report counters after a reconnect.
    quests.reset_for_connect(player_id);
    global_variables.reset_for_connect(player_id);

    // First in the list, but numbered after everything the join drew.
    Messages out;
    out.reserve(joined->size() + 1);
    out.push_back({player_id, number_global(Ev{Ev::IdentityAccepted{player_id}})});
    out.insert(out.end(), std::make_move_iterator(joined->begin()), std::make_move_iterator(joined->end()));
    return ConnectedPlayer{player_id, std::move(out)};
}

SessionResult Session::connect_player(PlayerId player_id, const PlayerIdentity& identity) {
    Messages out;
    if (players.contains(player_id)) {
        VYR_LOG_WARN(target, "player reconnected, displacing the stale registration").field("player_id", player_id);
        // The player limit does not apply here: the count does not grow.
        SessionResult displaced = disconnect_player(player_id);
        if (!displaced) return displaced;
        out = std::move(*displaced);
    } else if (players.full()) {
        VYR_LOG_WARN(target, "refused connect: server is full")
            .field("player_id", player_id)
            .field("player_count", players.size())
            .field("max_players", players.max_players());
        return std::unexpected(SessionError{session_errors::ServerFull{players.max_players()}});
    }

    const PlayerState& state = players.admit(player_id, identity);
    cells.begin_world_liveness(player_id, clock_());

    out.push_back({player_id, number_global(Ev{Ev::GameplayRulesUpdated{gameplay_rules_}})});
    out.push_back(admin_status_message(player_id, admin_status_for(player_id)));

    const SharedMessage joined = commit_global(Ev{Ev::PlayerJoined{player_id, state.username, state.avatar_url}});
    VYR_LOG_INFO(target, "player connected")
        .field("player_id", player_id)
        .field("protocol_version", protocol::protocol_version)
        .field("player_count", players.size())
        .field("event_sequence", committed_event(joined).sequence);
    append(out, broadcast_global(joined));

    append(out, connect_environment_player(player_id));
    append(out, map_positions_known_to(player_id));
    append(out, ping_resync_for_player(player_id));
    return out;
}

SessionResult Session::disconnect_player(PlayerId player_id) {
    const PlayerState* state = players.find(player_id);
    if (state == nullptr) return std::unexpected(not_connected(player_id));

    // The ping goes first, while the party still names who saw it.
    Messages out = clear_ping_if_active(player_id);
    append(out, release_all_held_objects(player_id));
    append(out, vacate_held_seat(player_id, "disconnected"));

    const PlayerSet left_behind = party.forget(player_id);
    // The player's own state goes before the admin and party steps: vitals
    // and locations, the downed record, the map-position slot, the relay
    // budgets, then the contested states.
    reports.forget_player(player_id);
    forget_downed(player_id);
    presentation.forget_player(player_id);
    reference_animations.forget_player(player_id);
    actor_voice_lines.forget_player(player_id);
    actor_animation_events.forget_player(player_id);
    last_scripted_operation_.erase(player_id);
    chat_rate_limiter.forget(player_id);
    contested_states.forget_player(player_id);

    admin.forget(player_id);
    if (!left_behind.empty()) append(out, party_roster_events(left_behind));

    // Each step below tells the players what the player's departure changes,
    // so the order is part of what they see.
    if (state->cell) {
        SessionResult left = leave_current_cell(player_id, true);
        if (!left) return left;
        append(out, std::move(*left));
    }
    append(out, unload_all_simulation_cells(player_id));
    // After the unloads: a successor is picked among the other loaders, so the
    // leaving player's liveness is read by nobody from here on.
    cells.forget_player(player_id);
    append(out, release_environment_leases(player_id));
    append(out, clear_interest_impl(player_id, false));
    players.forget_player(player_id);

    const SharedMessage left = commit_global(Ev{Ev::PlayerLeft{player_id}});
    VYR_LOG_INFO(target, "player disconnected")
        .field("player_id", player_id)
        .field("protocol_version", protocol::protocol_version)
        .field("player_count", players.size())
        .field("event_sequence", committed_event(left).sequence);
    append(out, broadcast_global(left));
    return out;
}

}  // namespace vyr::server
