// `Session`: the whole game state of the running server.
//
// A plain value that owns everything in it and holds no lock: the runtime lock
// of the front end serialises every call. Each operation takes the acting
// player and its payload and returns the outbound messages to send, or a
// `SessionError`; nothing here sends anything itself.
//
// The methods are implemented one module per file under src/session/: the
// event log (session_events.cpp), cell membership, simulation authority,
// presentation, interest and the environment leases.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/expected.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/message_enums.hpp"
#include "protocol/player_values.hpp"
#include "protocol/server_responses.hpp"
#include "protocol/server_events.hpp"
#include "protocol/world_values.hpp"
#include "session/actor_roster.hpp"
#include "session/authority.hpp"
#include "session/contested_state.hpp"
#include "session/downed.hpp"
#include "session/environment_state.hpp"
#include "session/event_log.hpp"
#include "session/held_objects.hpp"
#include "session/identity_key.hpp"
#include "session/id_sets.hpp"
#include "session/outbound.hpp"
#include "session/party.hpp"
#include "session/player_state.hpp"
#include "session/presentation.hpp"
#include "session/session_clock.hpp"
#include "session/session_error.hpp"

namespace vyr::server {

using protocol::CellId;
using protocol::PlayerId;
using protocol::SyncCellId;

using SessionResult = std::expected<Messages, SessionError>;

// The protocol version written into the session's log lines.
inline constexpr std::uint16_t session_protocol_version = 62;
// The exterior interest radius when none (or an unusable one) is configured.
inline constexpr float default_interest_radius_meters = 250.0f;

// A radius greater than 0 is used as given; anything else, NaN included,
// becomes the default.
float effective_interest_radius(float radius_meters);

class Session {
public:
    Session();
    explicit Session(SessionClock clock);

    // ---- Players -----------------------------------------------------------
    std::unordered_map<PlayerId, PlayerState> players;
    std::uint64_t next_player_id = 1;
    std::uint16_t max_players = 0;  // 0: no limit
    SessionClock clock;

    bool is_connected(PlayerId player) const { return players.contains(player); }
    const PlayerState* player(PlayerId id) const;
    std::uint64_t clock_now_secs() const { return clock(); }
    // One row per connected player, in table order.
    std::vector<protocol::PlayerInfo> list_players() const;
    // One row per connected player, sorted by user name as bytes.
    std::vector<QueryPlayer> player_roster() const;

    // ---- Event log (session_events.cpp) ------------------------------------
    EventLog event_log;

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

    // ---- Cells and simulation authority --------------------------------------
    std::unordered_map<CellId, PlayerSet> cell_member_sets;  // the players standing in each cell
    std::unordered_map<SyncCellId, CellId> sync_cells;
    std::unordered_map<PlayerId, CellSet> loaded_cells;
    std::unordered_map<CellId, PlayerSet> cell_loaders;
    std::unordered_map<CellId, CellAuthority> cell_authorities;
    std::uint64_t next_authority_generation = 1;
    CellSet stranded_cells;
    std::optional<std::uint64_t> last_stall_sweep_secs;
    std::unordered_map<PlayerId, WorldLiveness> world_liveness;
    std::uint64_t stall_seconds = 5;
    bool honour_declared_pause = true;

    // Cell membership (cell_membership.cpp).
    SessionResult enter_cell(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell);
    SessionResult leave_cell(PlayerId player);
    SessionResult leave_current_cell(PlayerId player, bool unload_simulation);
    SessionResult load_simulation_cell(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell);
    SessionResult unload_simulation_cell(PlayerId player, const CellId& cell);
    // The cell's members in ascending id order; empty for a cell nobody stands in.
    const PlayerSet& cell_members(const CellId& cell) const;
    bool player_observes_cell(PlayerId player, const CellId& cell) const;

    // Simulation authority (authority.cpp).
    StallRules stall_rules() const { return {stall_seconds, honour_declared_pause}; }
    void begin_world_liveness(PlayerId player);
    void record_world_tick(PlayerId player, std::uint32_t world_tick);
    void declare_world_pause(PlayerId player, bool paused, protocol::WorldPauseReason reason);
    bool world_stalled(PlayerId player, std::uint64_t now) const;
    bool eligible_for_stall_takeover(PlayerId player, std::uint64_t now) const;
    SessionResult load_simulation_cell_with_reason(PlayerId player, const CellId& cell,
                                                   const std::optional<SyncCellId>& sync_cell,
                                                   protocol::AuthorityReason reason);
    Messages unload_simulation_cell_with_reason(PlayerId player, const CellId& cell, protocol::AuthorityReason reason,
                                                const PlayerSet& extra);
    Messages unload_all_simulation_cells(PlayerId player);
    SharedMessage assign_cell_authority(const CellId& cell, PlayerId simulator, protocol::AuthorityReason reason);
    // Null when the cell had no authority.
    SharedMessage release_cell_authority(const CellId& cell);
    Messages broadcast_authority_event(const CellId& cell, const SharedMessage& committed, const PlayerSet& extra) const;
    Messages reassign_stalled_cell_authorities();
    // The current generation when `player` simulates the cell.
    std::expected<std::uint64_t, SessionError> ensure_cell_authority(PlayerId player, const SyncCellId& sync_cell);

    // ---- Interest, presentation and reported player state ------------------
    std::unordered_map<PlayerId, PlayerSet> interest_sets;
    float interest_radius_meters = default_interest_radius_meters;
    PresentationState presentation;
    protocol::GameplayRules gameplay_rules;  // the defaults of a new session
    std::unordered_map<PlayerId, protocol::EquipmentSet> player_equipment;
    std::unordered_map<PlayerId, protocol::AppearanceSet> player_appearance;
    std::unordered_map<PlayerId, protocol::PlayerVitals> player_vitals;
    std::unordered_map<PlayerId, protocol::PlayerAttention> player_attention;
    std::unordered_map<PlayerId, protocol::ReferenceIdentity> player_followers;
    std::unordered_map<PlayerId, protocol::PlayerLightState> player_lights;
    std::unordered_map<PlayerId, std::string> player_locations;

    // Presentation (presentation.cpp).
    Messages map_position_events_for_subject(PlayerId subject);
    Messages map_positions_known_to(PlayerId joiner);

    // Interest (interest.cpp).
    Messages refresh_interest(PlayerId subject);
    Messages clear_interest_impl(PlayerId player, bool notify_player);
    void push_player_interest_state(Messages& out, PlayerId recipient, PlayerId source);
    std::pair<std::optional<CellId>, std::optional<protocol::Vec3>> player_cell_and_position(PlayerId player) const;
    std::vector<PlayerId> collect_other_player_ids(PlayerId subject) const;
    const PlayerSet& interest_set(PlayerId player) const;

    // ---- Contested state -----------------------------------------------------
    ContestedStateTable contested_states;

    // ---- Held for world state replication ------------------------------------
    ActorRosterStore actor_rosters;
    EnvironmentStateStore environment;
    std::unordered_map<protocol::ReferenceIdentity, PlayerId> held_objects;
    std::unordered_map<protocol::ReferenceIdentity, protocol::HeldObjectTransform> held_object_transforms;
    std::unordered_map<protocol::ReferenceIdentity, PlayerId> object_owners;
    std::unordered_map<protocol::FurnitureClaim, PlayerId, FurnitureClaimHash> furniture_occupants;
    std::unordered_map<protocol::ReferenceIdentity, SyncCellId> reference_cells;
    std::unordered_map<protocol::ServerRefId, protocol::ReferenceIdentity> server_references;
    std::uint64_t next_server_ref_id = 1;
    std::uint64_t respawn_interval_secs = 0;

    // Environment leases (environment.cpp).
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

    // ---- Held for combat, social play and administration --------------------
    PartyRegistry party;
    DownedState downed;

    // Downed players (downed.cpp): fed by accepted snapshots, dropped with the
    // connection; the bleed-out sweep only logs, the games run bleed-out.
    void note_downed_from_snapshot(PlayerId player, bool down);
    void forget_downed(PlayerId player);
    void expire_bleedouts();

    // ---- Connection and player-state relays (src/runtime/connection.cpp, player_relays.cpp) ----
    std::unordered_map<IdentityKey, PlayerId> identity_sessions;  // every identity ever admitted
    std::expected<ConnectedPlayer, SessionError> connect_player_with_identity(const IdentityKey& key,
                                                                              const PlayerIdentity& identity);
    SessionResult connect_player(PlayerId player, const PlayerIdentity& identity);
    SessionResult disconnect_player(PlayerId player);
    Messages release_all_held_objects(PlayerId player);
    SessionResult update_player_snapshot(PlayerId reporter, const protocol::PlayerSnapshot& snapshot);
    SessionResult report_vitals(PlayerId reporter, const protocol::PlayerVitals& vitals);
    SessionResult report_location(PlayerId reporter, const std::string& location);
    SessionResult report_attention(PlayerId reporter, protocol::PlayerAttention attention);
    SessionResult report_follower(PlayerId reporter, const std::optional<protocol::ReferenceIdentity>& follower);
    SessionResult report_equipment(PlayerId reporter, const protocol::EquipmentSet& equipment);
    SessionResult report_appearance(PlayerId reporter, const protocol::AppearanceSet& appearance);
    SessionResult report_player_light(PlayerId reporter, const protocol::PlayerLightState& light);
    Messages set_gameplay_rules(const protocol::GameplayRules& rules);
    PlayerSet vitals_audience_of(PlayerId reporter) const;

private:
    PlayerSet map_marker_audience(PlayerId subject) const;
    // Whether `viewer` belongs to `map_marker_audience(subject)`.
    bool map_marker_visible_to(PlayerId subject, PlayerId viewer) const;
    bool vitals_audience_admits(PlayerId source, PlayerId recipient) const;
    SessionResult enter_unoccupied(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell);
};

}  // namespace vyr::server
