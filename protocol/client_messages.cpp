/*
 * Turns a reliable client frame into a typed message. The header check yields a kind byte, a table
 * built at compile time from the message variant maps it to a reader, and that reader takes the
 * payload fields in wire order. One message wraps a request and repeats the lookup in a second
 * table, on the same ByteReader. Payload readers return a value even after a failed read; the
 * failure stays in the ByteReader, and the final finish call receives both. A new kind therefore
 * needs a variant alternative with its wire_kind and a matching read overload here.
 */
#include "protocol/client_messages.hpp"

#include <type_traits>

#include "message_kinds.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;
using M = ReliableClientMessage;
using Q = ClientRequest;

// An empty value that carries a type. Overloads cannot differ by return type alone, so the read
// functions are told apart by this argument.
template <class T>
struct Tag {};

// ---- requests ----

// Kind 6 carries all eight fields; kind 9, the actor form, stops after `count`.
CreateWorldReferenceRequest read_create_reference(ByteReader& r, bool with_mods_and_workshop) {
    // The statements follow the wire order, so they cannot be rearranged without changing the
    // format that is accepted.
    CreateWorldReferenceRequest q;
    q.operation_id = r.read_u64();
    q.base = r.read_sync_form_id();
    q.cell = r.read_sync_cell_id();
    q.position = r.read_vec3();
    q.rotation = r.read_euler_angles();
    q.count = r.read_u32();
    // The actor form must not attempt these reads, since they would take bytes that its layout
    // does not contain. Its two fields keep their default values.
    if (with_mods_and_workshop) {
        q.mods = read_object_mods(r);
        q.workshop = read_optional_workshop_membership(r);
    }
    return q;
}

// A request without a payload consumes nothing, but it still needs an overload because the table
// takes the address of a reader for every alternative.
Q::ListPlayers read(ByteReader&, Tag<Q::ListPlayers>) { return {}; }
Q::WorldMutationsForCell read(ByteReader& r, Tag<Q::WorldMutationsForCell>) { return {r.read_sync_cell_id()}; }
Q::ContainerSnapshot read(ByteReader& r, Tag<Q::ContainerSnapshot>) { return {read_container_identity(r)}; }
Q::ContainerTransaction read(ByteReader& r, Tag<Q::ContainerTransaction>) { return {read_container_transaction(r)}; }
Q::SeedContainerSnapshot read(ByteReader& r, Tag<Q::SeedContainerSnapshot>) { return {read_container_snapshot(r)}; }
// Both creation requests share one field reader; the flag alone decides whether the last two
// fields are expected.
Q::CreateWorldReference read(ByteReader& r, Tag<Q::CreateWorldReference>) { return {read_create_reference(r, true)}; }
Q::CreateActorReference read(ByteReader& r, Tag<Q::CreateActorReference>) { return {read_create_reference(r, false)}; }
Q::ActorRosterSnapshot read(ByteReader& r, Tag<Q::ActorRosterSnapshot>) { return {r.read_sync_cell_id()}; }
Q::EnvironmentSnapshot read(ByteReader& r, Tag<Q::EnvironmentSnapshot>) { return {read_environment_scope(r)}; }
Q::GlobalVariableState read(ByteReader&, Tag<Q::GlobalVariableState>) { return {}; }
Q::QuestState read(ByteReader&, Tag<Q::QuestState>) { return {}; }
Q::RequestIdentityChallenge read(ByteReader&, Tag<Q::RequestIdentityChallenge>) { return {}; }

// ---- messages ----

M::ConnectLocal read(ByteReader& r, Tag<M::ConnectLocal>) {
    M::ConnectLocal m{};
    m.public_key = r.read_array32();
    m.signature = r.read_array64();
    m.username = r.read_string();
    return m;
}
M::ConnectKernel read(ByteReader& r, Tag<M::ConnectKernel>) {
    M::ConnectKernel m;
    m.attestation = r.read_byte_vec();
    m.signature = r.read_array64();
    return m;
}
// Braced initialisers are evaluated from left to right, so the order inside the braces is the wire
// order. The same call with parentheses would leave the order of the reads open. Free readers and
// ByteReader methods can be mixed because both advance the same reader.
M::EnterCell read(ByteReader& r, Tag<M::EnterCell>) {
    return {read_player_id(r), r.read_cell_id(), r.read_optional_sync_cell_id()};
}
M::LeaveCell read(ByteReader& r, Tag<M::LeaveCell>) { return {read_player_id(r)}; }
M::LoadSimulationCell read(ByteReader& r, Tag<M::LoadSimulationCell>) {
    return {read_player_id(r), r.read_cell_id(), r.read_optional_sync_cell_id()};
}
M::UnloadSimulationCell read(ByteReader& r, Tag<M::UnloadSimulationCell>) {
    return {read_player_id(r), r.read_cell_id()};
}
// Declared ahead of its body, which needs the request table built further down.
M::Request read(ByteReader& r, Tag<M::Request>);
M::ReportDamage read(ByteReader& r, Tag<M::ReportDamage>) { return {read_player_id(r), read_damage_info(r)}; }
M::ReportRevivePlayer read(ByteReader& r, Tag<M::ReportRevivePlayer>) { return {read_player_id(r)}; }
M::InviteToParty read(ByteReader& r, Tag<M::InviteToParty>) { return {read_player_id(r)}; }
M::RespondToPartyInvite read(ByteReader& r, Tag<M::RespondToPartyInvite>) {
    return {read_player_id(r), r.read_bool_lenient()};
}
M::LeaveParty read(ByteReader&, Tag<M::LeaveParty>) { return {}; }
M::ReportVitals read(ByteReader& r, Tag<M::ReportVitals>) { return {read_player_vitals(r)}; }
M::ReportLocation read(ByteReader& r, Tag<M::ReportLocation>) { return {r.read_string()}; }
M::ReportAttention read(ByteReader& r, Tag<M::ReportAttention>) {
    // The wire counts from 1 and the enumeration from 0, so bytes 1 to 5 become values 0 to 4. A
    // new enumerator needs the upper bound raised as well.
    const std::uint8_t b = r.read_enum_byte(K::UnsupportedPlayerAttention, 1, 5);
    return {static_cast<PlayerAttention>(b - 1)};
}
M::ReportPlayerLight read(ByteReader& r, Tag<M::ReportPlayerLight>) { return {read_player_light_state(r)}; }
M::CreatePing read(ByteReader& r, Tag<M::CreatePing>) { return {r.read_cell_id(), r.read_vec3(), read_ping_anchor(r)}; }
M::ClearPing read(ByteReader&, Tag<M::ClearPing>) { return {}; }
M::ReportFollower read(ByteReader& r, Tag<M::ReportFollower>) { return {r.read_optional_reference_identity()}; }
M::SendChatMessage read(ByteReader& r, Tag<M::SendChatMessage>) {
    // The channel is refused before the text is looked at.
    const std::uint8_t channel = r.read_enum_byte(K::UnsupportedChatChannel, 1, 3);
    // Channel bytes 1 to 3 become values 0 to 2. The text is read second, after the channel has
    // moved the reader on.
    return {static_cast<ChatChannel>(channel - 1), r.read_string()};
}
M::AdminAuthenticate read(ByteReader& r, Tag<M::AdminAuthenticate>) {
    M::AdminAuthenticate m{r.read_string()};
    // The limit is tested only after a successful read, so a truncated string keeps its own error.
    // A password of exactly the limit passes; a longer one is reported with its size and cleared
    // from the returned message.
    if (r.ok() && m.password.size() > admin_password_limit) {
        r.fail(K::AdminPasswordTooLong, m.password.size());
        m.password.clear();
    }
    return m;
}
M::AdminInvokeCommand read(ByteReader& r, Tag<M::AdminInvokeCommand>) {
    M::AdminInvokeCommand m;
    m.command = r.read_string();
    const std::size_t count = r.read_u16();
    // The count is a 16-bit number from the client and can reach 65,535, so it is checked before
    // any argument is read. The early return leaves the arguments empty, and the failure recorded
    // in the reader marks the message as refused.
    if (r.ok() && count > admin_arguments_limit) {
        r.fail(K::AdminTooManyArguments, count);
        return m;
    }
    // The smallest argument is a tag and a toggle byte.
    m.args = r.read_elements(count, 2, [](ByteReader& rr) { return read_admin_arg_value(rr); });
    return m;
}
M::ReportAuthorityDamage read(ByteReader& r, Tag<M::ReportAuthorityDamage>) {
    // Five reads in wire order: source, cell, player, a 64-bit number, then the damage itself.
    return {read_damage_source(r), r.read_cell_id(), read_player_id(r), r.read_u64(), read_damage_info(r)};
}
M::ReportActorDamage read(ByteReader& r, Tag<M::ReportActorDamage>) {
    return {r.read_reference_identity(), r.read_sync_cell_id(), read_damage_info(r)};
}
M::ReportKillCredit read(ByteReader& r, Tag<M::ReportKillCredit>) {
    return {r.read_reference_identity(), r.read_sync_cell_id(), read_player_id(r), r.read_i16(), r.read_u64()};
}
// The optional launch follows the event on the wire, so the event has to be consumed first.
M::ReportWeaponEvent read(ByteReader& r, Tag<M::ReportWeaponEvent>) {
    return {read_weapon_event(r), read_optional_projectile_launch_input(r)};
}
M::ReportActorWeaponEvent read(ByteReader& r, Tag<M::ReportActorWeaponEvent>) {
    M::ReportActorWeaponEvent m;
    m.actor = r.read_reference_identity();
    m.actor_cell = r.read_sync_cell_id();
    m.event = read_weapon_event(r);
    const std::uint8_t shots = r.read_u8();
    // A count of zero is taken as one shot, so the decoded message holds at least 1: bytes 0 and 1
    // both give 1, and 7 gives 7. The original zero cannot be recovered from the message.
    m.shots = shots == 0 ? 1 : shots;
    m.projectile = read_optional_projectile_launch_input(r);
    return m;
}
M::ReportActivation read(ByteReader& r, Tag<M::ReportActivation>) {
    return {r.read_reference_identity(), r.read_sync_cell_id()};
}
M::ReportScriptedInteractionIntent read(ByteReader& r, Tag<M::ReportScriptedInteractionIntent>) {
    return {read_scripted_interaction_intent(r)};
}
M::ReportReferenceAnimation read(ByteReader& r, Tag<M::ReportReferenceAnimation>) {
    return {r.read_reference_identity(), r.read_sync_cell_id(), r.read_string()};
}
M::ReportActorVoiceLine read(ByteReader& r, Tag<M::ReportActorVoiceLine>) {
    return {r.read_reference_identity(), r.read_sync_cell_id(), r.read_sync_form_id()};
}
M::ReportActorAnimationEvent read(ByteReader& r, Tag<M::ReportActorAnimationEvent>) {
    return {r.read_reference_identity(), r.read_sync_cell_id(), r.read_string()};
}
M::DeclareWorldPause read(ByteReader& r, Tag<M::DeclareWorldPause>) {
    const bool paused = r.read_bool_lenient();
    // The reason is never refused: an unknown byte means the client has a
    // reason this server does not know by name.
    const std::uint8_t reason = r.read_u8();
    // Bytes 1 to 4 become values 0 to 3, while 0 and 5 to 255 become Unknown. The range test must
    // come before the cast, because 0 - 1 would give a value outside the named reasons.
    return {paused, reason >= 1 && reason <= 4 ? static_cast<WorldPauseReason>(reason - 1) : WorldPauseReason::Unknown};
}
M::ReportWeaponFireInput read(ByteReader& r, Tag<M::ReportWeaponFireInput>) { return {read_weapon_fire_input(r)}; }
M::ReportMeleeActionInput read(ByteReader& r, Tag<M::ReportMeleeActionInput>) { return {read_melee_action_input(r)}; }
M::ClaimFurniture read(ByteReader& r, Tag<M::ClaimFurniture>) { return {read_furniture_claim(r)}; }
M::ReleaseFurniture read(ByteReader& r, Tag<M::ReleaseFurniture>) { return {r.read_reference_identity()}; }
M::ReportProjectileLaunchInput read(ByteReader& r, Tag<M::ReportProjectileLaunchInput>) {
    return {read_projectile_launch_input(r)};
}
M::ReportHeldObjectGrabbed read(ByteReader& r, Tag<M::ReportHeldObjectGrabbed>) { return {read_held_object_grab(r)}; }
M::ReportHeldObjectReleased read(ByteReader& r, Tag<M::ReportHeldObjectReleased>) {
    return {read_held_object_release(r)};
}
M::ReportObjectDisturbed read(ByteReader& r, Tag<M::ReportObjectDisturbed>) { return {read_object_disturbance(r)}; }
M::ReportEquipment read(ByteReader& r, Tag<M::ReportEquipment>) { return {read_equipment_set(r)}; }
M::ReportAppearance read(ByteReader& r, Tag<M::ReportAppearance>) { return {read_appearance_set(r)}; }
M::ReportReferenceStateObserved read(ByteReader& r, Tag<M::ReportReferenceStateObserved>) {
    return {read_reference_state_observation(r)};
}
// The 64-bit number trails the mutation, whose reader must therefore stop exactly at its own end.
M::ReportWorldMutation read(ByteReader& r, Tag<M::ReportWorldMutation>) {
    return {read_world_mutation(r), r.read_u64()};
}
M::SeedActorRoster read(ByteReader& r, Tag<M::SeedActorRoster>) { return {read_actor_roster_snapshot(r)}; }
M::ReportActorRosterChange read(ByteReader& r, Tag<M::ReportActorRosterChange>) {
    // The cell comes before the change and is read separately; it is not part of what the change
    // reader consumes.
    return {r.read_sync_cell_id(), read_actor_roster_change(r)};
}
M::ReportEnvironmentSnapshot read(ByteReader& r, Tag<M::ReportEnvironmentSnapshot>) {
    return {read_environment_snapshot(r)};
}
M::ReportQuestProgress read(ByteReader& r, Tag<M::ReportQuestProgress>) { return {read_quest_progress(r)}; }
M::ReportGlobalVariable read(ByteReader& r, Tag<M::ReportGlobalVariable>) { return {read_global_variable_value(r)}; }
M::ReportActorDetectedPlayer read(ByteReader& r, Tag<M::ReportActorDetectedPlayer>) {
    return {r.read_reference_identity(), r.read_sync_cell_id()};
}

// ---- dispatch by kind byte ----

// A table from kind byte to the reader of that kind, built from the variant's
// alternatives and their `wire_kind`; empty slots are refused kinds.
template <class Result>
using PayloadReader = Result (*)(ByteReader&);

// Gives every payload reader one signature, whatever type it returns, by converting the
// alternative into the enclosing Result. This is what lets readers of different types share a
// table.
template <class Result, class T>
Result read_into(ByteReader& r) {
    return Result(read(r, Tag<T>{}));
}

// The type_identity argument only carries the variant's type, so the alternatives can be deduced
// without building a variant. With 256 slots, any kind byte is a valid index and lookups need no
// bounds check.
template <class Result, class... Ts>
constexpr std::array<PayloadReader<Result>, 256> make_reader_table(std::type_identity<std::variant<Ts...>>) {
    // Value initialisation sets every slot to null, which is what callers test for. The fold then
    // fills one slot per alternative; if two shared a kind, the later one would silently replace
    // the earlier.
    std::array<PayloadReader<Result>, 256> table{};
    ((table[Ts::wire_kind] = &read_into<Result, Ts>), ...);
    return table;
}

// Messages and requests are checked separately because they have separate tables, so the same byte
// may stand for a message in one and a request in the other.
static_assert(kinds_are_distinct(std::type_identity<M::Variant>{}), "two message kinds share a kind byte");
static_assert(kinds_are_distinct(std::type_identity<Q::Variant>{}), "two request kinds share a kind byte");

// Building the tables instantiates a reader for each alternative, so one without a usable read
// overload fails to compile instead of being refused at run time.
constexpr auto message_readers = make_reader_table<M>(std::type_identity<M::Variant>{});
constexpr auto request_readers = make_reader_table<Q>(std::type_identity<Q::Variant>{});

M::Request read(ByteReader& r, Tag<M::Request>) {
    M::Request m;
    m.request_id = r.read_u64();
    const std::uint8_t kind = r.read_u8();
    // After a failed read the kind byte means nothing, so the lookup is skipped and a truncated
    // request is not reported as an unsupported kind.
    if (!r.ok()) return m;
    const PayloadReader<Q> reader = request_readers[kind];
    if (reader == nullptr) {
        r.fail(K::UnsupportedRequestKind, kind);
        return m;
    }
    // The request reader continues on the same ByteReader, so its position and any failure carry
    // through to the outer message.
    m.request = reader(r);
    return m;
}

}  // namespace

// The kind is derived from the alternative held, not stored beside it, so the two cannot disagree.
std::uint8_t ClientRequest::kind() const { return wire_kind_of(value); }

// A message that wraps a request reports its own kind here; the kind of the request comes from the
// request object.
std::uint8_t ReliableClientMessage::kind() const { return wire_kind_of(value); }

std::string_view ReliableClientMessage::kind_name() const { return type_name_of(value); }

// Errors come from three stages: the header check, whose error is passed on unchanged, the kind
// lookup, and the payload reader through finish.
DecodeResult<ReliableClientMessage> decode_reliable_client_message(ByteSpan input) {
    const DecodeResult<std::uint8_t> kind = check_header(input, reliable_magic);
    if (!kind) return vyr::unexpected(kind.error());
    const PayloadReader<M> reader = message_readers[*kind];
    // An empty slot has to be refused before the call below, which would otherwise go through a
    // null pointer.
    if (reader == nullptr) return vyr::unexpected(ProtocolDecodeError::make(K::UnsupportedMessageKind, *kind));
    // Reading starts just past the header, which check_header has already examined in the same
    // input.
    ByteReader r(input, header_size);
    // The argument is evaluated before finish runs, so finish sees the reader's state after the
    // whole payload has been read.
    return r.finish(reader(r));
}

// The debug qualifier matters: an unqualified call would select this same overload and recurse
// without end.
std::string to_debug_string(const ReliableClientMessage& message) { return debug::to_debug_string(message); }
std::string to_debug_string(const ClientRequest& request) { return debug::to_debug_string(request); }

VYR_PROTOCOL_VARIANT_MEMBERS(ClientRequest)
VYR_PROTOCOL_VARIANT_MEMBERS(ReliableClientMessage)

}  // namespace vyr::protocol
