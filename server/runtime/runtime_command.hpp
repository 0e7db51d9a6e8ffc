// Runtime commands: what the front end queues into the session runtime.
//
// A `ClientCommand` is one player's report or action, built from a decoded
// reliable message or datagram. Each kind names its acting player in its
// first `PlayerId` field; the four transform and snapshot kinds carry their
// player inside the payload. A `RuntimeCommand` is either a client command or
// the end of a player's connection.
//
// Every kind describes itself (VYR_MESSAGE), which gives the debug form used
// in log lines: `ClientCommand(EnterCell { player_id: 3, ... })`. The kind
// number is the command's position in the declaration order below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "protocol/datagrams.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/environment_values.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/message_enums.hpp"
#include "protocol/player_values.hpp"
#include "protocol/roster_values.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server {

namespace command_debug {

// The debug forms of the datagram payloads: the fields worth a log line,
// without the full transform.
struct PlayerSnapshot {
    protocol::PlayerId player_id;
    protocol::CellId cell_id;
    std::uint32_t movement_sequence;
    std::uint32_t animation_sequence;
    std::uint32_t world_tick;
    VYR_FIELDS(PlayerSnapshot, player_id, cell_id, movement_sequence, animation_sequence, world_tick)
};
struct HeldObjectTransform {
    protocol::PlayerId holder;
    protocol::ReferenceIdentity reference;
    std::uint32_t sequence;
    VYR_FIELDS(HeldObjectTransform, holder, reference, sequence)
};
struct ObjectTransform {
    protocol::PlayerId authority;
    protocol::ReferenceIdentity reference;
    protocol::SyncCellId cell;
    std::uint32_t sequence;
    VYR_FIELDS(ObjectTransform, authority, reference, cell, sequence)
};
struct ActorTransform {
    protocol::PlayerId authority;
    protocol::SyncCellId cell;
    protocol::ReferenceIdentity reference;
    std::uint32_t sequence;
    VYR_FIELDS(ActorTransform, authority, cell, reference, sequence)
};

PlayerSnapshot view(const protocol::PlayerSnapshot& s);
HeldObjectTransform view(const protocol::HeldObjectTransform& t);
ObjectTransform view(const protocol::ObjectTransform& t);
ActorTransform view(const protocol::ActorTransform& t);

}  // namespace command_debug

struct ClientCommand {
    using PlayerId = protocol::PlayerId;
    using CellId = protocol::CellId;
    using SyncCellId = protocol::SyncCellId;
    using ReferenceIdentity = protocol::ReferenceIdentity;

    struct EnterCell {
        PlayerId player_id;
        CellId cell_id;
        std::optional<SyncCellId> sync_cell_id;
        VYR_MESSAGE(EnterCell, 0, player_id, cell_id, sync_cell_id)
    };
    struct LeaveCell {
        PlayerId player_id;
        VYR_MESSAGE(LeaveCell, 1, player_id)
    };
    struct LoadSimulationCell {
        PlayerId player_id;
        CellId cell_id;
        std::optional<SyncCellId> sync_cell_id;
        VYR_MESSAGE(LoadSimulationCell, 2, player_id, cell_id, sync_cell_id)
    };
    struct UnloadSimulationCell {
        PlayerId player_id;
        CellId cell_id;
        VYR_MESSAGE(UnloadSimulationCell, 3, player_id, cell_id)
    };
    struct UpdatePlayerSnapshot {
        protocol::PlayerSnapshot snapshot;
        auto debug_fields() const { return std::make_tuple(command_debug::view(snapshot)); }
        VYR_MESSAGE(UpdatePlayerSnapshot, 4, snapshot)
    };
    struct ReportDamage {
        PlayerId attacker;
        PlayerId victim;
        protocol::DamageInfo damage;
        VYR_MESSAGE(ReportDamage, 5, attacker, victim, damage)
    };
    struct ReportRevivePlayer {
        PlayerId reviver;
        PlayerId victim;
        VYR_MESSAGE(ReportRevivePlayer, 6, reviver, victim)
    };
    struct InviteToParty {
        PlayerId inviter;
        PlayerId invitee;
        VYR_MESSAGE(InviteToParty, 7, inviter, invitee)
    };
    struct RespondToPartyInvite {
        PlayerId invitee;
        PlayerId inviter;
        bool accept = false;
        VYR_MESSAGE(RespondToPartyInvite, 8, invitee, inviter, accept)
    };
    struct LeaveParty {
        PlayerId player_id;
        VYR_MESSAGE(LeaveParty, 9, player_id)
    };
    struct ReportVitals {
        PlayerId player_id;
        protocol::PlayerVitals vitals;
        VYR_MESSAGE(ReportVitals, 10, player_id, vitals)
    };
    struct ReportLocation {
        PlayerId player_id;
        std::string location;
        VYR_MESSAGE(ReportLocation, 11, player_id, location)
    };
    struct ReportQuestProgress {
        PlayerId player_id;
        protocol::QuestProgress progress;
        VYR_MESSAGE(ReportQuestProgress, 12, player_id, progress)
    };
    struct ReportGlobalVariable {
        PlayerId player_id;
        protocol::GlobalVariableValue value;
        VYR_MESSAGE(ReportGlobalVariable, 13, player_id, value)
    };
    struct ReportAttention {
        PlayerId player_id;
        protocol::PlayerAttention attention = protocol::PlayerAttention::Playing;
        VYR_MESSAGE(ReportAttention, 14, player_id, attention)
    };
    struct ReportPlayerLight {
        PlayerId player_id;
        protocol::PlayerLightState light;
        VYR_MESSAGE(ReportPlayerLight, 15, player_id, light)
    };
    struct CreatePing {
        PlayerId player_id;
        CellId cell_id;
        protocol::Vec3 position;
        protocol::PingAnchor anchor;
        VYR_MESSAGE(CreatePing, 16, player_id, cell_id, position, anchor)
    };
    struct ClearPing {
        PlayerId player_id;
        VYR_MESSAGE(ClearPing, 17, player_id)
    };
    struct ReportFollower {
        PlayerId player_id;
        std::optional<ReferenceIdentity> follower;
        VYR_MESSAGE(ReportFollower, 18, player_id, follower)
    };
    struct SendChatMessage {
        PlayerId player_id;
        protocol::ChatChannel channel = protocol::ChatChannel::Global;
        std::string text;
        VYR_MESSAGE(SendChatMessage, 19, player_id, channel, text)
    };
    struct AdminInvokeCommand {
        PlayerId caller;
        std::string command;
        std::vector<protocol::AdminArgValue> args;
        VYR_MESSAGE(AdminInvokeCommand, 20, caller, command, args)
    };
    struct ReportAuthorityDamage {
        PlayerId reporter;
        protocol::DamageSource attacker;
        CellId attacker_cell;
        PlayerId victim;
        std::uint64_t authority_generation = 0;
        protocol::DamageInfo damage;
        VYR_MESSAGE(ReportAuthorityDamage, 21, reporter, attacker, attacker_cell, victim, authority_generation, damage)
    };
    struct ReportActorDamage {
        PlayerId attacker;
        ReferenceIdentity victim;
        SyncCellId victim_cell;
        protocol::DamageInfo damage;
        VYR_MESSAGE(ReportActorDamage, 22, attacker, victim, victim_cell, damage)
    };
    struct ReportActorDetectedPlayer {
        PlayerId detected;
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        VYR_MESSAGE(ReportActorDetectedPlayer, 23, detected, actor, actor_cell)
    };
    struct ReportKillCredit {
        PlayerId reporter;
        ReferenceIdentity victim;
        SyncCellId victim_cell;
        PlayerId killer;
        std::int16_t experience_base = 0;
        std::uint64_t authority_generation = 0;
        VYR_MESSAGE(ReportKillCredit, 24, reporter, victim, victim_cell, killer, experience_base, authority_generation)
    };
    struct ReportWeaponEvent {
        PlayerId shooter;
        protocol::WeaponEvent event;
        std::optional<protocol::ProjectileLaunchInput> projectile;
        VYR_MESSAGE(ReportWeaponEvent, 25, shooter, event, projectile)
    };
    struct ReportActorWeaponEvent {
        PlayerId reporter;
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        protocol::WeaponEvent event;
        std::uint8_t shots = 1;
        std::optional<protocol::ProjectileLaunchInput> projectile;
        VYR_MESSAGE(ReportActorWeaponEvent, 26, reporter, actor, actor_cell, event, shots, projectile)
    };
    struct ReportActivation {
        PlayerId activator;
        ReferenceIdentity reference;
        SyncCellId cell;
        VYR_MESSAGE(ReportActivation, 27, activator, reference, cell)
    };
    struct ReportScriptedInteractionIntent {
        PlayerId reporter;
        protocol::ScriptedInteractionIntent intent;
        VYR_MESSAGE(ReportScriptedInteractionIntent, 28, reporter, intent)
    };
    struct ReportReferenceAnimation {
        PlayerId reporter;
        ReferenceIdentity reference;
        SyncCellId cell;
        std::string event;
        VYR_MESSAGE(ReportReferenceAnimation, 29, reporter, reference, cell, event)
    };
    struct ReportActorVoiceLine {
        PlayerId reporter;
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        protocol::SyncFormId topic_info;
        VYR_MESSAGE(ReportActorVoiceLine, 30, reporter, actor, actor_cell, topic_info)
    };
    struct ReportActorAnimationEvent {
        PlayerId reporter;
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        std::string event;
        VYR_MESSAGE(ReportActorAnimationEvent, 31, reporter, actor, actor_cell, event)
    };
    struct DeclareWorldPause {
        PlayerId player_id;
        bool paused = false;
        protocol::WorldPauseReason reason = protocol::WorldPauseReason::Unknown;
        VYR_MESSAGE(DeclareWorldPause, 32, player_id, paused, reason)
    };
    struct ReportWeaponFireInput {
        PlayerId shooter;
        protocol::WeaponFireInput input;
        VYR_MESSAGE(ReportWeaponFireInput, 33, shooter, input)
    };
    struct ReportMeleeActionInput {
        PlayerId attacker;
        protocol::MeleeActionInput input;
        VYR_MESSAGE(ReportMeleeActionInput, 34, attacker, input)
    };
    struct ReportProjectileLaunchInput {
        PlayerId shooter;
        protocol::ProjectileLaunchInput input;
        VYR_MESSAGE(ReportProjectileLaunchInput, 35, shooter, input)
    };
    struct ReportHeldObjectGrabbed {
        PlayerId player_id;
        protocol::HeldObjectGrab grab;
        VYR_MESSAGE(ReportHeldObjectGrabbed, 36, player_id, grab)
    };
    struct ReportHeldObjectReleased {
        PlayerId player_id;
        protocol::HeldObjectRelease release;
        VYR_MESSAGE(ReportHeldObjectReleased, 37, player_id, release)
    };
    struct ClaimFurniture {
        PlayerId player_id;
        protocol::FurnitureClaim claim;
        VYR_MESSAGE(ClaimFurniture, 38, player_id, claim)
    };
    struct ReleaseFurniture {
        PlayerId player_id;
        ReferenceIdentity reference;
        VYR_MESSAGE(ReleaseFurniture, 39, player_id, reference)
    };
    struct UpdateHeldObjectTransform {
        protocol::HeldObjectTransform transform;
        auto debug_fields() const { return std::make_tuple(command_debug::view(transform)); }
        VYR_MESSAGE(UpdateHeldObjectTransform, 40, transform)
    };
    struct UpdateObjectTransform {
        protocol::ObjectTransform transform;
        auto debug_fields() const { return std::make_tuple(command_debug::view(transform)); }
        VYR_MESSAGE(UpdateObjectTransform, 41, transform)
    };
    struct UpdateActorTransform {
        protocol::ActorTransform transform;
        auto debug_fields() const { return std::make_tuple(command_debug::view(transform)); }
        VYR_MESSAGE(UpdateActorTransform, 42, transform)
    };
    struct ReportObjectDisturbed {
        PlayerId player_id;
        protocol::ObjectDisturbance disturbance;
        VYR_MESSAGE(ReportObjectDisturbed, 43, player_id, disturbance)
    };
    struct ReportEquipment {
        PlayerId player_id;
        protocol::EquipmentSet equipment;
        VYR_MESSAGE(ReportEquipment, 44, player_id, equipment)
    };
    struct ReportAppearance {
        PlayerId player_id;
        protocol::AppearanceSet appearance;
        VYR_MESSAGE(ReportAppearance, 45, player_id, appearance)
    };
    struct ReportReferenceStateObserved {
        PlayerId player_id;
        protocol::ReferenceStateObservation observation;
        VYR_MESSAGE(ReportReferenceStateObserved, 46, player_id, observation)
    };
    struct ReportWorldMutation {
        PlayerId player_id;
        protocol::WorldMutation mutation;
        std::uint64_t authority_generation = 0;
        VYR_MESSAGE(ReportWorldMutation, 47, player_id, mutation, authority_generation)
    };
    struct SeedActorRoster {
        PlayerId player_id;
        protocol::ActorRosterSnapshot snapshot;
        VYR_MESSAGE(SeedActorRoster, 48, player_id, snapshot)
    };
    struct ReportActorRosterChange {
        PlayerId player_id;
        SyncCellId cell;
        protocol::ActorRosterChange change;
        VYR_MESSAGE(ReportActorRosterChange, 49, player_id, cell, change)
    };
    struct ReportEnvironmentSnapshot {
        PlayerId player_id;
        protocol::EnvironmentSnapshot snapshot;
        VYR_MESSAGE(ReportEnvironmentSnapshot, 50, player_id, snapshot)
    };

    VYR_PROTOCOL_VARIANT(ClientCommand, EnterCell, LeaveCell, LoadSimulationCell, UnloadSimulationCell,
                         UpdatePlayerSnapshot, ReportDamage, ReportRevivePlayer, InviteToParty, RespondToPartyInvite,
                         LeaveParty, ReportVitals, ReportLocation, ReportQuestProgress, ReportGlobalVariable,
                         ReportAttention, ReportPlayerLight, CreatePing, ClearPing, ReportFollower, SendChatMessage,
                         AdminInvokeCommand, ReportAuthorityDamage, ReportActorDamage, ReportActorDetectedPlayer,
                         ReportKillCredit, ReportWeaponEvent, ReportActorWeaponEvent, ReportActivation,
                         ReportScriptedInteractionIntent, ReportReferenceAnimation, ReportActorVoiceLine,
                         ReportActorAnimationEvent, DeclareWorldPause, ReportWeaponFireInput, ReportMeleeActionInput,
                         ReportProjectileLaunchInput, ReportHeldObjectGrabbed, ReportHeldObjectReleased,
                         ClaimFurniture, ReleaseFurniture, UpdateHeldObjectTransform, UpdateObjectTransform,
                         UpdateActorTransform, ReportObjectDisturbed, ReportEquipment, ReportAppearance,
                         ReportReferenceStateObserved, ReportWorldMutation, SeedActorRoster, ReportActorRosterChange,
                         ReportEnvironmentSnapshot)

    // The kind's name, such as "EnterCell".
    std::string_view kind_name() const;
};

inline constexpr std::size_t client_command_kind_count = std::variant_size_v<ClientCommand::Variant>;
static_assert(client_command_kind_count == 51);

struct RuntimeCommand {
    // The player's connection ended.
    struct DisconnectPlayer {
        protocol::PlayerId player_id;
        VYR_FIELDS(DisconnectPlayer, player_id)
    };

    VYR_PROTOCOL_VARIANT(RuntimeCommand, ClientCommand, DisconnectPlayer)
};

// `ClientCommand(EnterCell { player_id: 3, cell_id: .., sync_cell_id: None })`,
// `DisconnectPlayer { player_id: 3 }`.
std::string to_debug_string(const ClientCommand& command);
std::string to_debug_string(const RuntimeCommand& command);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ClientCommand> : fmt::formatter<std::string> {
    auto format(const vyr::server::ClientCommand& c, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::server::to_debug_string(c), ctx);
    }
};

template <>
struct fmt::formatter<vyr::server::RuntimeCommand> : fmt::formatter<std::string> {
    auto format(const vyr::server::RuntimeCommand& c, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::server::to_debug_string(c), ctx);
    }
};
