// Server events: everything the server tells a player outside datagrams and
// request answers. A committed event carries its domain and its sequence
// number within that domain, and is sent as the whole content of one
// server-opened unidirectional stream. The server only encodes events.
//
// Each event is a struct nested in `ServerEvent` with its event kind byte
// (`wire_kind`) and its fields in declaration order, which is also their wire
// order except where an event says otherwise (`wire_fields`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/container_values.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/message_enums.hpp"
#include "protocol/player_values.hpp"
#include "protocol/primitives.hpp"
#include "protocol/roster_values.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {

// One row of `PartyUpdated`.
struct PartyMember {
    // The id and name travel in every row, so a row can be shown without an earlier
    // `PlayerJoined`.
    PlayerId player_id;
    std::string username;
    std::string avatar_url;
    PlayerVitals vitals;
    std::string location;
    // `write_record` sends what this list names, in this order. A new member must be added here
    // too or it stays off the wire, and its type needs a `write_field` overload.
    VYR_FIELDS(PartyMember, player_id, username, avatar_url, vitals, location)
};

// One argument of an `AdminCommandSpec`. It is written as two strings and one byte for the kind.
struct AdminArgSpec {
    std::string name;
    std::string label;
    AdminArgKind kind = AdminArgKind::Player;
    VYR_FIELDS(AdminArgSpec, name, label, kind)
};

// One command of `AdminCommandCatalog`.
struct AdminCommandSpec {
    std::string name;
    std::string label;
    std::string description;
    // May be empty for a command without arguments; the list is still written, with no elements
    // after its count.
    std::vector<AdminArgSpec> args;
    VYR_FIELDS(AdminCommandSpec, name, label, description, args)
};

// Holds one of the nested event structs at a time, in `value`. The number in each `VYR_MESSAGE` is
// the event's identity on the wire and is unrelated to its position: the first struct has 30 and
// the second has 1. A new event needs an unused number, an entry in the variant list at the end,
// and a `write_field` overload for each new field type.
struct ServerEvent {
    struct GameplayRulesUpdated {
        GameplayRules rules;
        VYR_MESSAGE(GameplayRulesUpdated, 30, rules)
    };
    struct PlayerJoined {
        PlayerId player_id;
        std::string username;
        std::string avatar_url;
        VYR_MESSAGE(PlayerJoined, 1, player_id, username, avatar_url)
    };
    struct PartyInvited {
        PlayerId inviter;
        std::string username;
        VYR_MESSAGE(PartyInvited, 26, inviter, username)
    };
    // Carries full rows for the members, whereas `PlayerVitalsUpdated` and `PlayerLocationUpdated`
    // each carry a single value for a single player.
    struct PartyUpdated {
        std::vector<PartyMember> members;
        VYR_MESSAGE(PartyUpdated, 27, members)
    };
    struct PlayerVitalsUpdated {
        PlayerId player_id;
        PlayerVitals vitals;
        VYR_MESSAGE(PlayerVitalsUpdated, 28, player_id, vitals)
    };
    struct PlayerLocationUpdated {
        PlayerId player_id;
        std::string location;
        VYR_MESSAGE(PlayerLocationUpdated, 36, player_id, location)
    };
    struct PlayerAttentionUpdated {
        PlayerId player_id;
        PlayerAttention attention = PlayerAttention::Playing;
        VYR_MESSAGE(PlayerAttentionUpdated, 41, player_id, attention)
    };
    struct PlayerFollowerUpdated {
        PlayerId player_id;
        // An empty follower is still encoded as a field, so the event can report that the player
        // has none.
        std::optional<ReferenceIdentity> follower;
        VYR_MESSAGE(PlayerFollowerUpdated, 50, player_id, follower)
    };
    struct ChatMessage {
        PlayerId sender;
        std::string sender_name;
        ChatChannel channel = ChatChannel::Global;
        std::string text;
        std::uint64_t sent_unix_secs = 0;
        VYR_MESSAGE(ChatMessage, 60, sender, sender_name, channel, text, sent_unix_secs)
    };
    // The refused text is not echoed and there is no message id, so the event alone tells the
    // channel and the reason but not which message was refused.
    struct ChatRejected {
        ChatChannel channel = ChatChannel::Global;
        ChatRejectReason reason = ChatRejectReason::Disabled;
        VYR_MESSAGE(ChatRejected, 61, channel, reason)
    };
    struct IdentityAccepted {
        PlayerId player_id;
        VYR_MESSAGE(IdentityAccepted, 90, player_id)
    };
    struct AdminStatusUpdated {
        AdminStatus status;
        VYR_MESSAGE(AdminStatusUpdated, 70, status)
    };
    struct AdminCommandCatalog {
        std::vector<AdminCommandSpec> commands;
        VYR_MESSAGE(AdminCommandCatalog, 71, commands)
    };
    struct AdminCommandResult {
        std::string command;
        // Starts as `Ok`, so code that reports a failure must set the status explicitly.
        AdminCommandStatus status = AdminCommandStatus::Ok;
        std::string detail;
        VYR_MESSAGE(AdminCommandResult, 72, command, status, detail)
    };
    struct AdminTeleport {
        AdminTeleportTarget destination;
        VYR_MESSAGE(AdminTeleport, 73, destination)
    };
    struct PlayerLightUpdated {
        PlayerId player_id;
        PlayerLightState light;
        VYR_MESSAGE(PlayerLightUpdated, 42, player_id, light)
    };
    // The cell id travels with the position, so a receiver can place the player without having
    // seen an earlier `PlayerEnteredCell`.
    struct PlayerMapPosition {
        PlayerId player_id;
        CellId cell_id;
        Vec3 position;
        VYR_MESSAGE(PlayerMapPosition, 34, player_id, cell_id, position)
    };
    struct PlayerLeft {
        PlayerId player_id;
        VYR_MESSAGE(PlayerLeft, 2, player_id)
    };
    struct PlayerEnteredCell {
        PlayerId player_id;
        CellId cell_id;
        VYR_MESSAGE(PlayerEnteredCell, 3, player_id, cell_id)
    };
    struct PlayerLeftCell {
        PlayerId player_id;
        CellId cell_id;
        VYR_MESSAGE(PlayerLeftCell, 4, player_id, cell_id)
    };
    // Interest is tracked apart from cell membership: this event and `PlayerLeftInterest` name no
    // cell, and they have kinds of their own beside `PlayerEnteredCell` and `PlayerLeftCell`.
    struct PlayerEnteredInterest {
        PlayerId player_id;
        VYR_MESSAGE(PlayerEnteredInterest, 7, player_id)
    };
    struct PlayerLeftInterest {
        PlayerId player_id;
        VYR_MESSAGE(PlayerLeftInterest, 8, player_id)
    };
    // Names no victim, unlike `IncomingActorDamage`, so who was hit follows from who receives the
    // event. It must therefore go to the right player and not to a whole group.
    struct IncomingDamage {
        DamageSource attacker;
        DamageInfo damage;
        VYR_MESSAGE(IncomingDamage, 9, attacker, damage)
    };
    // Names the reviver but not the revived player, who is again implied by the recipient.
    struct LocalPlayerRevived {
        PlayerId reviver;
        VYR_MESSAGE(LocalPlayerRevived, 45, reviver)
    };
    struct PingCreated {
        ActivePing ping;
        VYR_MESSAGE(PingCreated, 46, ping)
    };
    // Identifies the ping by its owner alone, with no ping id, so a receiver has to look it up by
    // player.
    struct PingCleared {
        PlayerId owner;
        VYR_MESSAGE(PingCleared, 47, owner)
    };
    struct IncomingActorDamage {
        PlayerId attacker;
        ReferenceIdentity victim;
        DamageInfo damage;
        VYR_MESSAGE(IncomingActorDamage, 44, attacker, victim, damage)
    };
    struct ActorDetectedPlayer {
        ReferenceIdentity actor;
        PlayerId player;
        VYR_MESSAGE(ActorDetectedPlayer, 81, actor, player)
    };
    // Base and share are sent as separate numbers and are not multiplied here. With a base of 50
    // and a share of 40 percent the message carries 50 and 40, not 20, and the receiver has to
    // combine them. The base is signed, and the share is a plain byte that the encoder does not
    // limit to 100.
    struct KillExperienceAwarded {
        ReferenceIdentity victim;
        PlayerId killer;
        std::int16_t experience_base = 0;
        std::uint8_t share_percent = 0;
        VYR_MESSAGE(KillExperienceAwarded, 80, victim, killer, experience_base, share_percent)
    };
    struct RemoteWeaponEvent {
        PlayerId shooter;
        WeaponEvent event;
        // Empty when the weapon event comes with no projectile launch; the optional overload of
        // `write_field` records which case applies.
        std::optional<ProjectileLaunchInput> projectile;
        VYR_MESSAGE(RemoteWeaponEvent, 10, shooter, event, projectile)
    };
    // On the wire `shots` comes before `projectile`.
    struct RemoteActorWeaponEvent {
        ReferenceIdentity actor;
        WeaponEvent event;
        std::optional<ProjectileLaunchInput> projectile;
        // One event can stand for several shots, up to the 255 that fit in the byte. The default
        // of 1 covers the ordinary single shot.
        std::uint8_t shots = 1;
        // `wire_view` prefers this tuple over the declared order. A new field must be added here
        // as well as in the `VYR_MESSAGE` list, since a field missing here is not sent even though
        // `fields()` contains it.
        auto wire_fields() const { return std::tie(actor, event, shots, projectile); }
        VYR_MESSAGE(RemoteActorWeaponEvent, 48, actor, event, projectile, shots)
    };
    struct RemoteActivation {
        PlayerId activator;
        ReferenceIdentity reference;
        VYR_MESSAGE(RemoteActivation, 49, activator, reference)
    };
    struct RemoteReferenceAnimation {
        PlayerId reporter;
        ReferenceIdentity reference;
        std::string event;
        VYR_MESSAGE(RemoteReferenceAnimation, 51, reporter, reference, event)
    };
    struct RemoteActorVoiceLine {
        ReferenceIdentity actor;
        SyncFormId topic_info;
        VYR_MESSAGE(RemoteActorVoiceLine, 52, actor, topic_info)
    };
    // Has no reporter, unlike `RemoteReferenceAnimation`, so a receiver cannot tell from the event
    // which player it came from.
    struct RemoteActorAnimationEvent {
        ReferenceIdentity actor;
        std::string event;
        VYR_MESSAGE(RemoteActorAnimationEvent, 53, actor, event)
    };
    struct ExecuteScriptedInteractionIntent {
        PlayerId reporter;
        ScriptedInteractionIntent intent;
        // Ties the intent to one generation of authority, which lets a receiver compare it with
        // the generation it knows. The `Simulate` events below carry no such number.
        std::uint64_t authority_generation = 0;
        VYR_MESSAGE(ExecuteScriptedInteractionIntent, 54, reporter, intent, authority_generation)
    };
    struct SimulateWeaponFire {
        PlayerId shooter;
        WeaponFireInput input;
        VYR_MESSAGE(SimulateWeaponFire, 12, shooter, input)
    };
    struct RemoteMeleeAction {
        PlayerId attacker;
        MeleeActionInput input;
        VYR_MESSAGE(RemoteMeleeAction, 20, attacker, input)
    };
    // The launch is always present here, so it is written without a tag.
    struct RemoteProjectileLaunch {
        PlayerId shooter;
        ProjectileLaunchInput input;
        VYR_MESSAGE(RemoteProjectileLaunch, 29, shooter, input)
    };
    // Has the same field types in the same order as `RemoteMeleeAction`, so for equal values the
    // two bodies are byte for byte the same. The kind byte, 21 here and 20 there, is what tells a
    // request to simulate the action from a report of it.
    struct SimulateMeleeAction {
        PlayerId attacker;
        MeleeActionInput input;
        VYR_MESSAGE(SimulateMeleeAction, 21, attacker, input)
    };
    struct SimulateObjectDisturbance {
        PlayerId reporter;
        CellId cell_id;
        ObjectDisturbance disturbance;
        VYR_MESSAGE(SimulateObjectDisturbance, 22, reporter, cell_id, disturbance)
    };
    struct SimulateReferenceStateChange {
        PlayerId reporter;
        CellId cell_id;
        ReferenceIdentity reference;
        ObservedReferenceState requested;
        VYR_MESSAGE(SimulateReferenceStateChange, 23, reporter, cell_id, reference, requested)
    };
    // Speaks for a single axis of the reference. If several axes are pristine, each one needs its
    // own event, and nothing follows from this one about the rest.
    struct ReferenceStatePristine {
        ReferenceIdentity reference;
        WorldMutationAxis axis = WorldMutationAxis::Existence;
        VYR_MESSAGE(ReferenceStatePristine, 43, reference, axis)
    };
    struct EnvironmentSimulatorAssigned {
        EnvironmentScope scope;
        PlayerId simulator;
        // Numbers the assignment itself and is separate from `CommittedEvent::sequence`, which
        // numbers events within a domain.
        std::uint64_t lease_epoch = 0;
        VYR_MESSAGE(EnvironmentSimulatorAssigned, 24, scope, simulator, lease_epoch)
    };
    struct ApplyEnvironmentSnapshot {
        EnvironmentSnapshot snapshot;
        VYR_MESSAGE(ApplyEnvironmentSnapshot, 25, snapshot)
    };
    struct RemoteEquipment {
        PlayerId player_id;
        EquipmentSet equipment;
        VYR_MESSAGE(RemoteEquipment, 11, player_id, equipment)
    };
    struct RemoteAppearance {
        PlayerId player_id;
        AppearanceSet appearance;
        VYR_MESSAGE(RemoteAppearance, 35, player_id, appearance)
    };
    // Pairs the cell with a generation, so that two assignments of the same cell can be told apart
    // even when the simulator is the same player.
    struct CellAuthorityAssigned {
        CellId cell_id;
        PlayerId simulator;
        std::uint64_t generation = 0;
        AuthorityReason reason = AuthorityReason::FirstPlayerEnteredCell;
        VYR_MESSAGE(CellAuthorityAssigned, 5, cell_id, simulator, generation, reason)
    };
    // Names its cell with a `SyncCellId`, not the `CellId` most cell events use; the two types
    // have separate writers. `revision` belongs to the roster and is not the event's sequence
    // number.
    struct ActorRosterChanged {
        SyncCellId cell;
        std::uint64_t revision = 0;
        ActorRosterChange change;
        VYR_MESSAGE(ActorRosterChanged, 19, cell, revision, change)
    };
    // Repeats the cell and generation of the assignment it ends. A receiver can thus match the
    // two: a release of generation 3 does not end an assignment made with generation 4.
    struct CellAuthorityReleased {
        CellId cell_id;
        std::uint64_t generation = 0;
        VYR_MESSAGE(CellAuthorityReleased, 6, cell_id, generation)
    };
    struct WorldMutationApplied {
        WorldMutationRecord record;
        VYR_MESSAGE(WorldMutationApplied, 13, record)
    };
    struct RemoteHeldObjectGrabbed {
        PlayerId holder;
        HeldObjectGrab grab;
        VYR_MESSAGE(RemoteHeldObjectGrabbed, 15, holder, grab)
    };
    struct RemoteHeldObjectReleased {
        PlayerId holder;
        HeldObjectRelease release;
        VYR_MESSAGE(RemoteHeldObjectReleased, 16, holder, release)
    };
    struct ContainerSnapshotUpdated {
        ContainerSnapshot snapshot;
        VYR_MESSAGE(ContainerSnapshotUpdated, 18, snapshot)
    };
    struct HeldObjectGrabRejected {
        ReferenceIdentity reference;
        PlayerId holder;
        VYR_MESSAGE(HeldObjectGrabRejected, 17, reference, holder)
    };
    struct RemoteFurnitureOccupied {
        PlayerId occupant;
        FurnitureClaim claim;
        VYR_MESSAGE(RemoteFurnitureOccupied, 31, occupant, claim)
    };
    // Names the furniture and the occupant but no marker, unlike `FurnitureClaimRejected`, so the
    // occupant is what identifies the place that became free.
    struct RemoteFurnitureVacated {
        PlayerId occupant;
        ReferenceIdentity reference;
        VYR_MESSAGE(RemoteFurnitureVacated, 32, occupant, reference)
    };
    struct FurnitureClaimRejected {
        ReferenceIdentity reference;
        std::uint32_t marker = 0;
        PlayerId occupant;
        VYR_MESSAGE(FurnitureClaimRejected, 33, reference, marker, occupant)
    };
    // Tells the refused side which change stands, by its player and sequence number, but does not
    // include the winning state or the axis concerned.
    struct WorldMutationRejected {
        ReferenceIdentity reference;
        PlayerId winner;
        std::uint64_t winning_sequence = 0;
        VYR_MESSAGE(WorldMutationRejected, 14, reference, winner, winning_sequence)
    };
    struct QuestProgressUpdated {
        QuestRecord record;
        VYR_MESSAGE(QuestProgressUpdated, 37, record)
    };
    // Carries the quest id and the reason but no `QuestRecord`, so a receiver does not learn the
    // server's current progress from a rejection.
    struct QuestProgressRejected {
        SyncFormId quest;
        QuestRejectReason reason = QuestRejectReason::SyncDisabled;
        VYR_MESSAGE(QuestProgressRejected, 38, quest, reason)
    };
    struct GlobalVariableUpdated {
        GlobalVariableRecord record;
        VYR_MESSAGE(GlobalVariableUpdated, 39, record)
    };
    struct GlobalVariableRejected {
        SyncFormId global;
        GlobalVariableRejectReason reason = GlobalVariableRejectReason::SyncDisabled;
        VYR_MESSAGE(GlobalVariableRejected, 40, global, reason)
    };

    // The structs listed here are the ones an event can hold and the ones the kind check in the
    // source file compares. A struct declared above but missing here still compiles but cannot be
    // sent. The order of the list does not reach the wire.
    VYR_PROTOCOL_VARIANT_OUTLINED(
        ServerEvent, GameplayRulesUpdated, PlayerJoined, PartyInvited, PartyUpdated, PlayerVitalsUpdated,
        PlayerLocationUpdated, PlayerAttentionUpdated, PlayerFollowerUpdated, ChatMessage, ChatRejected,
        IdentityAccepted, AdminStatusUpdated, AdminCommandCatalog, AdminCommandResult, AdminTeleport,
        PlayerLightUpdated, PlayerMapPosition, PlayerLeft, PlayerEnteredCell, PlayerLeftCell, PlayerEnteredInterest,
        PlayerLeftInterest, IncomingDamage, LocalPlayerRevived, PingCreated, PingCleared, IncomingActorDamage,
        ActorDetectedPlayer, KillExperienceAwarded, RemoteWeaponEvent, RemoteActorWeaponEvent, RemoteActivation,
        RemoteReferenceAnimation, RemoteActorVoiceLine, RemoteActorAnimationEvent, ExecuteScriptedInteractionIntent,
        SimulateWeaponFire, RemoteMeleeAction, RemoteProjectileLaunch, SimulateMeleeAction, SimulateObjectDisturbance,
        SimulateReferenceStateChange, ReferenceStatePristine, EnvironmentSimulatorAssigned, ApplyEnvironmentSnapshot,
        RemoteEquipment, RemoteAppearance, CellAuthorityAssigned, ActorRosterChanged, CellAuthorityReleased,
        WorldMutationApplied, RemoteHeldObjectGrabbed, RemoteHeldObjectReleased, ContainerSnapshotUpdated,
        HeldObjectGrabRejected, RemoteFurnitureOccupied, RemoteFurnitureVacated, FurnitureClaimRejected,
        WorldMutationRejected, QuestProgressUpdated, QuestProgressRejected, GlobalVariableUpdated,
        GlobalVariableRejected)

    // The event kind byte.
    std::uint8_t kind() const;
    // The variant's name, such as "PlayerJoined".
    std::string_view kind_name() const;
};

// Where an event applies: everywhere, or one cell. Each domain numbers its
// events from 1.
struct EventDomain {
    // `write_domain` casts these values straight to the wire byte, so renumbering them changes the
    // protocol. They also make the global domain sort before every cell.
    enum class Kind : std::uint8_t { Global = 1, Cell = 2 };
    Kind kind = Kind::Global;
    // Must keep its default value in a global domain, because the comparison below looks at it
    // whatever the kind is.
    CellId cell;  // Cell only

    static EventDomain global() { return {}; }
    static EventDomain of_cell(CellId cell) { return {Kind::Cell, cell}; }
    bool is_global() const { return kind == Kind::Global; }
    bool is_cell() const { return kind == Kind::Cell; }
    // Compares the kind first and then the cell, and the defaulted form supplies `==` as well, so
    // a domain can serve as a key in ordered and hashed containers.
    friend auto operator<=>(const EventDomain&, const EventDomain&) = default;
};

// "Global", or "Cell(" and the cell's text form ")".
std::string to_string(const EventDomain& domain);

// An event with its domain and its number within that domain: what is sent.
struct CommittedEvent {
    EventDomain domain;
    // Identifies an event only together with `domain`: number 5 in the global domain and number 5
    // in a cell are different events. Numbering starts at 1, so the default 0 means that no number
    // has been assigned, and the encoder writes whatever is set.
    std::uint64_t sequence = 0;
    ServerEvent event;
    VYR_FIELDS(CommittedEvent, domain, sequence, event)
};

// Appends the whole reliable server message (kind 0x80) to `out`, so one
// buffer can be reused across events; the bytes are the same for every
// recipient of the event.
void encode_reliable_server_event_into(Bytes& out, const CommittedEvent& event);
Bytes encode_reliable_server_event(const CommittedEvent& event);

// Events and responses start with the same magic value, so this byte, against 0x81 for responses,
// is what separates them.
inline constexpr std::uint8_t server_event_message_kind = 0x80;

// These two must be declared before the `fmt` formatters below, which call them by qualified name
// from ordinary inline functions.
std::string to_debug_string(const ServerEvent& event);
std::string to_debug_string(const CommittedEvent& event);

}  // namespace vyr::protocol

// Mixes in the cell only for a cell domain, so a global domain hashes to its kind value, 1. Equal
// domains get equal hashes, as hashed containers require; a field added to the comparison may be
// left out here, but not the other way round.
template <>
struct std::hash<vyr::protocol::EventDomain> {
    std::size_t operator()(const vyr::protocol::EventDomain& d) const noexcept {
        std::size_t h = static_cast<std::size_t>(d.kind);
        if (d.is_cell()) vyr::protocol::hash_combine(h, std::hash<vyr::protocol::CellId>{}(d.cell));
        return h;
    }
};

// Inherits the string formatter, so width and alignment in a format string apply to the whole
// debug text. The text is built in full first, which costs an allocation for longer events each
// time one is formatted.
template <>
struct fmt::formatter<vyr::protocol::ServerEvent> : fmt::formatter<std::string> {
    auto format(const vyr::protocol::ServerEvent& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::protocol::to_debug_string(e), ctx);
    }
};
template <>
struct fmt::formatter<vyr::protocol::CommittedEvent> : fmt::formatter<std::string> {
    auto format(const vyr::protocol::CommittedEvent& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::protocol::to_debug_string(e), ctx);
    }
};
