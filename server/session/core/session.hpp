// `Session`: the whole game state of the running server.
//
// A plain value that owns everything in it and holds no lock: the runtime lock
// of the front end serialises every call. Each operation takes the acting
// player and its payload and returns the outbound messages to send, or a
// `SessionError`; nothing here sends anything itself.
//
// The state lives in one store per concern. A store keeps its tables private
// and keeps them consistent; `Session` runs the operations across stores,
// numbers the events and decides who is told. The stores are public so that
// readers can ask them directly (`session.cells.members(cell)`); every change
// that tells players something goes through a `Session` operation.
//
// The operations are implemented one concern per file: connection.cpp,
// player_relays.cpp, cell_membership.cpp, authority.cpp, interest.cpp,
// presentation.cpp, environment.cpp, downed.cpp, reference_cells.cpp,
// world_mutations.cpp, created_references.cpp, containers.cpp,
// actor_roster_session.cpp, object_transforms.cpp, held_objects.cpp,
// furniture.cpp, reference_observations.cpp, voice_and_animation.cpp,
// activations.cpp, scripted_interactions.cpp and quests.cpp; combat in
// damage.cpp, detection.cpp, kill_credit.cpp and weapon_relays.cpp; the
// party, pings, chat and administration in party_session.cpp, pings.cpp,
// chat_session.cpp, admin_session.cpp and admin_commands.cpp; saving and
// restoring the durable state in durable_state.cpp.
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
#include "session/core/event_log_store.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/identity_key.hpp"
#include "session/core/interest_edge_store.hpp"
#include "session/core/interest_store.hpp"
#include "session/core/outbound.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/player_set_union.hpp"
#include "session/core/player_state.hpp"
#include "session/core/player_store.hpp"
#include "session/core/save_game.hpp"
#include "session/core/session_clock.hpp"
#include "session/core/session_error.hpp"
#include "session/progress/global_variable_store.hpp"
#include "session/progress/quest_store.hpp"
#include "session/relay/player_report_store.hpp"
#include "session/relay/presentation_store.hpp"
#include "session/relay/relay_budget_store.hpp"
#include "session/social/admin_catalog.hpp"
#include "session/social/admin_store.hpp"
#include "session/social/chat_rules.hpp"
#include "session/social/party_store.hpp"
#include "session/social/ping_store.hpp"
#include "session/world/actor_roster_store.hpp"
#include "session/world/container_store.hpp"
#include "session/world/contested_state_store.hpp"
#include "session/world/environment_store.hpp"
#include "session/world/furniture_store.hpp"
#include "session/world/reference_answer_store.hpp"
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
struct SessionStores {
    PlayerTable players;
    CellAuthorityStore cells;
    InterestStore interest;
    // Where each player's interest was last recomputed, so that a snapshot
    // that cannot change it skips the walk (interest_edges.hpp).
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
    // Answers to the creation requests; operation ids are scoped per player
    // and per kind of request.
    ReferenceAnswerWindow world_reference_answers;
    ReferenceAnswerWindow actor_reference_answers;
    ScriptedOperationStore scripted_operations;
};

// Every store type of `SessionStores`, in member order. The build fails when
// the two differ, and when a store declares no retention.
using SessionStoreTypes =
    store_types<PlayerTable, CellAuthorityStore, InterestStore, InterestEdges, PlayerReportStore, PresentationState,
                EnvironmentStateStore, QuestStateStore, GlobalVariableStore, WorldObjectStore, FurnitureStore,
                WorldMutationStore, ActorRosterStore, ContainerStateStore, ContestedStateTable, ActorVoiceLineRelay,
                ActorAnimationEventRelay, ReferenceAnimationRelay, PartyRegistry, PingState, ChatRateLimiter,
                AdminState, DownedState, EventLog, ReferenceAnswerWindow, ReferenceAnswerWindow,
                ScriptedOperationStore>;
static_assert(store_checks::has_exactly_members<SessionStores>(SessionStoreTypes{}),
              "SessionStoreTypes lists every store of SessionStores, in member order");
static_assert(store_checks::all_declare_retention(SessionStoreTypes{}),
              "every store declares whether it forgets or keeps a player after disconnect");

// What start-up installs, and the gameplay rules in force.
struct SessionSettings {
    ChatRules chat_rules;
    protocol::GameplayRules gameplay_rules;  // the defaults of a new session
    KillExperienceRules kill_experience_rules;
    std::uint64_t respawn_interval_secs = 0;
    ActivationPolicy activation_policy;
};

class Session : public SessionStores {
public:
    Session();
    explicit Session(SessionClock clock);

    // ---- Settings, written once at start-up ------------------------------------
    std::uint16_t max_players() const { return players.max_players(); }
    void set_max_players(std::uint16_t limit) { players.set_max_players(limit); }
    StallRules stall_rules() const { return cells.stall_rules(); }
    void set_stall_rules(StallRules rules) { cells.set_stall_rules(rules); }
    float interest_radius_meters() const { return interest.radius_meters(); }
    void set_interest_radius_meters(float radius_meters) { interest.set_radius_meters(radius_meters); }
    std::uint64_t respawn_interval_secs() const { return settings.respawn_interval_secs; }
    void set_respawn_interval_secs(std::uint64_t secs) { settings.respawn_interval_secs = secs; }
    const protocol::GameplayRules& gameplay_rules() const { return settings.gameplay_rules; }
    const KillExperienceRules& kill_experience_rules() const { return settings.kill_experience_rules; }
    void set_kill_experience_rules(const KillExperienceRules& rules) { settings.kill_experience_rules = rules; }

    // ---- Durable state (durable_state.cpp) --------------------------------------
    // A session rebuilt from a save file. `next_server_ref_id` lies above
    // every server reference id the save names (the caller derives it from
    // everything saved).
    // Identity sessions are restored afterwards.
    static Session with_interest_radius_and_durable_stores(float radius_meters, WorldMutationStore world_mutations,
                                                           EnvironmentStateStore environment,
                                                           ContainerStateStore containers, QuestStateStore quests,
                                                           GlobalVariableStore global_variables,
                                                           protocol::ServerRefId next_server_ref_id);
    // A session rebuilt from a legacy snapshot, with its reference counter
    // derived as above.
    static Session with_interest_radius_and_world_mutations(float radius_meters, WorldMutationStore world_mutations,
                                                            protocol::ServerRefId next_server_ref_id);
    // One record per identity ever admitted, sorted by kind (local first),
    // then by the identity bytes as unsigned values.
    std::vector<IdentitySessionRecord> identity_session_records() const;
    // Replaces the identities with the records (a later record of the same
    // identity wins) and sets the next player id to the larger of the saved
    // one and one above every restored id.
    void restore_identity_sessions(std::vector<IdentitySessionRecord> records, std::uint64_t saved_next_player_id);
    // The whole durable state as one save; changes nothing.
    ServerSaveGame save_game() const;
    // The same save, taken cheaply for encoding off the runtime lock.
    SaveGameSource save_game_source() const;

    // ---- Players -----------------------------------------------------------------
    bool is_connected(PlayerId player) const { return players.contains(player); }
    const PlayerState* player(PlayerId id) const { return players.find(id); }
    std::size_t player_count() const { return players.size(); }
    std::uint64_t clock_now_secs() const { return clock(); }
    // One row per connected player, in table order.
    std::vector<protocol::PlayerInfo> list_players() const;
    // One row per connected player, sorted by user name as bytes.
    std::vector<QueryPlayer> player_roster() const;

    // ---- Event log -------------------------------------------------------------
    SharedMessage commit_global(protocol::ServerEvent event) { return event_log.commit_global(std::move(event)); }
    SharedMessage commit_cell(const CellId& cell, protocol::ServerEvent event) {
        return event_log.commit_cell(cell, std::move(event));
    }
    // An event for one player or a computed audience: numbered in the Global
    // domain, not logged.
    SharedMessage number_global(protocol::ServerEvent event) { return event_log.number_global(std::move(event)); }
    std::uint64_t next_global_sequence() const { return event_log.next_global_sequence(); }
    std::size_t event_log_len() const { return event_log.size(); }

    Messages target_message(std::span<const PlayerId> recipients, const SharedMessage& message) const {
        return server::target_message(recipients, message);
    }
    // The event once for every connected player.
    Messages broadcast_global(const SharedMessage& committed) const;

    // ---- Connection (connection.cpp) -------------------------------------------
    std::expected<ConnectedPlayer, SessionError> connect_player_with_identity(const IdentityKey& key,
                                                                              const PlayerIdentity& identity);
    SessionResult connect_player(PlayerId player, const PlayerIdentity& identity);
    SessionResult disconnect_player(PlayerId player);

    // ---- Cell membership (cell_membership.cpp) ---------------------------------
    SessionResult enter_cell(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell);
    SessionResult leave_cell(PlayerId player);
    // Leaves the cell the player stands in, if any, keeping its interest.
    SessionResult leave_current_cell(PlayerId player, bool unload_simulation);
    SessionResult load_simulation_cell(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell);
    SessionResult unload_simulation_cell(PlayerId player, const CellId& cell);

    // ---- Simulation authority (authority.cpp) ------------------------------------
    void declare_world_pause(PlayerId player, bool paused, protocol::WorldPauseReason reason);
    Messages unload_all_simulation_cells(PlayerId player);
    Messages reassign_stalled_cell_authorities();
    // The current generation when `player` simulates the cell.
    std::expected<std::uint64_t, SessionError> ensure_cell_authority(PlayerId player, const SyncCellId& sync_cell);

    // ---- Interest (interest.cpp) ---------------------------------------------------
    Messages refresh_interest(PlayerId subject);
    // The same messages as `refresh_interest` after the player's new snapshot
    // is stored, without the walk over every player when the move cannot
    // change any pair.
    Messages refresh_interest_after_move(PlayerId subject);
    Messages clear_interest_impl(PlayerId player, bool notify_player);
    std::pair<std::optional<CellId>, std::optional<protocol::Vec3>> player_cell_and_position(PlayerId player) const;

    // ---- Map positions (presentation.cpp) ------------------------------------------
    Messages map_position_events_for_subject(PlayerId subject);
    Messages map_positions_known_to(PlayerId joiner);

    // ---- Player-state relays (player_relays.cpp) -----------------------------------
    SessionResult update_player_snapshot(PlayerId reporter, const protocol::PlayerSnapshot& snapshot);
    SessionResult report_vitals(PlayerId reporter, const protocol::PlayerVitals& vitals);
    SessionResult report_location(PlayerId reporter, const std::string& location);
    SessionResult report_attention(PlayerId reporter, protocol::PlayerAttention attention);
    SessionResult report_follower(PlayerId reporter, const std::optional<protocol::ReferenceIdentity>& follower);
    SessionResult report_equipment(PlayerId reporter, const protocol::EquipmentSet& equipment);
    SessionResult report_appearance(PlayerId reporter, const protocol::AppearanceSet& appearance);
    SessionResult report_player_light(PlayerId reporter, const protocol::PlayerLightState& light);
    Messages set_gameplay_rules(const protocol::GameplayRules& rules);

    // ---- Reference cells and peer sets (reference_cells.cpp) ----------------------
    // Every player list here is in ascending id order and names each player once.
    // Standing in the cell or having loaded it for simulation.
    bool player_observes_cell(PlayerId player, const CellId& cell) const { return cells.observes(player, cell); }
    // Where the reference is now: the cell a player last moved it into, else
    // the cell its identity names.
    SyncCellId reference_cell(const protocol::ReferenceIdentity& reference) const;
    // Adds the player's interest set to `set`.
    void add_interest_peers(PlayerSet& set, PlayerId player) const;
    // The cell audience of the reference's current cell (when that cell is
    // known) and the acting player's interest set; the acting player stays in
    // when it stands in or simulates the cell.
    PlayerSet peers_for_reference_all_near_player(const protocol::ReferenceIdentity& reference, PlayerId player) const;
    // The same without the acting player.
    std::vector<PlayerId> peers_for_reference(const protocol::ReferenceIdentity& reference, PlayerId player) const;
    // The members and loaders of the cell, without `excluded`.
    std::vector<PlayerId> peers_for_sync_cell(const CellId& cell, PlayerId excluded) const;
    // Moves the reference into the cell the player stands in, when that cell
    // has a portable id.
    void update_reference_cell_from_player(const protocol::ReferenceIdentity& reference, PlayerId player);

    // ---- World mutations (world_mutations.cpp) -------------------------------------
    SessionResult report_world_mutation(PlayerId reporter, protocol::WorldMutation mutation,
                                        std::uint64_t authority_generation);
    // The latest record of each reference and axis filed under the cell, with
    // respawned ones left out, in ascending sequence.
    std::vector<protocol::WorldMutationRecord> world_mutations_for_cell(const SyncCellId& cell) const;
    // Whether the reporter's own furniture use explains a disable of the
    // reference, so the disable is seat state rather than a world change.
    bool disable_is_explained_by_occupancy(PlayerId player, const protocol::ReferenceIdentity& reference) const;

    // ---- Actor and object transforms (object_transforms.cpp) ----------------------
    // From the actor's cell's simulator, to the cell's other members and loaders.
    SessionResult update_actor_transform(const protocol::ActorTransform& transform);
    // From the object's owner, or from its cell's simulator while nobody owns
    // it, to the object's peers; nothing while the object is held.
    SessionResult update_object_transform(const protocol::ObjectTransform& transform);
    // A knock by a player whose game does not simulate the cell, passed to
    // the cell's simulator.
    SessionResult report_object_disturbed(PlayerId reporter, const protocol::ObjectDisturbance& disturbance);

    // ---- Held objects (held_objects.cpp) -------------------------------------------
    // One holder per object; the grab, the carried movement and the release
    // go to the object's peers, and the releaser owns the object until it rests.
    SessionResult report_held_object_grabbed(PlayerId player, const protocol::HeldObjectGrab& grab);
    SessionResult report_held_object_released(PlayerId player, const protocol::HeldObjectRelease& release);
    SessionResult update_held_object_transform(const protocol::HeldObjectTransform& transform);

    // ---- Furniture (furniture.cpp) -------------------------------------------------
    // One player per seat and one seat per player; the player's interest peers
    // are told who sits down and stands up.
    SessionResult claim_furniture(PlayerId player, const protocol::FurnitureClaim& claim);
    SessionResult release_furniture(PlayerId player, const protocol::ReferenceIdentity& furniture);
    // Frees the player's seat, if any; `reason` goes to the log line only.
    Messages vacate_held_seat(PlayerId player, std::string_view reason);
    // The player's interest set, ascending.
    std::vector<PlayerId> peers_interested_in(PlayerId player) const;

    // ---- Reference-state observations (reference_observations.cpp) ----------------
    // Records the simulator's observation as a world mutation, passes anyone
    // else's change request to the simulator, and corrects a contradiction of
    // the record (or of the pristine state) until the same player has
    // contradicted it three times, when its state is recorded instead.
    SessionResult report_reference_state_observed(PlayerId reporter,
                                                  const protocol::ReferenceStateObservation& observation);

    // ---- Voice lines and animations (voice_and_animation.cpp) ----------------------
    // Each is relayed to the other players observing the cell, within the
    // reporter's per-second budget; the actor relays only from the simulator.
    SessionResult report_actor_voice_line(PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                          const SyncCellId& cell, const protocol::SyncFormId& topic_info);
    SessionResult report_actor_animation_event(PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                               const SyncCellId& cell, const std::string& event);
    SessionResult report_reference_animation(PlayerId reporter, const protocol::ReferenceIdentity& reference,
                                             const SyncCellId& cell, const std::string& event);

    // ---- Server-created references (created_references.cpp) -----------------------
    // A world object a player placed or dropped in a cell it observes: a new
    // id, recorded as a world mutation and told to the reference's peers. A
    // repeated operation id gets its first answer again, without any check.
    std::expected<WorldReferenceCreation, SessionError> create_world_reference(
        PlayerId creator, const protocol::CreateWorldReferenceRequest& request);
    // An actor the cell's simulator spawned: only named, nothing recorded or
    // sent. Uses the request's operation id, base and cell.
    std::expected<CreatedReference, SessionError> create_actor_reference(
        PlayerId creator, const protocol::CreateWorldReferenceRequest& request);

    // ---- Containers (containers.cpp) ------------------------------------------------
    // None of these fails: a refusal is answered with a status and logged.
    // The contents, without any check; an identity naming the player
    // reference answers empty at revision 0.
    protocol::ContainerSnapshot container_snapshot_for(const protocol::ContainerIdentity& container) const;
    // The reference a container belongs to: its own, or the server-created
    // reference of a runtime container's id.
    std::optional<protocol::ReferenceIdentity> reference_for_container(
        const protocol::ContainerIdentity& container) const;
    // Whether the player simulates the reference's current cell.
    bool player_is_container_cell_authority(PlayerId player, const protocol::ReferenceIdentity& reference) const;
    // A container's first contents from a player who observes it; a corpse's
    // first contents only from the cell authority.
    ContainerSeedAnswer seed_container_snapshot_if_absent(PlayerId player, protocol::ContainerSnapshot snapshot);
    ContainerTransactionAnswer apply_container_transaction_for_player(PlayerId player,
                                                                      protocol::ContainerTransaction transaction);
    // A kill empties the actor's container and reserves its first seeding
    // for the cell authority for `container_seed_hold_secs`.
    static constexpr std::uint64_t container_seed_hold_secs = 5;
    void hold_container_seed_for_killed_reference(const protocol::ReferenceIdentity& reference);
    // A server-created actor named by its cell's roster (seeded or changed by
    // the cell authority) whose id was handed out before this process began:
    // actor ids are not saved, so after a restart the roster is where its
    // reference is learnt again, and its container works as before.
    void adopt_restored_server_actor(PlayerId simulator, const protocol::ReferenceIdentity& reference);
    // A server-created actor died: its runtime container starts over.
    void reset_runtime_actor_container_for_death(protocol::ServerRefId server_id);

    // ---- Actor rosters (actor_roster_session.cpp) ----------------------------------
    // Any cell's roster, without checking the asker.
    protocol::ActorRosterSnapshot actor_roster_for(const SyncCellId& cell) const;
    // The simulator's first roster of the cell; a roster already there is
    // answered and kept. Sends nothing.
    std::expected<ActorRosterSeedResult, SessionError> seed_actor_roster(
        PlayerId player, const SyncCellId& cell, const std::vector<protocol::ActorRosterEntry>& entries);
    // One change from the simulator, told to the cell's other watchers (and
    // back to the reporter when a dead entry overrode it).
    std::expected<ActorRosterChangeReport, SessionError> report_actor_roster_change(
        PlayerId player, const SyncCellId& cell, const protocol::ActorRosterChange& change);

    // ---- Weather and time (environment.cpp) ----------------------------------------
    // Accepts a snapshot from the scope's simulator and sends it to the other
    // players who observe the scope.
    SessionResult report_environment_snapshot(PlayerId reporter, protocol::EnvironmentSnapshot snapshot);
    // The scope's latest snapshot, or the default one a game starts from,
    // carrying the current lease's epoch (0 without a lease).
    protocol::EnvironmentSnapshot environment_snapshot_for(const protocol::EnvironmentScope& scope) const;
    // Null until the scope's first accepted or restored snapshot.
    const protocol::EnvironmentSnapshot* stored_environment_snapshot(const protocol::EnvironmentScope& scope) const {
        return environment.snapshot_for(scope);
    }

    // ---- Replicated activations (activations.cpp) ----------------------------------
    // Installed once at start-up, replacing the policy whole; until then
    // nothing is relayed.
    void set_activation_policy(ActivationPolicy policy);
    const ActivationPolicy& activation_policy() const { return settings.activation_policy; }
    // Relays the activation to the other players in or simulating the
    // reported cell when the policy admits the reference's base.
    SessionResult report_activation(PlayerId activator, const protocol::ReferenceIdentity& reference,
                                    const SyncCellId& cell);

    // ---- Scripted interactions (scripted_interactions.cpp) -------------------------
    // Routes the intent to the cell's simulator once per operation id: an id
    // must exceed the reporter's last routed or locally accepted one.
    SessionResult report_scripted_interaction_intent(PlayerId reporter,
                                                     const protocol::ScriptedInteractionIntent& intent);
    // 0 for a player with none, and after a disconnect.
    std::uint64_t last_scripted_operation(PlayerId player) const;

    // ---- Quests and global variables (quests.cpp) ----------------------------------
    // Stores the reporter's quest progress and shows it to the reporter's
    // party; a refusal is told to the reporter alone.
    SessionResult report_quest_progress(PlayerId reporter, protocol::QuestProgress progress);
    // Stores the value for the whole server and sends it to every other
    // connected player; a refusal is told to the reporter alone.
    SessionResult report_global_variable(PlayerId reporter, protocol::GlobalVariableValue value);
    // The quest records of the player and its party, in ascending server
    // sequence. The player need not be connected.
    std::vector<protocol::QuestRecord> quest_state_for(PlayerId player) const;
    // Every stored global, in ascending server sequence.
    std::vector<protocol::GlobalVariableRecord> global_variable_state() const { return global_variables.records(); }

    // ---- Damage (damage.cpp) ---------------------------------------------------------
    // Nothing here judges a hit: the reports only decide whose game applies it.
    // Damage to a connected player from the attacker as reported; a player
    // attacker must be connected and is never its own victim.
    SessionResult relay_damage(const protocol::DamageSource& attacker, PlayerId victim,
                               const protocol::DamageInfo& damage);
    // Damage to a player dealt inside a cell, reported by that cell's
    // simulator under its current authority generation.
    SessionResult report_authority_damage(PlayerId reporter, const protocol::DamageSource& attacker,
                                          const CellId& attacker_cell, PlayerId victim,
                                          std::uint64_t authority_generation, const protocol::DamageInfo& damage);
    // A player's hit on a non-player actor, routed to the game simulating the
    // actor's cell.
    SessionResult report_actor_damage(PlayerId attacker, const protocol::ReferenceIdentity& victim,
                                      const SyncCellId& victim_cell, const protocol::DamageInfo& damage);

    // ---- Detection (detection.cpp) ---------------------------------------------------
    // A non-player actor noticed the reporting player; routed like a hit on
    // the actor.
    SessionResult report_actor_detected_player(PlayerId detected, const protocol::ReferenceIdentity& actor,
                                               const SyncCellId& actor_cell);

    // ---- Kill credit (kill_credit.cpp) -----------------------------------------------
    // The simulator's report of a kill: the killer's award, then the sharers'
    // by the kill-experience rules. Each award is its own event.
    SessionResult report_kill_credit(PlayerId reporter, const protocol::ReferenceIdentity& victim,
                                     const SyncCellId& victim_cell, PlayerId killer, std::int16_t experience_base,
                                     std::uint64_t authority_generation);

    // ---- Weapon, melee and projectile relays (weapon_relays.cpp) --------------------
    // Shots and strikes go to the simulator of the acting player's cell;
    // weapon events, launches and swings are copied to the players in the
    // acting player's interest; actors' weapon events to the cell's audience.
    SessionResult report_weapon_fire_input(PlayerId shooter, const protocol::WeaponFireInput& input);
    SessionResult report_melee_action_input(PlayerId attacker, const protocol::MeleeActionInput& input);
    SessionResult report_weapon_event(PlayerId shooter, const protocol::WeaponEvent& event,
                                      const std::optional<protocol::ProjectileLaunchInput>& projectile);
    SessionResult report_projectile_launch_input(PlayerId shooter, const protocol::ProjectileLaunchInput& input);
    SessionResult report_actor_weapon_event(PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                            const SyncCellId& actor_cell, const protocol::WeaponEvent& event,
                                            std::uint8_t shots,
                                            const std::optional<protocol::ProjectileLaunchInput>& projectile);

    // ---- Party (party_session.cpp) ---------------------------------------------------
    SessionResult invite_to_party(PlayerId inviter, PlayerId invitee);
    SessionResult respond_to_party_invite(PlayerId invitee, PlayerId inviter, bool accept);
    SessionResult leave_party(PlayerId player);
    // Tells each affected player its party as it now is, re-sends its map
    // position under the new party and rebuilds its view of party pings.
    Messages party_roster_events(PlayerSet affected);

    // ---- Party pings (pings.cpp) ------------------------------------------------------
    // The player's party members and the player, connected ones only, ascending.
    std::vector<PlayerId> party_targets(PlayerId player) const;
    SessionResult create_ping(PlayerId owner, const CellId& cell, const protocol::Vec3& position,
                              const protocol::PingAnchor& anchor);
    SessionResult clear_ping(PlayerId owner);
    // Removes the player's ping, telling its party targets; silent.
    Messages clear_ping_if_active(PlayerId player);
    // The sweep of every tick: pings whose age reached their lifetime.
    Messages expire_pings();
    // Clears every ping the player may be showing, then re-sends its party's.
    Messages ping_resync_for_player(PlayerId player);

    // ---- Chat (chat_session.cpp) ------------------------------------------------------
    const ChatRules& chat_rules() const { return settings.chat_rules; }
    // New rules forget every sender's rate window.
    void set_chat_rules(const ChatRules& rules);
    SessionResult send_chat(PlayerId sender, protocol::ChatChannel channel, std::string_view text, std::uint64_t now);
    Messages chat_rejected(PlayerId sender, protocol::ChatChannel channel, protocol::ChatRejectReason reason);

    // ---- Administration (admin_session.cpp, admin_commands.cpp) ---------------------
    void set_admin_policy(AdminPolicy policy);
    // The address is the remote IP of the player's connection, without port.
    std::expected<AdminAuthStep, SessionError> begin_admin_authentication(PlayerId player,
                                                                          const std::optional<std::string>& address);
    Messages finish_admin_authentication(PlayerId player, const std::optional<std::string>& address, bool verified);
    protocol::AdminStatus admin_status_for(PlayerId player) const;
    OutboundMessage admin_status_message(PlayerId player, const protocol::AdminStatus& status);
    SessionResult admin_invoke_command(PlayerId caller, const std::string& command,
                                       const std::vector<protocol::AdminArgValue>& args);
    // Where an admin teleport to the player lands, or why there is no such place.
    std::expected<protocol::AdminTeleportTarget, AdminRefusal> admin_destination_for(PlayerId player,
                                                                                     std::string reason) const;
    OutboundMessage admin_result(PlayerId player, const std::string& command, protocol::AdminCommandStatus status,
                                 std::string detail);

    // ---- Downed players (downed.cpp) -----------------------------------------------
    // A revive by a player who sees the downed victim and is up himself; the
    // victim's game is told, the reviver is not told of a refusal.
    SessionResult revive_player(PlayerId reviver, PlayerId victim);
    // The bleed-out sweep only logs: the games run bleed-out.
    void expire_bleedouts();

    // ---- Helpers shared by the operations -------------------------------------------
    // One store's part of the teardown of a disconnected player. Each store
    // that forgets players has its step in connection.cpp, and the teardown
    // runs them in the order of its list there; a store on that list without
    // a step fails to build here.
    template <class Store>
    std::expected<void, SessionError> forget_on_disconnect(PlayerId, Messages&) {
        static_assert(sizeof(Store) == 0, "a store that forgets players needs its teardown step (connection.cpp)");
        return {};
    }
    template <class... Stores>
    std::expected<void, SessionError> forget_in_order(store_types<Stores...>, PlayerId player, Messages& out);

    // Connection.
    Messages release_all_held_objects(PlayerId player);

    // Cell membership and authority.
    // Learns the portable id the player reported for the cell; a bound that
    // refuses it is logged (cell_authority_store.hpp).
    void learn_reported_cell(PlayerId player, const SyncCellId& sync_cell, const CellId& cell);
    SessionResult enter_unoccupied(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell);
    SessionResult load_simulation_cell_with_reason(PlayerId player, const CellId& cell,
                                                   const std::optional<SyncCellId>& sync_cell,
                                                   protocol::AuthorityReason reason);
    Messages unload_simulation_cell_with_reason(PlayerId player, const CellId& cell, protocol::AuthorityReason reason,
                                                const PlayerSet& extra);
    SharedMessage assign_cell_authority(const CellId& cell, PlayerId simulator, protocol::AuthorityReason reason);
    // Null when the cell had no authority.
    SharedMessage release_cell_authority(const CellId& cell);
    Messages broadcast_authority_event(const CellId& cell, const SharedMessage& committed,
                                       const PlayerSet& extra) const;

    // Interest and presentation.
    void push_player_interest_state(Messages& out, PlayerId recipient, PlayerId source);
    std::vector<PlayerId> collect_other_player_ids(PlayerId subject) const;
    PlayerSet vitals_audience_of(PlayerId reporter) const;
    bool vitals_audience_admits(PlayerId source, PlayerId recipient) const;
    PlayerSet map_marker_audience(PlayerId subject) const;
    // Whether `viewer` belongs to `map_marker_audience(subject)`.
    bool map_marker_visible_to(PlayerId subject, PlayerId viewer) const;

    // Environment leases.
    static protocol::EnvironmentScope environment_scope_of(const SyncCellId& cell);
    bool raw_cell_matches_environment_scope(const CellId& cell, const protocol::EnvironmentScope& scope) const;
    bool player_observes_environment_scope(PlayerId player, const protocol::EnvironmentScope& scope) const;
    PlayerSet environment_observers(const protocol::EnvironmentScope& scope) const;
    std::optional<PlayerId> first_environment_observer(const protocol::EnvironmentScope& scope,
                                                       PlayerId excluded) const;
    Messages assign_environment_simulator(protocol::EnvironmentScope scope, PlayerId simulator);
    Messages replay_environment_scope_to_player(PlayerId player, const protocol::EnvironmentScope& scope);
    Messages connect_environment_player(PlayerId player);
    Messages ensure_environment_for_sync_cell(const SyncCellId& cell, PlayerId player);
    Messages release_environment_leases(PlayerId player);
    Messages reconcile_environment_leases_for_player(PlayerId player);

    // Reference peers and world mutations.
    // Records the reference's current cell as reported by `mover`; whether
    // it changed. A bound that refuses it is logged (world_objects.hpp).
    bool move_reference(const protocol::ReferenceIdentity& reference, const SyncCellId& cell, PlayerId mover);
    PlayerSet cell_audience(const CellId& cell) const;
    // The sets whose union, without the acting player, is
    // `peers_for_reference` and `peers_for_sync_cell`, for the relays that
    // fan out without building the union.
    PlayerSetUnion reference_peer_sets(const protocol::ReferenceIdentity& reference, PlayerId player) const;
    PlayerSetUnion cell_peer_sets(const CellId& cell) const;
    // Whether the record's change has worn off: a kill, pick-up or detonation
    // at least the respawn interval old.
    bool has_respawned(const protocol::WorldMutationRecord& record, std::uint64_t now) const;
    // Records what the reporter keeps observing over the record with
    // `conceded_sequence` (none: over the pristine state) and tells the
    // reference's other peers.
    Messages concede_contested_reference_state(PlayerId reporter,
                                               const protocol::ReferenceStateObservation& observation,
                                               std::optional<std::uint64_t> conceded_sequence);

    // Downed players, fed by accepted snapshots and dropped with the connection.
    void note_downed_from_snapshot(PlayerId player, bool down);
    void forget_downed(PlayerId player);

    // Proximity chat: whether `listener` hears `sender`.
    bool hears_proximity(const std::optional<CellId>& sender_cell, const std::optional<protocol::Vec3>& sender_position,
                         PlayerId listener) const;

    // ---- State beside the stores ----------------------------------------------------
    SessionClock clock;
    // The lines of refusals by the bounds on what clients make the server keep.
    BoundNotices bound_notices;
    SessionSettings settings;
};

}  // namespace vyr::server
