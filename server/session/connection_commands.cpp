// Admitting a proven identity and tearing a player down when its connection
// ends.
#include <vector>

#include "log/log.hpp"
#include "protocol/primitives.hpp"
#include "session/combat/downed_commands.hpp"
#include "session/connection_commands.hpp"
#include "session/core/authority_commands.hpp"
#include "session/core/cell_commands.hpp"
#include "session/core/durable_state.hpp"
#include "session/core/environment_commands.hpp"
#include "session/core/interest_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/presentation_commands.hpp"
#include "session/core/session.hpp"
#include "session/relay/held_object_commands.hpp"
#include "session/social/admin_commands.hpp"
#include "session/social/party_commands.hpp"
#include "session/social/ping_commands.hpp"
#include "session/world/furniture_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

constexpr std::string_view target = "vyr_server";

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

}  // namespace

std::expected<ConnectedPlayer, SessionError> connect_player_with_identity(Session& session, const IdentityKey& key,
                                                                          const PlayerIdentity& identity) {
    const std::optional<PlayerId> known = session.players.player_of_identity(key);
    PlayerId player_id{};
    if (known) {
        // A known identity always gets back in, whatever the identity bounds.
        player_id = *known;
    } else {
        const std::uint64_t now = session.clock();
        using Refusal = PlayerTable::IdentityRefusal;
        if (const auto refused = session.players.refuse_new_identity(identity.address_block, now)) {
            // The front end logs the refusal with the error.
            if (*refused == Refusal::IdsSpent)
                return std::unexpected(SessionError{session_errors::PlayerIdsExhausted{}});
            return std::unexpected(
                SessionError{session_errors::NewIdentityRefused{*refused == Refusal::AddressBlockShare}});
        }
        // Drawn before admission is decided: a refused new identity leaves a
        // gap in the numbering.
        const std::optional<PlayerId> drawn = session.players.draw_player_id();
        if (!drawn) return std::unexpected(SessionError{session_errors::PlayerIdsExhausted{}});
        player_id = *drawn;
    }

    SessionResult joined = connect_player(session, player_id, identity);
    if (!joined) return std::unexpected(std::move(joined.error()));
    if (known) {
        session.players.identity_connected(key, player_id, identity.address_block);
    } else {
        // What a forgotten identity held goes with it: its id is never
        // handed out again, so nothing would show its quests any more. The
        // records the stores keep stay, charged to its block as before.
        const auto holds_stored = [&session](PlayerId player) { return holds_stored_records(session, player); };
        for (const PlayerId forgotten : session.players.remember_new_identity(key, player_id, identity.address_block,
                                                                              session.clock(), holds_stored)) {
            session.quests.forget_player(forgotten);
            session.global_variables.reset_for_connect(forgotten);
        }
    }
    // A game may restart its report counters after a reconnect.
    session.quests.reset_for_connect(player_id);
    session.global_variables.reset_for_connect(player_id);

    // First in the list, but numbered after everything the join drew.
    Messages out;
    out.reserve(joined->size() + 1);
    outbox::number_global(out, session.event_log, player_id, Ev{Ev::IdentityAccepted{player_id}});
    out.insert(out.end(), std::make_move_iterator(joined->begin()), std::make_move_iterator(joined->end()));
    return ConnectedPlayer{player_id, std::move(out)};
}

SessionResult connect_player(Session& session, PlayerId player_id, const PlayerIdentity& identity) {
    Messages out;
    if (session.players.contains(player_id)) {
        VYR_LOG_WARN(target, "player reconnected, displacing the stale registration").field("player_id", player_id);
        // The player limit does not apply here: the count does not grow.
        SessionResult displaced = disconnect_player(session, player_id);
        if (!displaced) return displaced;
        out = std::move(*displaced);
    } else if (session.players.full()) {
        VYR_LOG_WARN(target, "refused connect: server is full")
            .field("player_id", player_id)
            .field("player_count", session.players.size())
            .field("max_players", session.players.max_players());
        return std::unexpected(SessionError{session_errors::ServerFull{session.players.max_players()}});
    }

    const PlayerState& state = session.players.admit(player_id, identity);
    session.cells.begin_world_liveness(player_id, session.clock());

    outbox::number_global(out, session.event_log, player_id,
                          Ev{Ev::GameplayRulesUpdated{session.settings.gameplay_rules}});
    push_admin_status(session, out, player_id, admin_status_for(session, player_id));

    const std::uint64_t joined =
        broadcast_global(session, out, Ev{Ev::PlayerJoined{player_id, state.username, state.avatar_url}});
    VYR_LOG_INFO(target, "player connected")
        .field("player_id", player_id)
        .field("protocol_version", protocol::protocol_version)
        .field("player_count", session.players.size())
        .field("event_sequence", joined);

    append(out, connect_environment_player(session, player_id));
    append(out, map_positions_known_to(session, player_id));
    append(out, ping_resync_for_player(session, player_id));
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

// One store's part of the teardown of a disconnected player. Each store that
// forgets players has its step below, and the teardown runs them in the order
// of `DisconnectOrder`; a store on that list without a step fails to build.
template <class Store>
Done forget_on_disconnect(Session&, PlayerId, Messages&) {
    static_assert(sizeof(Store) == 0, "a store that forgets players needs its teardown step");
    return {};
}

template <>
Done forget_on_disconnect<PingState>(Session& session, PlayerId player, Messages& out) {
    append(out, clear_ping_if_active(session, player));
    return {};
}
template <>
Done forget_on_disconnect<WorldObjectStore>(Session& session, PlayerId player, Messages& out) {
    append(out, release_all_held_objects(session, player));
    return {};
}
template <>
Done forget_on_disconnect<FurnitureStore>(Session& session, PlayerId player, Messages& out) {
    append(out, vacate_held_seat(session, player, "disconnected"));
    return {};
}
template <>
Done forget_on_disconnect<PlayerReportStore>(Session& session, PlayerId player, Messages&) {
    session.reports.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<DownedState>(Session& session, PlayerId player, Messages&) {
    forget_downed(session, player);
    return {};
}
template <>
Done forget_on_disconnect<PresentationState>(Session& session, PlayerId player, Messages&) {
    session.presentation.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<ReferenceAnimationRelay>(Session& session, PlayerId player, Messages&) {
    session.reference_animations.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<ActorVoiceLineRelay>(Session& session, PlayerId player, Messages&) {
    session.actor_voice_lines.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<ActorAnimationEventRelay>(Session& session, PlayerId player, Messages&) {
    session.actor_animation_events.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<ScriptedOperationStore>(Session& session, PlayerId player, Messages&) {
    session.scripted_operations.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<ChatRateLimiter>(Session& session, PlayerId player, Messages&) {
    session.chat_rate_limiter.forget(player);
    return {};
}
template <>
Done forget_on_disconnect<ContestedStateTable>(Session& session, PlayerId player, Messages&) {
    session.contested_states.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<AdminState>(Session& session, PlayerId player, Messages&) {
    session.admin.forget(player);
    return {};
}
template <>
Done forget_on_disconnect<PartyRegistry>(Session& session, PlayerId player, Messages& out) {
    const PlayerSet left_behind = session.party.forget(player);
    if (!left_behind.empty()) append(out, party_roster_events(session, left_behind));
    return {};
}
template <>
Done forget_on_disconnect<CellAuthorityStore>(Session& session, PlayerId player, Messages& out) {
    if (const PlayerState* state = session.players.find(player); state != nullptr && state->cell) {
        SessionResult left = leave_current_cell(session, player, true);
        if (!left) return std::unexpected(std::move(left.error()));
        append(out, std::move(*left));
    }
    append(out, unload_all_simulation_cells(session, player));
    // After the unloads: a successor is picked among the other loaders, so the
    // leaving player's liveness is read by nobody from here on.
    session.cells.forget_player(player);
    return {};
}
template <>
Done forget_on_disconnect<EnvironmentStateStore>(Session& session, PlayerId player, Messages& out) {
    append(out, release_environment_leases(session, player));
    return {};
}
template <>
Done forget_on_disconnect<InterestStore>(Session& session, PlayerId player, Messages& out) {
    append(out, clear_interest_impl(session, player, false));
    return {};
}
template <>
Done forget_on_disconnect<InterestEdges>(Session&, PlayerId, Messages&) {
    // Forgotten with the interest above: every clearing of a player's
    // interest forgets its edges too (clear_interest_impl).
    return {};
}
template <>
Done forget_on_disconnect<PlayerTable>(Session& session, PlayerId player, Messages&) {
    // An identity holding quests is never forgotten: its records are shown
    // back to it by its id.
    session.players.forget_player(player, session.quests.holds_quests(player));
    return {};
}

template <class... Stores>
Done forget_in_order(Session& session, store_types<Stores...>, PlayerId player, Messages& out) {
    Done done;
    // Stops at the first failing step.
    (void)((done = forget_on_disconnect<Stores>(session, player, out)).has_value() && ...);
    return done;
}

SessionResult disconnect_player(Session& session, PlayerId player_id) {
    if (session.players.find(player_id) == nullptr) return std::unexpected(not_connected(player_id));

    Messages out;
    if (Done done = forget_in_order(session, DisconnectOrder{}, player_id, out); !done)
        return std::unexpected(done.error());

    const std::uint64_t left = broadcast_global(session, out, Ev{Ev::PlayerLeft{player_id}});
    VYR_LOG_INFO(target, "player disconnected")
        .field("player_id", player_id)
        .field("protocol_version", protocol::protocol_version)
        .field("player_count", session.players.size())
        .field("event_sequence", left);
    return out;
}

}  // namespace vyr::server
