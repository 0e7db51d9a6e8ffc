// Reliable client messages: everything a client sends on a reliable stream,
// one framed message per stream. The server only decodes them.
//
// Each message kind is a struct nested in `ReliableClientMessage` with its
// kind byte (`wire_kind`) and its fields in declaration order; the variant
// lists the kinds in declaration order, which differs from kind numbering.
#pragma once

#include <array>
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

// A request to create a server reference. The actor form of the request
// carries no `mods` and no `workshop` on the wire.
struct CreateWorldReferenceRequest {
    // Both creation requests below use this struct, for a plain reference and for an actor. The
    // wire kind that wraps it, 6 or 9, decides which layout applies.
    std::uint64_t operation_id = 0;
    SyncFormId base;
    SyncCellId cell;
    Vec3 position;
    EulerAngles rotation;
    std::uint32_t count = 0;
    std::vector<ObjectMod> mods;
    std::optional<WorkshopMembership> workshop;
    // The order here is the order on the wire, so moving a name changes the format. In the actor
    // form the payload stops after count, so an empty mods or workshop there means the form has no
    // room for them, not that the client chose none.
    VYR_FIELDS(CreateWorldReferenceRequest, operation_id, base, cell, position, rotation, count, mods, workshop)
};

// A request that expects an answer on the same stream (message kind 4).
// `wire_kind` is the request kind byte.
struct ClientRequest {
    // A request without fields: the kind byte alone says what is asked.
    struct ListPlayers {
        VYR_MESSAGE(ListPlayers, 1)
    };
    struct WorldMutationsForCell {
        SyncCellId cell;
        VYR_MESSAGE(WorldMutationsForCell, 2, cell)
    };
    struct ContainerSnapshot {
        // Asks by identity only. The struct that holds revision and entries has the same name in
        // the enclosing namespace and is a different type.
        ContainerIdentity container;
        VYR_MESSAGE(ContainerSnapshot, 3, container)
    };
    struct ContainerTransaction {
        // The full qualification is required. Inside this struct the plain name
        // ContainerTransaction means the struct itself, which is still incomplete here and cannot
        // be its own member.
        vyr::protocol::ContainerTransaction transaction;
        VYR_MESSAGE(ContainerTransaction, 4, transaction)
    };
    struct SeedContainerSnapshot {
        // Qualified because the plain name would find the nested ContainerSnapshot above, which
        // holds just an identity. Seeding has to carry the full contents, with revision and
        // entries.
        vyr::protocol::ContainerSnapshot snapshot;
        VYR_MESSAGE(SeedContainerSnapshot, 5, snapshot)
    };
    struct CreateWorldReference {
        CreateWorldReferenceRequest request;
        VYR_MESSAGE(CreateWorldReference, 6, request)
    };
    struct CreateActorReference {
        // Same C++ type as in CreateWorldReference, so code that handles both must look at the
        // request kind, not at the fields, to know whether mods and workshop were on the wire.
        CreateWorldReferenceRequest request;
        VYR_MESSAGE(CreateActorReference, 9, request)
    };
    struct ActorRosterSnapshot {
        // Only the cell travels in this request. The roster type of the same name lives in the
        // namespace and is what SeedActorRoster carries.
        SyncCellId cell;
        VYR_MESSAGE(ActorRosterSnapshot, 7, cell)
    };
    struct EnvironmentSnapshot {
        EnvironmentScope scope;
        VYR_MESSAGE(EnvironmentSnapshot, 8, scope)
    };
    struct GlobalVariableState {
        VYR_MESSAGE(GlobalVariableState, 11)
    };
    // Kind 10 is declared after kind 11. The number belongs to the struct, so the order of
    // declaration can differ without changing the wire.
    struct QuestState {
        VYR_MESSAGE(QuestState, 10)
    };
    struct RequestIdentityChallenge {
        VYR_MESSAGE(RequestIdentityChallenge, 12)
    };

    // The position in this list is not the kind byte. CreateActorReference sits at index 6 but has
    // kind 9, while QuestState has 10 for both by coincidence, so use kind() and not the variant
    // index. ListPlayers comes first and is therefore what a default-constructed ClientRequest
    // holds.
    VYR_PROTOCOL_VARIANT_OUTLINED(ClientRequest, ListPlayers, WorldMutationsForCell, ContainerSnapshot,
                                  ContainerTransaction, SeedContainerSnapshot, CreateWorldReference,
                                  CreateActorReference, ActorRosterSnapshot, EnvironmentSnapshot, GlobalVariableState,
                                  QuestState, RequestIdentityChallenge)

    // The request kind byte.
    std::uint8_t kind() const;
};

// One decoded client message.
struct ReliableClientMessage {
    // Proof of a local identity. Its key, signature and name never appear in
    // the debug form. (No member initializers here: the variant's default
    // constructor is decided while this class is still incomplete, and it
    // builds this first alternative value-initialized anyway.)
    struct ConnectLocal {
        // With no initializers, "ConnectLocal c;" leaves the key and signature bytes
        // indeterminate, while "ConnectLocal{}" sets them to zero. Code that builds one by hand
        // should use the braces or fill both arrays before reading them.
        std::array<std::uint8_t, 32> public_key;
        std::array<std::uint8_t, 64> signature;
        std::string username;
        // Hides the whole field list in the debug form, the username included. A field added to
        // this struct is hidden with the others.
        static constexpr bool debug_hides_fields = true;
        VYR_MESSAGE(ConnectLocal, 1, public_key, signature, username)
    };
    // Proof of an account identity attested by the service backend.
    struct ConnectKernel {
        Bytes attestation;
        // The initializer is possible here because this is not the first alternative. The
        // variant's default constructor depends on the first one alone.
        std::array<std::uint8_t, 64> signature{};
        static constexpr bool debug_hides_fields = true;
        VYR_MESSAGE(ConnectKernel, 87, attestation, signature)
    };
    struct EnterCell {
        PlayerId player_id;
        CellId cell_id;
        // Optional, so a handler must check it before use; cell_id is present in either case.
        std::optional<SyncCellId> sync_cell_id;
        VYR_MESSAGE(EnterCell, 2, player_id, cell_id, sync_cell_id)
    };
    struct LeaveCell {
        PlayerId player_id;
        VYR_MESSAGE(LeaveCell, 3, player_id)
    };
    // The fields match EnterCell exactly, so only the kind byte, 8 against 2, tells the two
    // messages apart.
    struct LoadSimulationCell {
        PlayerId player_id;
        CellId cell_id;
        std::optional<SyncCellId> sync_cell_id;
        VYR_MESSAGE(LoadSimulationCell, 8, player_id, cell_id, sync_cell_id)
    };
    struct UnloadSimulationCell {
        PlayerId player_id;
        // Unloading names the cell by cell_id alone, without the optional sync_cell_id that
        // loading may carry. A handler that needs to pair the two can rely only on player_id and
        // cell_id.
        CellId cell_id;
        VYR_MESSAGE(UnloadSimulationCell, 9, player_id, cell_id)
    };
    // Two kind bytes are nested here. The outer 4 selects this message, request_id follows, and
    // then the request brings its own kind byte from a separate numbering: an inner 4 is a
    // ContainerTransaction, not another Request. A default-constructed value holds request_id 0
    // and ListPlayers.
    struct Request {
        std::uint64_t request_id = 0;
        ClientRequest request;
        VYR_MESSAGE(Request, 4, request_id, request)
    };
    struct ReportDamage {
        PlayerId victim;
        DamageInfo damage;
        VYR_MESSAGE(ReportDamage, 5, victim, damage)
    };
    struct ReportRevivePlayer {
        PlayerId victim;
        VYR_MESSAGE(ReportRevivePlayer, 35, victim)
    };
    struct InviteToParty {
        PlayerId invitee;
        VYR_MESSAGE(InviteToParty, 21, invitee)
    };
    struct RespondToPartyInvite {
        PlayerId inviter;
        // Starts as false, so an answer whose accept was never set is a refusal.
        bool accept = false;
        VYR_MESSAGE(RespondToPartyInvite, 22, inviter, accept)
    };
    // Has no payload. Since a payload must end the input, bytes after the header of such a message
    // make it invalid.
    struct LeaveParty {
        VYR_MESSAGE(LeaveParty, 23)
    };
    struct ReportVitals {
        PlayerVitals vitals;
        VYR_MESSAGE(ReportVitals, 24, vitals)
    };
    struct ReportLocation {
        std::string location;
        VYR_MESSAGE(ReportLocation, 29, location)
    };
    struct ReportAttention {
        PlayerAttention attention = PlayerAttention::Playing;
        VYR_MESSAGE(ReportAttention, 32, attention)
    };
    struct ReportPlayerLight {
        PlayerLightState light;
        VYR_MESSAGE(ReportPlayerLight, 33, light)
    };
    struct CreatePing {
        CellId cell_id;
        Vec3 position;
        PingAnchor anchor;
        VYR_MESSAGE(CreatePing, 36, cell_id, position, anchor)
    };
    struct ClearPing {
        VYR_MESSAGE(ClearPing, 37)
    };
    struct ReportFollower {
        // Empty is a valid report that names no follower, so handlers must not treat it as a
        // malformed message.
        std::optional<ReferenceIdentity> follower;
        VYR_MESSAGE(ReportFollower, 40, follower)
    };
    struct SendChatMessage {
        ChatChannel channel = ChatChannel::Global;
        std::string text;
        VYR_MESSAGE(SendChatMessage, 60, channel, text)
    };
    // The password is a secret: the debug form shows it as "<redacted>".
    struct AdminAuthenticate {
        std::string password;
        // Replaces the field list for the debug form only: one Redacted stands in for the one
        // password. VYR_MESSAGE still lists the real field, so the wire carries the password
        // itself. Unlike debug_hides_fields, this keeps the shape of the message visible in logs.
        auto debug_fields() const { return std::make_tuple(debug::Redacted{}); }
        VYR_MESSAGE(AdminAuthenticate, 70, password)
    };
    struct AdminInvokeCommand {
        std::string command;
        std::vector<AdminArgValue> args;
        VYR_MESSAGE(AdminInvokeCommand, 71, command, args)
    };
    struct ReportAuthorityDamage {
        DamageSource attacker;
        CellId attacker_cell;
        PlayerId victim;
        // Stands before damage here but last in ReportKillCredit and ReportWorldMutation. The wire
        // follows each struct's own order, so aligning the three would break the format.
        std::uint64_t authority_generation = 0;
        DamageInfo damage;
        VYR_MESSAGE(ReportAuthorityDamage, 19, attacker, attacker_cell, victim, authority_generation, damage)
    };
    struct ReportActorDamage {
        // An actor is named by a reference identity together with its cell, whereas the player
        // victims of the other damage reports are named by a PlayerId.
        ReferenceIdentity victim;
        SyncCellId victim_cell;
        DamageInfo damage;
        VYR_MESSAGE(ReportActorDamage, 34, victim, victim_cell, damage)
    };
    struct ReportKillCredit {
        ReferenceIdentity victim;
        SyncCellId victim_cell;
        PlayerId killer;
        // Signed and 16 bits wide, so a decoded value can lie anywhere from -32768 to 32767. Code
        // that adds it to a total has to allow for negatives.
        std::int16_t experience_base = 0;
        std::uint64_t authority_generation = 0;
        VYR_MESSAGE(ReportKillCredit, 80, victim, victim_cell, killer, experience_base, authority_generation)
    };
    struct ReportWeaponEvent {
        WeaponEvent event;
        // May be absent, so a weapon event can arrive without launch data.
        // ReportProjectileLaunchInput carries the same type as a required field.
        std::optional<ProjectileLaunchInput> projectile;
        VYR_MESSAGE(ReportWeaponEvent, 6, event, projectile)
    };
    struct ReportActorWeaponEvent {
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        WeaponEvent event;
        std::uint8_t shots = 1;  // 1 to 255; a 0 on the wire reads as 1
        std::optional<ProjectileLaunchInput> projectile;
        VYR_MESSAGE(ReportActorWeaponEvent, 38, actor, actor_cell, event, shots, projectile)
    };
    struct ReportActivation {
        ReferenceIdentity reference;
        SyncCellId cell;
        VYR_MESSAGE(ReportActivation, 39, reference, cell)
    };
    struct ReportScriptedInteractionIntent {
        ScriptedInteractionIntent intent;
        VYR_MESSAGE(ReportScriptedInteractionIntent, 86, intent)
    };
    struct ReportReferenceAnimation {
        ReferenceIdentity reference;
        SyncCellId cell;
        std::string event;
        VYR_MESSAGE(ReportReferenceAnimation, 82, reference, cell, event)
    };
    struct ReportActorVoiceLine {
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        SyncFormId topic_info;
        VYR_MESSAGE(ReportActorVoiceLine, 83, actor, actor_cell, topic_info)
    };
    struct ReportActorAnimationEvent {
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        std::string event;
        VYR_MESSAGE(ReportActorAnimationEvent, 85, actor, actor_cell, event)
    };
    // One message serves both directions: paused says whether a pause starts or ends, and reason
    // is on the wire in both cases.
    struct DeclareWorldPause {
        bool paused = false;
        WorldPauseReason reason = WorldPauseReason::Unknown;
        VYR_MESSAGE(DeclareWorldPause, 84, paused, reason)
    };
    struct ReportWeaponFireInput {
        WeaponFireInput input;
        VYR_MESSAGE(ReportWeaponFireInput, 11, input)
    };
    struct ReportMeleeActionInput {
        MeleeActionInput input;
        VYR_MESSAGE(ReportMeleeActionInput, 14, input)
    };
    struct ClaimFurniture {
        FurnitureClaim claim;
        VYR_MESSAGE(ClaimFurniture, 26, claim)
    };
    struct ReleaseFurniture {
        // Releasing needs only the reference, while claiming sends a whole FurnitureClaim.
        ReferenceIdentity reference;
        VYR_MESSAGE(ReleaseFurniture, 27, reference)
    };
    struct ReportProjectileLaunchInput {
        ProjectileLaunchInput input;
        VYR_MESSAGE(ReportProjectileLaunchInput, 25, input)
    };
    struct ReportHeldObjectGrabbed {
        HeldObjectGrab grab;
        VYR_MESSAGE(ReportHeldObjectGrabbed, 12, grab)
    };
    struct ReportHeldObjectReleased {
        HeldObjectRelease release;
        VYR_MESSAGE(ReportHeldObjectReleased, 13, release)
    };
    struct ReportObjectDisturbed {
        ObjectDisturbance disturbance;
        VYR_MESSAGE(ReportObjectDisturbed, 15, disturbance)
    };
    struct ReportEquipment {
        EquipmentSet equipment;
        VYR_MESSAGE(ReportEquipment, 7, equipment)
    };
    struct ReportAppearance {
        AppearanceSet appearance;
        VYR_MESSAGE(ReportAppearance, 28, appearance)
    };
    struct ReportReferenceStateObserved {
        ReferenceStateObservation observation;
        VYR_MESSAGE(ReportReferenceStateObserved, 16, observation)
    };
    struct ReportWorldMutation {
        WorldMutation mutation;
        std::uint64_t authority_generation = 0;
        VYR_MESSAGE(ReportWorldMutation, 10, mutation, authority_generation)
    };
    struct SeedActorRoster {
        // This is the namespace type with the roster itself. The nested struct of the same name
        // belongs to ClientRequest and is not visible under its plain name here.
        ActorRosterSnapshot snapshot;
        VYR_MESSAGE(SeedActorRoster, 17, snapshot)
    };
    struct ReportActorRosterChange {
        SyncCellId cell;
        ActorRosterChange change;
        VYR_MESSAGE(ReportActorRosterChange, 18, cell, change)
    };
    struct ReportEnvironmentSnapshot {
        EnvironmentSnapshot snapshot;
        VYR_MESSAGE(ReportEnvironmentSnapshot, 20, snapshot)
    };
    struct ReportQuestProgress {
        QuestProgress progress;
        VYR_MESSAGE(ReportQuestProgress, 30, progress)
    };
    struct ReportGlobalVariable {
        GlobalVariableValue value;
        VYR_MESSAGE(ReportGlobalVariable, 31, value)
    };
    struct ReportActorDetectedPlayer {
        ReferenceIdentity actor;
        SyncCellId actor_cell;
        VYR_MESSAGE(ReportActorDetectedPlayer, 81, actor, actor_cell)
    };

    // A new message kind needs a struct above, with a kind number no other struct here uses, and
    // its name in this list. ConnectLocal must stay first unless the default state of the variant
    // is meant to change. Index and kind are unrelated here too: ConnectKernel is at index 1 with
    // kind 87, and EnterCell at index 2 with kind 2.
    VYR_PROTOCOL_VARIANT_OUTLINED(ReliableClientMessage, ConnectLocal, ConnectKernel, EnterCell, LeaveCell,
                                  LoadSimulationCell, UnloadSimulationCell, Request, ReportDamage, ReportRevivePlayer,
                                  InviteToParty, RespondToPartyInvite, LeaveParty, ReportVitals, ReportLocation,
                                  ReportAttention, ReportPlayerLight, CreatePing, ClearPing, ReportFollower,
                                  SendChatMessage, AdminAuthenticate, AdminInvokeCommand, ReportAuthorityDamage,
                                  ReportActorDamage, ReportKillCredit, ReportWeaponEvent, ReportActorWeaponEvent,
                                  ReportActivation, ReportScriptedInteractionIntent, ReportReferenceAnimation,
                                  ReportActorVoiceLine, ReportActorAnimationEvent, DeclareWorldPause,
                                  ReportWeaponFireInput, ReportMeleeActionInput, ClaimFurniture, ReleaseFurniture,
                                  ReportProjectileLaunchInput, ReportHeldObjectGrabbed, ReportHeldObjectReleased,
                                  ReportObjectDisturbed, ReportEquipment, ReportAppearance,
                                  ReportReferenceStateObserved, ReportWorldMutation, SeedActorRoster,
                                  ReportActorRosterChange, ReportEnvironmentSnapshot, ReportQuestProgress,
                                  ReportGlobalVariable, ReportActorDetectedPlayer)

    // The message kind byte.
    std::uint8_t kind() const;
    // The variant's name, such as "EnterCell".
    std::string_view kind_name() const;
};

// Decodes the complete bytes of one reliable stream: the header with the
// magic "VYRR", then the kind's payload, which must end the input.
DecodeResult<ReliableClientMessage> decode_reliable_client_message(ByteSpan input);

// The debug form used in log lines. The connect proofs render as
// "ConnectLocal { .. }" / "ConnectKernel { .. }" and an admin password as
// "<redacted>".
std::string to_debug_string(const ReliableClientMessage& message);
// Renders a request without its surrounding message. None of the request structs hides or redacts
// a field, so a secret added to one would need its own debug_fields or debug_hides_fields.
std::string to_debug_string(const ClientRequest& request);

}  // namespace vyr::protocol

// Inheriting the string formatter brings its format specification along, so a width or alignment
// applies to the finished debug text as a whole.
template <>
struct fmt::formatter<vyr::protocol::ReliableClientMessage> : fmt::formatter<std::string> {
    auto format(const vyr::protocol::ReliableClientMessage& m, format_context& ctx) const {
        // Going through to_debug_string keeps the hidden proofs and the redacted password out of
        // formatted output as well. Printing fields directly here would bypass that.
        return fmt::formatter<std::string>::format(vyr::protocol::to_debug_string(m), ctx);
    }
};
