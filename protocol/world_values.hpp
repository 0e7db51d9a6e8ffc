// Values that describe changes to, and interactions with, references in the
// shared world: world mutations and their durable record, observed reference
// states, object mods, workshop membership, scripted interactions, held
// objects, disturbances and furniture claims, with their wire layouts.
//
// Readers follow the `ByteReader` convention: they read straight through and
// leave the first failure in the reader, so the caller tests `ok()` (or calls
// `finish`) once. Writers append to the encoder's buffer and cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/debug_format.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"

// The alternatives of such values live in a namespace of their own and are
// aliased into the value (`WorldMutationKind::OpenStateChanged`): nested
// classes with member initialisers are not yet default-constructible while
// their enclosing class is incomplete, which would delete the variant's
// default constructor.
//
// The common surface of a value that is one of several alternatives: the
// `value` variant, implicit construction from any alternative, `is<T>()` and
// `get_if<T>()`, and equality of variant and fields.
#define VYR_PROTOCOL_VARIANT(Type, ...)             \
    VYR_PROTOCOL_VARIANT_SURFACE(Type, __VA_ARGS__) \
    friend bool operator==(const Type&, const Type&) = default;

// The same surface for the message variants of dozens of alternatives
// (client messages and requests, server events and responses), whose copy,
// move, destruction and equality are declared here and defined once, in the
// protocol library, by VYR_PROTOCOL_VARIANT_MEMBERS. Inline, every source
// that copies or compares one instantiated them for every alternative: that
// was half of the object code of the runtime's tests and 40% of the compile
// time of the sources that build events, for a call where a jump table was.
#define VYR_PROTOCOL_VARIANT_OUTLINED(Type, ...)    \
    VYR_PROTOCOL_VARIANT_SURFACE(Type, __VA_ARGS__) \
    Type(const Type&);                              \
    Type(Type&&) noexcept;                          \
    Type& operator=(const Type&);                   \
    Type& operator=(Type&&) noexcept;               \
    ~Type();                                        \
    friend bool operator==(const Type&, const Type&);

#define VYR_PROTOCOL_VARIANT_MEMBERS(Type)            \
    Type::Type(const Type&) = default;                \
    Type::Type(Type&&) noexcept = default;            \
    Type& Type::operator=(const Type&) = default;     \
    Type& Type::operator=(Type&&) noexcept = default; \
    Type::~Type() = default;                          \
    bool operator==(const Type& a, const Type& b) { return a.value == b.value; }

#define VYR_PROTOCOL_VARIANT_SURFACE(Type, ...)                                        \
    using Variant = std::variant<__VA_ARGS__>;                                         \
    Variant value;                                                                     \
    Type() = default;                                                                  \
    template <class Alternative>                                                       \
        requires(!std::is_same_v<std::remove_cvref_t<Alternative>, Type> &&            \
                 std::is_constructible_v<Variant, Alternative&&>)                      \
    Type(Alternative&& alternative) : value(std::forward<Alternative>(alternative)) {} \
    template <class T>                                                                 \
    bool is() const {                                                                  \
        return std::holds_alternative<T>(value);                                       \
    }                                                                                  \
    template <class T>                                                                 \
    const T* get_if() const {                                                          \
        return std::get_if<T>(&value);                                                 \
    }                                                                                  \
    template <class T>                                                                 \
    T* get_if() {                                                                      \
        return std::get_if<T>(&value);                                                 \
    }

namespace vyr::protocol {

// Why a reference left the world. Wire bytes 1 to 5.
enum class ReferenceRemovalReason : std::uint8_t {
    PickedUp = 1,
    Disabled = 2,
    Scrapped = 3,
    StoredInWorkshop = 4,
    Detonated = 5,
};

// The aspect of a reference that a mutation or observation touches. The
// enumerators follow declaration order, which is also the comparison order;
// the wire byte is a fixed table (`world_mutation_axis_byte`).
enum class WorldMutationAxis : std::uint8_t {
    Existence,
    OpenState,
    LockState,
    HarvestState,
    Transform,
    SplineConnection,
    WorkshopMembership,
    Destruction,
    ActorLife,
    TrapArmed,
};
std::uint8_t world_mutation_axis_byte(WorldMutationAxis axis);

// A mod attached to an item.
struct ObjectMod {
    SyncFormId form;
    std::uint8_t attach_index = 0;
    std::uint8_t rank = 0;
    bool disabled = false;
    VYR_DEBUG_FIELDS(ObjectMod, form, attach_index, rank, disabled)
    friend auto operator<=>(const ObjectMod&, const ObjectMod&) = default;
};

namespace world_mutation_kind {

struct ReferenceRemoved {
    ReferenceRemovalReason reason = ReferenceRemovalReason::PickedUp;
    VYR_DEBUG_FIELDS(ReferenceRemoved, reason)
    friend bool operator==(const ReferenceRemoved&, const ReferenceRemoved&) = default;
};
struct ReferenceCreated {
    Vec3 position;
    EulerAngles rotation;
    std::uint32_t count = 0;
    std::vector<ObjectMod> mods;
    VYR_DEBUG_FIELDS(ReferenceCreated, position, rotation, count, mods)
    friend bool operator==(const ReferenceCreated&, const ReferenceCreated&) = default;
};
struct OpenStateChanged {
    bool open = false;
    VYR_DEBUG_FIELDS(OpenStateChanged, open)
    friend bool operator==(const OpenStateChanged&, const OpenStateChanged&) = default;
};
struct LockStateChanged {
    bool locked = false;
    std::uint8_t base_level = 0;
    VYR_DEBUG_FIELDS(LockStateChanged, locked, base_level)
    friend bool operator==(const LockStateChanged&, const LockStateChanged&) = default;
};
struct ReferenceEnabled {
    VYR_DEBUG_FIELDS(ReferenceEnabled)
    friend bool operator==(const ReferenceEnabled&, const ReferenceEnabled&) = default;
};
struct HarvestStateChanged {
    bool harvested = false;
    std::optional<SyncFormId> produce;
    std::uint32_t count = 0;
    VYR_DEBUG_FIELDS(HarvestStateChanged, harvested, produce, count)
    friend bool operator==(const HarvestStateChanged&, const HarvestStateChanged&) = default;
};
struct ReferenceMoved {
    Vec3 position;
    EulerAngles rotation;
    VYR_DEBUG_FIELDS(ReferenceMoved, position, rotation)
    friend bool operator==(const ReferenceMoved&, const ReferenceMoved&) = default;
};
struct WorkshopMembershipChanged {
    std::optional<SyncFormId> workshop;
    std::optional<SyncFormId> recipe;
    VYR_DEBUG_FIELDS(WorkshopMembershipChanged, workshop, recipe)
    friend bool operator==(const WorkshopMembershipChanged&, const WorkshopMembershipChanged&) = default;
};
struct SplineConnected {
    ReferenceIdentity endpoint_a;
    std::uint32_t link_type_a = 0;
    ReferenceIdentity endpoint_b;
    std::uint32_t link_type_b = 0;
    float thickness = 0;
    VYR_DEBUG_FIELDS(SplineConnected, endpoint_a, link_type_a, endpoint_b, link_type_b, thickness)
    friend bool operator==(const SplineConnected&, const SplineConnected&) = default;
};
struct DestructionChanged {
    std::uint8_t stage = 0;
    VYR_DEBUG_FIELDS(DestructionChanged, stage)
    friend bool operator==(const DestructionChanged&, const DestructionChanged&) = default;
};
struct ActorKilled {
    VYR_DEBUG_FIELDS(ActorKilled)
    friend bool operator==(const ActorKilled&, const ActorKilled&) = default;
};
struct TrapArmedChanged {
    bool armed = false;
    VYR_DEBUG_FIELDS(TrapArmedChanged, armed)
    friend bool operator==(const TrapArmedChanged&, const TrapArmedChanged&) = default;
};

}  // namespace world_mutation_kind

// One change to a world reference, with its data. Tags on the wire do not
// follow declaration order: `SplineConnected` is 10 and `DestructionChanged` 9.
struct WorldMutationKind {
    using ReferenceRemoved = world_mutation_kind::ReferenceRemoved;
    using ReferenceCreated = world_mutation_kind::ReferenceCreated;
    using OpenStateChanged = world_mutation_kind::OpenStateChanged;
    using LockStateChanged = world_mutation_kind::LockStateChanged;
    using ReferenceEnabled = world_mutation_kind::ReferenceEnabled;
    using HarvestStateChanged = world_mutation_kind::HarvestStateChanged;
    using ReferenceMoved = world_mutation_kind::ReferenceMoved;
    using WorkshopMembershipChanged = world_mutation_kind::WorkshopMembershipChanged;
    using SplineConnected = world_mutation_kind::SplineConnected;
    using DestructionChanged = world_mutation_kind::DestructionChanged;
    using ActorKilled = world_mutation_kind::ActorKilled;
    using TrapArmedChanged = world_mutation_kind::TrapArmedChanged;

    VYR_PROTOCOL_VARIANT(WorldMutationKind, ReferenceRemoved, ReferenceCreated, OpenStateChanged, LockStateChanged,
                         ReferenceEnabled, HarvestStateChanged, ReferenceMoved, WorkshopMembershipChanged,
                         SplineConnected, DestructionChanged, ActorKilled, TrapArmedChanged)

    // The kind's tag byte on the wire.
    std::uint8_t tag() const;
};

struct WorldMutation {
    SyncCellId cell;
    ReferenceIdentity reference;
    WorldMutationKind kind;
    VYR_DEBUG_FIELDS(WorldMutation, cell, reference, kind)
    friend bool operator==(const WorldMutation&, const WorldMutation&) = default;
};

// The durable form of an applied mutation.
struct WorldMutationRecord {
    std::uint64_t sequence = 0;
    WorldMutation mutation;
    PlayerId reporter{};
    std::uint64_t authority_generation = 0;
    std::uint64_t recorded_at_secs = 0;
    VYR_DEBUG_FIELDS(WorldMutationRecord, sequence, mutation, reporter, authority_generation, recorded_at_secs)
    friend bool operator==(const WorldMutationRecord&, const WorldMutationRecord&) = default;
};

namespace observed_reference_state {

struct Open {
    bool open = false;
    VYR_DEBUG_FIELDS(Open, open)
    friend bool operator==(const Open&, const Open&) = default;
};
struct Lock {
    bool locked = false;
    std::uint8_t base_level = 0;
    VYR_DEBUG_FIELDS(Lock, locked, base_level)
    friend bool operator==(const Lock&, const Lock&) = default;
};
struct Harvest {
    bool harvested = false;
    std::optional<SyncFormId> produce;
    std::uint32_t count = 0;
    VYR_DEBUG_FIELDS(Harvest, harvested, produce, count)
    friend bool operator==(const Harvest&, const Harvest&) = default;
};
struct Destruction {
    std::uint8_t stage = 0;
    VYR_DEBUG_FIELDS(Destruction, stage)
    friend bool operator==(const Destruction&, const Destruction&) = default;
};

}  // namespace observed_reference_state

// What a client reports it sees on a reference. On the wire it is the
// world-mutation kind that records the same state.
struct ObservedReferenceState {
    using Open = observed_reference_state::Open;
    using Lock = observed_reference_state::Lock;
    using Harvest = observed_reference_state::Harvest;
    using Destruction = observed_reference_state::Destruction;

    VYR_PROTOCOL_VARIANT(ObservedReferenceState, Open, Lock, Harvest, Destruction)

    WorldMutationKind to_mutation_kind() const;
    WorldMutationAxis axis() const;
    // Whether this state is what `kind` records. A harvest state compares
    // only the harvested flag: produce and count differ between games.
    bool agrees_with(const WorldMutationKind& kind) const;
    bool agrees_with(const WorldMutation& mutation) const { return agrees_with(mutation.kind); }
};

struct ReferenceStateObservation {
    SyncCellId cell;
    ReferenceIdentity reference;
    ObservedReferenceState observed;
    bool player_caused = false;
    VYR_DEBUG_FIELDS(ReferenceStateObservation, cell, reference, observed, player_caused)
    friend bool operator==(const ReferenceStateObservation&, const ReferenceStateObservation&) = default;
};

struct WorkshopMembership {
    SyncFormId workshop;
    std::optional<SyncFormId> recipe;
    VYR_DEBUG_FIELDS(WorkshopMembership, workshop, recipe)
    friend bool operator==(const WorkshopMembership&, const WorkshopMembership&) = default;
};

namespace scripted_interaction_action {

struct TerminalMenuItem {
    SyncFormId terminal;
    std::uint16_t menu_item_id = 0;
    VYR_DEBUG_FIELDS(TerminalMenuItem, terminal, menu_item_id)
    friend bool operator==(const TerminalMenuItem&, const TerminalMenuItem&) = default;
};

}  // namespace scripted_interaction_action

struct ScriptedInteractionAction {
    using TerminalMenuItem = scripted_interaction_action::TerminalMenuItem;

    VYR_PROTOCOL_VARIANT(ScriptedInteractionAction, TerminalMenuItem)
};

struct ScriptedInteractionIntent {
    ScriptedInteractionAction action;
    ReferenceIdentity reference;
    SyncCellId cell;
    std::uint64_t operation_id = 0;
    VYR_DEBUG_FIELDS(ScriptedInteractionIntent, action, reference, cell, operation_id)
    friend bool operator==(const ScriptedInteractionIntent&, const ScriptedInteractionIntent&) = default;
};

struct HeldObjectGrab {
    ReferenceIdentity reference;
    Vec3 position;
    EulerAngles rotation;
    VYR_DEBUG_FIELDS(HeldObjectGrab, reference, position, rotation)
    friend bool operator==(const HeldObjectGrab&, const HeldObjectGrab&) = default;
};

struct HeldObjectRelease {
    ReferenceIdentity reference;
    Vec3 position;
    EulerAngles rotation;
    Vec3 linear_velocity;
    VYR_DEBUG_FIELDS(HeldObjectRelease, reference, position, rotation, linear_velocity)
    friend bool operator==(const HeldObjectRelease&, const HeldObjectRelease&) = default;
};

struct ObjectDisturbance {
    ReferenceIdentity reference;
    SyncCellId cell;
    Vec3 position;
    EulerAngles rotation;
    VYR_DEBUG_FIELDS(ObjectDisturbance, reference, cell, position, rotation)
    friend bool operator==(const ObjectDisturbance&, const ObjectDisturbance&) = default;
};

struct FurnitureClaim {
    ReferenceIdentity reference;
    std::uint32_t marker = 0;
    VYR_DEBUG_FIELDS(FurnitureClaim, reference, marker)
    friend bool operator==(const FurnitureClaim&, const FurnitureClaim&) = default;
};

// The mods sorted by plug-in name (bytewise), local form id, attach index,
// rank and disabled flag. Two mod lists describe the same mods, in any order
// and counting copies, exactly when their keys are equal.
std::vector<ObjectMod> object_mod_identity_key(const std::vector<ObjectMod>& mods);

// Smallest encodings, for bounding what a forged list count may reserve.
inline constexpr std::size_t min_sync_form_id_bytes = 2 + 1 + 4;  // non-empty plug-in name
inline constexpr std::size_t min_object_mod_bytes = min_sync_form_id_bytes + 3;

// ---- readers ----

WorldMutationKind read_world_mutation_kind(ByteReader& r);
WorldMutation read_world_mutation(ByteReader& r);
ObservedReferenceState read_observed_reference_state(ByteReader& r);
ReferenceStateObservation read_reference_state_observation(ByteReader& r);
std::vector<ObjectMod> read_object_mods(ByteReader& r);
std::optional<WorkshopMembership> read_optional_workshop_membership(ByteReader& r);
ScriptedInteractionIntent read_scripted_interaction_intent(ByteReader& r);
HeldObjectGrab read_held_object_grab(ByteReader& r);
HeldObjectRelease read_held_object_release(ByteReader& r);
ObjectDisturbance read_object_disturbance(ByteReader& r);
FurnitureClaim read_furniture_claim(ByteReader& r);

// ---- writers ----

void write_world_mutation_kind(Bytes& out, const WorldMutationKind& kind);
void write_world_mutation(Bytes& out, const WorldMutation& mutation);
void write_world_mutation_axis(Bytes& out, WorldMutationAxis axis);
void write_world_mutation_record(Bytes& out, const WorldMutationRecord& record);
void write_observed_reference_state(Bytes& out, const ObservedReferenceState& state);
void write_reference_state_observation(Bytes& out, const ReferenceStateObservation& observation);
void write_object_mods(Bytes& out, const std::vector<ObjectMod>& mods);
void write_optional_workshop_membership(Bytes& out, const std::optional<WorkshopMembership>& membership);
void write_scripted_interaction_intent(Bytes& out, const ScriptedInteractionIntent& intent);
void write_held_object_grab(Bytes& out, const HeldObjectGrab& grab);
void write_held_object_release(Bytes& out, const HeldObjectRelease& release);
void write_object_disturbance(Bytes& out, const ObjectDisturbance& disturbance);
void write_furniture_claim(Bytes& out, const FurnitureClaim& claim);

}  // namespace vyr::protocol
