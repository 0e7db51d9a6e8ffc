// `Session`: the whole game state of the running server.
//
// A plain value that owns everything in it and holds no lock: the runtime lock
// of the front end serialises every call. The state lives in one store per
// concern; a store keeps its tables private and keeps them consistent.
//
// The operations are functions of their concern's module, each taking the
// session, the acting player and its payload and returning the outbound
// messages to send or a `SessionError`; nothing sends anything itself:
//
//   core/      players, cells and their simulators, interest, environment
//              leases, map positions, audiences, the event log, durable state
//   relay/     player reports and snapshots, transforms, held objects, voice
//              lines and animations
//   world/     world mutations, references and observations, containers,
//              rosters, furniture, activations, scripted interactions
//   progress/  quests and global variables
//   combat/    damage, detection, kill credit, weapons, downed players
//   social/    party, pings, chat, administration
//
// A module depends on the core only; what spans modules (a player's arrival
// and departure, the gameplay rules) lives at the top of the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "game_data/activation_policy.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/expected.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/message_enums.hpp"
#include "protocol/player_values.hpp"
#include "protocol/server_events.hpp"
#include "protocol/server_responses.hpp"
#include "protocol/world_values.hpp"
#include "rules/kill_experience.hpp"
#include "session/combat/downed_store.hpp"
#include "session/core/authority_rules.hpp"
#include "session/core/bound_notices.hpp"
#include "session/core/cell_authority_store.hpp"
#include "session/core/environment_store.hpp"
#include "session/core/event_log_store.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/identity_key.hpp"
#include "session/core/interest_edge_store.hpp"
#include "session/core/interest_store.hpp"
#include "session/core/operation_answer_table.hpp"
#include "session/core/outbound.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/player_set_union.hpp"
#include "session/core/player_state.hpp"
#include "session/core/player_store.hpp"
#include "session/core/presentation_store.hpp"
#include "session/core/save_game.hpp"
#include "session/core/session_clock.hpp"
#include "session/core/session_error.hpp"
#include "session/progress/global_variable_store.hpp"
#include "session/progress/quest_store.hpp"
#include "session/relay/player_report_store.hpp"
#include "session/relay/relay_budget_store.hpp"
#include "session/social/admin_store.hpp"
#include "session/social/chat_rules.hpp"
#include "session/social/party_store.hpp"
#include "session/social/ping_store.hpp"
#include "session/world/actor_roster_store.hpp"
#include "session/world/container_store.hpp"
#include "session/world/contested_state_store.hpp"
#include "session/world/furniture_store.hpp"
#include "session/world/scripted_operation_store.hpp"
#include "session/world/world_mutation_store.hpp"
#include "session/world/world_object_store.hpp"

namespace vyr::server {

using protocol::CellId;
using protocol::PlayerId;
using protocol::SyncCellId;

using SessionResult = std::expected<Messages, SessionError>;

// A successful connect: the player's id and the join messages.
struct ConnectedPlayer {
    PlayerId player_id;
    Messages messages;
};

// The answer to a reference-creation request.
struct CreatedReference {
    protocol::ReferenceIdentity reference;  // always of the server-created kind
    std::uint64_t operation_id = 0;
    bool replayed = false;  // an earlier answer to the same operation, repeated
    // For a repeat, the save take that holds the first answer
    // (Session::save_takes).
    std::uint64_t saved_in_take = 0;
};

// A world reference creation: its answer and the events for the peers.
struct WorldReferenceCreation {
    CreatedReference answer;
    Messages outbound;
};

// A container request's answer and the events for the players near the
// container. `refused_by` names the bound that refused a new container or
// stack: the session does not log that refusal, the front end does, under
// the connection's log budget.
struct ContainerSeedAnswer {
    protocol::ContainerSeedResult result;
    Messages outbound;
    std::optional<ContainerBound> refused_by{};
};
struct ContainerTransactionAnswer {
    protocol::ContainerTransactionResult result;
    Messages outbound;
    std::optional<ContainerBound> refused_by{};
    // For a repeated operation id answered with its first snapshot, the save
    // take that holds it (Session::save_takes); none otherwise.
    std::optional<std::uint64_t> repeat_saved_in_take{};
};

// An applied roster change and the cell event that tells the watchers.
struct ActorRosterChangeReport {
    ActorRosterRecord record;
    Messages outbound;
};

// The first half of an admin password attempt: either the attempt is over
// (`reply` holds what the player is told), or the caller must verify the
// password against `verify_hash` off the runtime lock and then call
// `finish_admin_authentication`.
struct AdminAuthStep {
    Messages reply;
    std::optional<std::string> verify_hash;
};

// A radius greater than 0 is used as given; anything else, NaN included,
// becomes the default.
float effective_interest_radius(float radius_meters);

// The stores of the session, one per concern. Each declares what it does with
// a player whose connection ends (player_retention.hpp).
// The creation answers kept for world references (see `SessionStores`).
inline constexpr std::size_t max_world_reference_answers = 262'144;

struct SessionStores {
    PlayerTable players;
    CellAuthorityStore cells;
    InterestStore interest;
    // Where each player's interest was last recomputed, so that a snapshot
    // that cannot change it skips the walk (interest_edge_store.hpp).
    InterestEdges interest_edges;
    PlayerReportStore reports;
    PresentationState presentation;
    EnvironmentStateStore environment;
    QuestStateStore quests;
    GlobalVariableStore global_variables;
    WorldObjectStore world_objects;
    FurnitureStore furniture;
    WorldMutationStore world_mutations;
    ActorRosterStore actor_rosters;
    ContainerStateStore containers;
    ContestedStateTable contested_states;
    // Per-second budgets of the voice-line and animation relays.
    ActorVoiceLineRelay actor_voice_lines;
    ActorAnimationEventRelay actor_animation_events;
    ReferenceAnimationRelay reference_animations;
    PartyRegistry party;
    PingState pings;
    ChatRateLimiter chat_rate_limiter;
    AdminState admin;
    DownedState downed;
    EventLog event_log;
    // Answers to the creation requests, the id each took; operation ids are
    // scoped per player and per kind of request. Each table holds more
    // answers than the references of its kind that can be held at once
    // (world_object_store.hpp: at most 216,655 world objects, 65,536
    // actors), so an answer goes only once its reference may have gone too:
    // 262,144 world references and 65,536 actors at about 250 bytes an
    // answer (operation_answer_table.hpp) are 62 MiB and 16 MiB, 150 MiB and
    // 38 MiB if every answer were a player of its own in a network of its own.
    OperationAnswerTable world_reference_answers{max_world_reference_answers};
    OperationAnswerTable actor_reference_answers{max_created_actors};
    ScriptedOperationStore scripted_operations;
};

// Every store type of `SessionStores`, in member order. The build fails when
// the two differ, and when a store declares no retention.
using SessionStoreTypes =
    store_types<PlayerTable, CellAuthorityStore, InterestStore, InterestEdges, PlayerReportStore, PresentationState,
                EnvironmentStateStore, QuestStateStore, GlobalVariableStore, WorldObjectStore, FurnitureStore,
                WorldMutationStore, ActorRosterStore, ContainerStateStore, ContestedStateTable, ActorVoiceLineRelay,
                ActorAnimationEventRelay, ReferenceAnimationRelay, PartyRegistry, PingState, ChatRateLimiter,
                AdminState, DownedState, EventLog, OperationAnswerTable, OperationAnswerTable, ScriptedOperationStore>;
static_assert(store_checks::has_exactly_members<SessionStores>(SessionStoreTypes{}),
              "SessionStoreTypes lists every store of SessionStores, in member order");
static_assert(store_checks::all_declare_retention(SessionStoreTypes{}),
              "every store declares whether it forgets or keeps a player after disconnect");

// What start-up installs, and the gameplay rules in force.
// The sizes of the tables clients grow, the constants unless a test makes
// them small so that they fill within a run.
struct TableBounds {
    ObjectTableBounds objects;
    CellRecordBounds cell_records;
    std::uint64_t world_mutation_cost = max_world_mutation_cost;
    // Only the remembered answers' budgets are taken from it
    // (`ContainerStateStore::set_answer_bounds`).
    ContainerBounds containers;
    RosterBounds rosters;
};

struct SessionSettings {
    ChatRules chat_rules;
    protocol::GameplayRules gameplay_rules;  // the defaults of a new session
    KillExperienceRules kill_experience_rules;
    std::uint64_t respawn_interval_secs = 0;
    ActivationPolicy activation_policy;
};

// The whole game state. Operations are functions of their families
// (`session/<module>/*_commands.hpp`), each taking the session and the acting
// player.
class Session : public SessionStores {
public:
    Session();
    explicit Session(SessionClock clock);

    SessionClock clock;
    // The lines of refusals by the bounds on what clients make the server keep.
    BoundNotices bound_notices;
    SessionSettings settings;
    // How many times the save's state was taken for a write. A change made
    // now goes into take `save_takes + 1` and every later one; an answer
    // remembers that number, so that its retry knows whether a write that
    // succeeded holds it (0: the loaded save did).
    std::uint64_t save_takes = 0;
};

// One row per connected player, in table order.
std::vector<protocol::PlayerInfo> list_players(const Session& session);

// One row per connected player, sorted by user name as bytes.
std::vector<QueryPlayer> player_roster(const Session& session);

// Commits the Global event and addresses it once to every connected player,
// in table order; the number it took.
std::uint64_t broadcast_global(Session& session, Messages& out, protocol::ServerEvent event);

}  // namespace vyr::server
