// Admitting a proven identity and tearing a player down when its connection
// ends.
#include <vector>

#include "log/log.hpp"
#include "protocol/primitives.hpp"
#include "session/core/session.hpp"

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
    cells.begin_world_liveness(player_id, clock());

    out.push_back({player_id, number_global(Ev{Ev::GameplayRulesUpdated{settings.gameplay_rules}})});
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

// The teardown, one step per store that forgets players. Each step below
// tells the players what the player's departure changes, so the order is
// part of what they see: the ping goes first, while the party still names
// who saw it; then held objects and the seat; then the player's own state
// (vitals and locations, the downed record, the map-position slot, the relay
// budgets, the last scripted operation, the chat window, the contested
// states) and the admin grant; then the party, the cells, the environment
// leases, the interest and last the player table.
using DisconnectOrder =
    store_types<PingState, WorldObjectStore, FurnitureStore, PlayerReportStore, DownedState, PresentationState,
                ReferenceAnimationRelay, ActorVoiceLineRelay, ActorAnimationEventRelay, ScriptedOperationStore,
                ChatRateLimiter, ContestedStateTable, AdminState, PartyRegistry, CellAuthorityStore,
                EnvironmentStateStore, InterestStore, InterestEdges, PlayerTable>;
static_assert(store_checks::forgetting_stores_are(SessionStoreTypes{}, DisconnectOrder{}),
              "the teardown forgets the player in every store that declares ForgetsOnDisconnect, once");

using Done = std::expected<void, SessionError>;

template <>
Done Session::forget_on_disconnect<PingState>(PlayerId player, Messages& out) {
    append(out, clear_ping_if_active(player));
    return {};
}
template <>
Done Session::forget_on_disconnect<WorldObjectStore>(PlayerId player, Messages& out) {
    append(out, release_all_held_objects(player));
    return {};
}
template <>
Done Session::forget_on_disconnect<FurnitureStore>(PlayerId player, Messages& out) {
    append(out, vacate_held_seat(player, "disconnected"));
    return {};
}
template <>
Done Session::forget_on_disconnect<PlayerReportStore>(PlayerId player, Messages&) {
    reports.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<DownedState>(PlayerId player, Messages&) {
    forget_downed(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<PresentationState>(PlayerId player, Messages&) {
    presentation.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<ReferenceAnimationRelay>(PlayerId player, Messages&) {
    reference_animations.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<ActorVoiceLineRelay>(PlayerId player, Messages&) {
    actor_voice_lines.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<ActorAnimationEventRelay>(PlayerId player, Messages&) {
    actor_animation_events.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<ScriptedOperationStore>(PlayerId player, Messages&) {
    scripted_operations.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<ChatRateLimiter>(PlayerId player, Messages&) {
    chat_rate_limiter.forget(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<ContestedStateTable>(PlayerId player, Messages&) {
    contested_states.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<AdminState>(PlayerId player, Messages&) {
    admin.forget(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<PartyRegistry>(PlayerId player, Messages& out) {
    const PlayerSet left_behind = party.forget(player);
    if (!left_behind.empty()) append(out, party_roster_events(left_behind));
    return {};
}
template <>
Done Session::forget_on_disconnect<CellAuthorityStore>(PlayerId player, Messages& out) {
    if (const PlayerState* state = players.find(player); state != nullptr && state->cell) {
        SessionResult left = leave_current_cell(player, true);
        if (!left) return std::unexpected(std::move(left.error()));
        append(out, std::move(*left));
    }
    append(out, unload_all_simulation_cells(player));
    // After the unloads: a successor is picked among the other loaders, so the
    // leaving player's liveness is read by nobody from here on.
    cells.forget_player(player);
    return {};
}
template <>
Done Session::forget_on_disconnect<EnvironmentStateStore>(PlayerId player, Messages& out) {
    append(out, release_environment_leases(player));
    return {};
}
template <>
Done Session::forget_on_disconnect<InterestStore>(PlayerId player, Messages& out) {
    append(out, clear_interest_impl(player, false));
    return {};
}
template <>
Done Session::forget_on_disconnect<InterestEdges>(PlayerId, Messages&) {
    // Forgotten with the interest above: every clearing of a player's
    // interest forgets its edges too (clear_interest_impl).
    return {};
}
template <>
Done Session::forget_on_disconnect<PlayerTable>(PlayerId player, Messages&) {
    players.forget_player(player);
    return {};
}

template <class... Stores>
Done Session::forget_in_order(store_types<Stores...>, PlayerId player, Messages& out) {
    Done done;
    // Stops at the first failing step.
    (void)((done = forget_on_disconnect<Stores>(player, out)).has_value() && ...);
    return done;
}

SessionResult Session::disconnect_player(PlayerId player_id) {
    if (players.find(player_id) == nullptr) return std::unexpected(not_connected(player_id));

    Messages out;
    if (Done done = forget_in_order(DisconnectOrder{}, player_id, out); !done) return std::unexpected(done.error());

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
