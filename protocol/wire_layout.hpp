// The wire layout of every message kind, read from the declarations the codecs
// already have: a kind's fields are the ones its VYR_FIELDS/VYR_MESSAGE line
// names, in that order (the event encoder writes exactly that list). What the
// declarations cannot say lives here beside them: how each enumeration is
// numbered, the tag of each alternative, and the few fields whose coding is
// not the usual one for their type.
//
// `put` writes a value the way this description says it travels. The
// protocol tests compare it, for samples of every kind, with the real
// encoders and decoders, so a codec that changes without this description
// (or the other way round) fails a test; the reference document is written
// from the same description by protocol/tools/protocol_reference.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/client_messages.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/server_events.hpp"
#include "protocol/server_responses.hpp"

namespace vyr::protocol::wire {

// ---- enumerations: one byte each ----

enum class EnumCoding {
    Value,     // the enumerator's own value
    OneBased,  // declaration position plus 1
    Axis,      // world_mutation_axis_byte
};

// `names` lists the enumerators in declaration order; their values run on
// from `first` without gaps.
template <class E>
struct EnumInfo;

#define VYR_WIRE_ENUM(E, First, Coding, ...)                     \
    template <>                                                  \
    struct EnumInfo<E> {                                         \
        static constexpr std::string_view name = #E;             \
        static constexpr std::string_view names = #__VA_ARGS__;  \
        static constexpr int first = First;                      \
        static constexpr EnumCoding coding = EnumCoding::Coding; \
    };

VYR_WIRE_ENUM(PlayerAttention, 0, OneBased, Playing, Menu, Wristpad, Unfocused, Afk)
VYR_WIRE_ENUM(ChatChannel, 0, OneBased, Global, Party, Proximity)
VYR_WIRE_ENUM(ChatRejectReason, 0, OneBased, Disabled, Empty, TooLong, RateLimited, NoParty)
VYR_WIRE_ENUM(WorldPauseReason, 0, OneBased, Unknown, CellStreaming, Menu, FrozenTime)
VYR_WIRE_ENUM(AuthorityReason, 0, OneBased, FirstPlayerEnteredCell, PreviousSimulatorLeft, FirstSimulatorLoadedCell,
              PreviousSimulatorUnloadedCell, PreviousSimulatorStalled, PreviousSimulatorDeclaredPause)
VYR_WIRE_ENUM(AdminArgKind, 0, OneBased, Player, Text, Number, Toggle)
VYR_WIRE_ENUM(AdminCommandStatus, 0, OneBased, Ok, Unauthorized, UnknownCommand, BadArguments, TargetUnavailable,
              Failed)
VYR_WIRE_ENUM(RequestRejectStatus, 0, OneBased, Unauthorized, PlayerNotConnected, PlayerNotInCell, UnknownCell,
              Rejected)
VYR_WIRE_ENUM(Difficulty, 0, OneBased, VeryEasy, Easy, Normal, Hard, VeryHard, Survival)
VYR_WIRE_ENUM(VisibilityScope, 0, Value, Off, Party, Everyone)
VYR_WIRE_ENUM(LocomotionState, 0, Value, Idle, Walk, Run, Sprint, Sneak, Jump, Falling, Swim)
VYR_WIRE_ENUM(AdminGrant, 0, Value, None, Password)
VYR_WIRE_ENUM(AdminAuthOutcome, 0, Value, None, Granted, WrongPassword, RateLimited, NotConfigured, Busy, AlreadyAdmin)
VYR_WIRE_ENUM(ReferenceCreateOutcome, 1, Value, Created, Replayed)
VYR_WIRE_ENUM(DamageType, 1, Value, Physical, Energy, Radiation, Poison)
VYR_WIRE_ENUM(WeaponAction, 1, Value, Fire, Reload, Draw, Holster, MeleeSwing)
VYR_WIRE_ENUM(MeleeAttackKind, 1, Value, Swing, Power, Bash, Throw)
VYR_WIRE_ENUM(ContainerTransferDirection, 1, Value, Take, Put)
VYR_WIRE_ENUM(ContainerTransactionStatus, 1, Value, Committed, StaleRevision, ZeroCount, InsufficientCount,
              CountOverflow)
VYR_WIRE_ENUM(ContainerSeedStatus, 1, Value, Accepted, AlreadyExists, NotCellAuthority, HeldForCellAuthority)
VYR_WIRE_ENUM(QuestProgressStatus, 1, Value, StageUpdate, Started, Stopped, Reset)
VYR_WIRE_ENUM(QuestRejectReason, 1, Value, SyncDisabled, PolicyDenied, Duplicate, StaleSequence)
VYR_WIRE_ENUM(GlobalVariableRejectReason, 1, Value, SyncDisabled, PolicyDenied, Reserved, NotFinite, Duplicate,
              StaleSequence)
VYR_WIRE_ENUM(ReferenceRemovalReason, 1, Value, PickedUp, Disabled, Scrapped, StoredInWorkshop, Detonated)
VYR_WIRE_ENUM(WorldMutationAxis, 0, Axis, Existence, OpenState, LockState, HarvestState, Transform, SplineConnection,
              WorkshopMembership, Destruction, ActorLife, TrapArmed)

#undef VYR_WIRE_ENUM

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
    EnumInfo<E>::names;
};

// "a, b,  c" -> {"a", "b", "c"}: the names of a VYR_FIELDS or enum list.
inline std::vector<std::string_view> split_names(std::string_view names) {
    std::vector<std::string_view> out;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        std::string_view one = names.substr(0, comma);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\n')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\n')) one.remove_suffix(1);
        if (!one.empty()) out.push_back(one);
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    return out;
}

template <WireEnum E>
std::vector<E> enumerators() {
    std::vector<E> out;
    const std::size_t n = split_names(EnumInfo<E>::names).size();
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<E>(EnumInfo<E>::first + static_cast<int>(i)));
    return out;
}

template <WireEnum E>
std::uint8_t enum_byte(E e) {
    if constexpr (EnumInfo<E>::coding == EnumCoding::OneBased) return one_based_byte(e);
    if constexpr (EnumInfo<E>::coding == EnumCoding::Axis) return world_mutation_axis_byte(e);
    return static_cast<std::uint8_t>(e);
}

// ---- values that are one of several alternatives: a tag byte, then the
// alternative's fields ----

template <class T>
concept WireVariant = requires(const T& v) {
    typename T::Variant;
    v.value;
};

template <class T>
struct VariantInfo;

// `first_tag` is the tag of the first alternative; the others follow on.
#define VYR_WIRE_VARIANT_FROM(T, First)                  \
    template <>                                          \
    struct VariantInfo<T> {                              \
        static constexpr std::string_view name = #T;     \
        static constexpr std::uint8_t first_tag = First; \
    };
#define VYR_WIRE_VARIANT(T) VYR_WIRE_VARIANT_FROM(T, 1)
VYR_WIRE_VARIANT(ContainerIdentity)
VYR_WIRE_VARIANT(DamageSource)
VYR_WIRE_VARIANT_FROM(PingAnchor, 0)
VYR_WIRE_VARIANT(AdminArgValue)
VYR_WIRE_VARIANT(ActorCombatTarget)
VYR_WIRE_VARIANT(ActorRosterChange)
VYR_WIRE_VARIANT(WorldMutationKind)
VYR_WIRE_VARIANT(ObservedReferenceState)
VYR_WIRE_VARIANT(ScriptedInteractionAction)
VYR_WIRE_VARIANT(ClientRequest)
#undef VYR_WIRE_VARIANT
#undef VYR_WIRE_VARIANT_FROM

// The tag byte of the alternative `v` holds: its position counted from
// `first_tag`, unless the value names its tag itself (a request's tag is its
// request kind).
template <WireVariant T>
std::uint8_t variant_tag(const T& v) {
    if constexpr (requires { v.kind(); }) {
        return v.kind();
    } else if constexpr (requires { v.tag(); }) {
        return v.tag();
    } else if constexpr (requires { v.to_mutation_kind(); }) {
        return v.to_mutation_kind().tag();
    } else {
        return static_cast<std::uint8_t>(v.value.index() + VariantInfo<T>::first_tag);
    }
}

// ---- the identifiers and other values whose layout depends on a kind byte
// inside them: described in prose, written by their own writers ----

template <class T>
struct Leaf : std::false_type {};
#define VYR_WIRE_LEAF(T, Label, Write)                             \
    template <>                                                    \
    struct Leaf<T> : std::true_type {                              \
        static constexpr std::string_view label = Label;           \
        static void put(Bytes& out, const T& v) { Write(out, v); } \
    };
VYR_WIRE_LEAF(PlayerId, "PlayerId", write_player_id)
VYR_WIRE_LEAF(FormId, "FormId", write_form_id)
VYR_WIRE_LEAF(Vec3, "Vec3", write_vec3)
VYR_WIRE_LEAF(EulerAngles, "EulerAngles", write_euler_angles)
VYR_WIRE_LEAF(CellId, "CellId", write_cell_id)
VYR_WIRE_LEAF(SyncFormId, "SyncFormId", write_sync_form_id)
VYR_WIRE_LEAF(SyncCellId, "SyncCellId", write_sync_cell_id)
VYR_WIRE_LEAF(ReferenceIdentity, "ReferenceIdentity", write_reference_identity)
VYR_WIRE_LEAF(EnvironmentScope, "EnvironmentScope", write_environment_scope)
#undef VYR_WIRE_LEAF
inline void write_server_ref_id(Bytes& out, const ServerRefId& v) { write_u64(out, v.value); }
inline void write_snapshot_sequence(Bytes& out, const SnapshotSequence& v) { write_u32(out, v.value); }
template <>
struct Leaf<ServerRefId> : std::true_type {
    static constexpr std::string_view label = "u64";
    static void put(Bytes& out, const ServerRefId& v) { write_server_ref_id(out, v); }
};
template <>
struct Leaf<SnapshotSequence> : std::true_type {
    static constexpr std::string_view label = "u32";
    static void put(Bytes& out, const SnapshotSequence& v) { write_snapshot_sequence(out, v); }
};

// The animation state packs its four booleans into one flag byte.
inline constexpr std::string_view animation_flag_bits =
    "bit 0 weapon_drawn, bit 1 aiming, bit 2 dead, bit 3 wristpad_open";
inline void write_animation_snapshot(Bytes& out, const AnimationSnapshot& a) {
    write_u32(out, a.sequence.value);
    write_u8(out, static_cast<std::uint8_t>(a.locomotion));
    write_u8(out, static_cast<std::uint8_t>((a.weapon_drawn ? 1 : 0) | (a.aiming ? 2 : 0) | (a.dead ? 4 : 0) |
                                            (a.wristpad_open ? 8 : 0)));
    write_f32(out, a.aim_pitch);
}
template <>
struct Leaf<AnimationSnapshot> : std::true_type {
    static constexpr std::string_view label = "AnimationSnapshot";
    static void put(Bytes& out, const AnimationSnapshot& v) { write_animation_snapshot(out, v); }
};

// ---- fields whose coding is not the usual one for their type ----

enum class Coding {
    Usual,
    U32List,                 // a list counted with a u32 instead of a u16
    U8List,                  // a list counted with a u8
    PresentOrEmpty,          // an optional sent without a tag: present, or nothing at all
    WithoutModsAndWorkshop,  // a CreateWorldReferenceRequest that ends after `count`
};

template <class Owner, std::size_t Index>
struct FieldCoding {
    static constexpr Coding coding = Coding::Usual;
};
#define VYR_WIRE_FIELD(Owner, Index, How)             \
    template <>                                       \
    struct FieldCoding<Owner, Index> {                \
        static constexpr Coding coding = Coding::How; \
    };
VYR_WIRE_FIELD(ServerResponse::QuestState, 0, U32List)
VYR_WIRE_FIELD(ServerResponse::GlobalVariableState, 0, U32List)
VYR_WIRE_FIELD(ServerResponse::EnvironmentSnapshot, 0, PresentOrEmpty)
VYR_WIRE_FIELD(ClientRequest::CreateActorReference, 0, WithoutModsAndWorkshop)
VYR_WIRE_FIELD(ActorRosterEntry, 11, U8List)
#undef VYR_WIRE_FIELD

// ---- the fields of a described struct, in wire order ----

// The fields of a value whose codec writes them in another order than its
// declaration lists, or whose type declares no field list (the datagram
// payloads): the names, in wire order, and the same fields as a tuple.
template <class T>
struct WireFields : std::false_type {};
template <>
struct WireFields<ScriptedInteractionIntent> : std::true_type {
    static constexpr std::string_view name = "ScriptedInteractionIntent";
    static constexpr std::string_view names = "operation_id, reference, cell, action";
    static auto of(const ScriptedInteractionIntent& v) {
        return std::tie(v.operation_id, v.reference, v.cell, v.action);
    }
};
template <>
struct WireFields<ContainerTransactionResult> : std::true_type {
    static constexpr std::string_view name = "ContainerTransactionResult";
    static constexpr std::string_view names = "operation_id, status, snapshot";
    static auto of(const ContainerTransactionResult& v) { return std::tie(v.operation_id, v.status, v.snapshot); }
};
template <>
struct WireFields<MovementSnapshot> : std::true_type {
    static constexpr std::string_view name = "MovementSnapshot";
    static constexpr std::string_view names = "sequence, position, rotation, linear_velocity";
    static auto of(const MovementSnapshot& v) {
        return std::tie(v.sequence, v.position, v.rotation, v.linear_velocity);
    }
};
template <>
struct WireFields<PlayerSnapshot> : std::true_type {
    static constexpr std::string_view name = "PlayerSnapshot";
    static constexpr std::string_view names = "player_id, cell_id, movement, animation, world_tick";
    static auto of(const PlayerSnapshot& v) {
        return std::tie(v.player_id, v.cell_id, v.movement, v.animation, v.world_tick);
    }
};
template <>
struct WireFields<HeldObjectTransform> : std::true_type {
    static constexpr std::string_view name = "HeldObjectTransform";
    static constexpr std::string_view names = "holder, reference, sequence, position, rotation";
    static auto of(const HeldObjectTransform& v) {
        return std::tie(v.holder, v.reference, v.sequence, v.position, v.rotation);
    }
};
template <>
struct WireFields<ObjectTransform> : std::true_type {
    static constexpr std::string_view name = "ObjectTransform";
    static constexpr std::string_view names = "authority, reference, cell, sequence, position, rotation, at_rest";
    static auto of(const ObjectTransform& v) {
        return std::tie(v.authority, v.reference, v.cell, v.sequence, v.position, v.rotation, v.at_rest);
    }
};
template <>
struct WireFields<ActorPosture> : std::true_type {
    static constexpr std::string_view name = "ActorPosture";
    static constexpr std::string_view names = "flags, gait, aim_pitch";
    static auto of(const ActorPosture& v) { return std::tie(v.flags, v.gait, v.aim_pitch); }
};
template <>
struct WireFields<ActorTransform> : std::true_type {
    static constexpr std::string_view name = "ActorTransform";
    static constexpr std::string_view names =
        "authority, cell, reference, sequence, position, rotation, velocity, posture";
    static auto of(const ActorTransform& v) {
        return std::tie(v.authority, v.cell, v.reference, v.sequence, v.position, v.rotation, v.velocity, v.posture);
    }
};

template <class T>
concept Described = debug::Described<T> || WireFields<T>::value;

template <Described T>
constexpr std::string_view type_name_of() {
    if constexpr (WireFields<T>::value) {
        return WireFields<T>::name;
    } else {
        return T::type_name;
    }
}

template <class T>
auto wire_fields_of(const T& v) {
    if constexpr (WireFields<T>::value) {
        return WireFields<T>::of(v);
    } else if constexpr (requires { v.wire_fields(); }) {
        return v.wire_fields();
    } else {
        return v.fields();
    }
}

// The field names in wire order. A kind whose `wire_fields` reorders its
// fields is named by matching each wire field to the declared one it is.
template <Described T>
std::vector<std::string_view> field_names() {
    if constexpr (WireFields<T>::value) {
        return split_names(WireFields<T>::names);
    } else if constexpr (!requires(const T& v) { v.wire_fields(); }) {
        return split_names(T::field_names);
    } else {
        const std::vector<std::string_view> declared = split_names(T::field_names);
        const T v{};
        std::vector<const void*> addresses;
        std::apply([&](const auto&... f) { (addresses.push_back(&f), ...); }, v.fields());
        std::vector<std::string_view> out;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const void* a) {
                    for (std::size_t i = 0; i < addresses.size(); ++i) {
                        if (addresses[i] == a) out.push_back(declared[i]);
                    }
                };
                (one(&f), ...);
            },
            v.wire_fields());
        return out;
    }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using value_type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
    using value_type = T;
};
template <class T>
struct byte_array : std::false_type {};
template <std::size_t N>
struct byte_array<std::array<std::uint8_t, N>> : std::true_type {
    static constexpr std::size_t size = N;
};

// Any other fixed array: its elements one after another, without a count.
template <class T>
struct value_array : std::false_type {};
template <class T, std::size_t N>
    requires(!std::is_same_v<T, std::uint8_t>)
struct value_array<std::array<T, N>> : std::true_type {
    using value_type = T;
    static constexpr std::size_t size = N;
};

// ---- writing a value as described ----

template <class T>
void put(Bytes& out, const T& v);

template <class T, class Owner, std::size_t Index>
void put_field(Bytes& out, const T& v) {
    constexpr Coding coding = FieldCoding<Owner, Index>::coding;
    if constexpr (coding == Coding::U32List) {
        write_u32(out, static_cast<std::uint32_t>(v.size()));
        for (const auto& e : v) put(out, e);
    } else if constexpr (coding == Coding::U8List) {
        write_u8(out, static_cast<std::uint8_t>(v.size()));
        for (const auto& e : v) put(out, e);
    } else if constexpr (coding == Coding::PresentOrEmpty) {
        if (v) put(out, *v);
    } else if constexpr (coding == Coding::WithoutModsAndWorkshop) {
        // Every field but the last two, `mods` and `workshop`.
        const auto f = v.fields();
        // clang-format off
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (put(out, std::get<I>(f)), ...);
        }(std::make_index_sequence<std::tuple_size_v<decltype(f)> - 2>{});
        // clang-format on
    } else {
        put(out, v);
    }
}

template <Described T>
void put_fields(Bytes& out, const T& v) {
    const auto fields = wire_fields_of(v);
    // clang-format off
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (put_field<std::remove_cvref_t<std::tuple_element_t<I, decltype(fields)>>, T, I>(out, std::get<I>(fields)),
         ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
    // clang-format on
}

template <class T>
void put(Bytes& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        write_bool(out, v);
    } else if constexpr (std::is_same_v<T, float>) {
        write_f32(out, v);
    } else if constexpr (std::is_same_v<T, double>) {
        write_f64(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        write_le(out, v);
    } else if constexpr (WireEnum<T>) {
        write_u8(out, enum_byte(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        write_byte_vec(out, v);
    } else if constexpr (byte_array<T>::value) {
        write_raw(out, v);
    } else if constexpr (value_array<T>::value) {
        for (const auto& e : v) put(out, e);
    } else if constexpr (Leaf<T>::value) {
        Leaf<T>::put(out, v);
    } else if constexpr (is_optional<T>::value) {
        write_bool(out, v.has_value());
        if (v) put(out, *v);
    } else if constexpr (is_vector<T>::value) {
        write_u16(out, static_cast<std::uint16_t>(v.size()));
        for (const auto& e : v) put(out, e);
    } else if constexpr (WireVariant<T>) {
        write_u8(out, variant_tag(v));
        std::visit([&](const auto& alt) { put_fields(out, alt); }, v.value);
    } else {
        static_assert(Described<T>, "a field type without a wire description");
        put_fields(out, v);
    }
}

// ---- the label of a field's type and its width ----

template <class T>
std::string label();

template <class T>
constexpr std::string_view integer_label() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    if constexpr (std::is_same_v<T, float>) return "f32";
    if constexpr (std::is_same_v<T, double>) return "f64";
    return "?";
}

template <class T>
std::string label() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
        return std::string(integer_label<T>());
    } else if constexpr (WireEnum<T>) {
        return std::string(EnumInfo<T>::name);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return "bytes";
    } else if constexpr (byte_array<T>::value) {
        return "bytes[" + std::to_string(byte_array<T>::size) + "]";
    } else if constexpr (value_array<T>::value) {
        return label<typename value_array<T>::value_type>() + "[" + std::to_string(value_array<T>::size) + "]";
    } else if constexpr (Leaf<T>::value) {
        return std::string(Leaf<T>::label);
    } else if constexpr (is_optional<T>::value) {
        return "option<" + label<typename is_optional<T>::value_type>() + ">";
    } else if constexpr (is_vector<T>::value) {
        return "list<" + label<typename is_vector<T>::value_type>() + ">";
    } else if constexpr (WireVariant<T>) {
        return std::string(VariantInfo<T>::name);
    } else {
        return std::string(type_name_of<T>());
    }
}

// The encoded size when every value of the type has the same one.
template <class T>
std::optional<std::size_t> fixed_width() {
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_floating_point_v<T>) {
        return sizeof(T);
    } else if constexpr (WireEnum<T>) {
        return 1;
    } else if constexpr (byte_array<T>::value) {
        return byte_array<T>::size;
    } else if constexpr (value_array<T>::value) {
        const auto w = fixed_width<typename value_array<T>::value_type>();
        return w ? std::optional<std::size_t>(*w * value_array<T>::size) : std::nullopt;
    } else if constexpr (std::is_same_v<T, PlayerId> || std::is_same_v<T, ServerRefId>) {
        return 8;
    } else if constexpr (std::is_same_v<T, FormId> || std::is_same_v<T, SnapshotSequence>) {
        return 4;
    } else if constexpr (std::is_same_v<T, Vec3> || std::is_same_v<T, EulerAngles>) {
        return 12;
    } else if constexpr (Leaf<T>::value || is_optional<T>::value || is_vector<T>::value || WireVariant<T> ||
                         std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
        return std::nullopt;
    } else {
        using Fields = decltype(wire_fields_of(std::declval<const T&>()));
        // clang-format off
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::optional<std::size_t> {
            std::size_t total = 0;
            bool fixed = true;
            auto add = [&](std::optional<std::size_t> w) {
                if (w) {
                    total += *w;
                } else {
                    fixed = false;
                }
            };
            (add(fixed_width<std::remove_cvref_t<std::tuple_element_t<I, Fields>>>()), ...);
            (void)add;  // a struct without fields adds nothing
            return fixed ? std::optional<std::size_t>(total) : std::nullopt;
        }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
        // clang-format on
    }
}

}  // namespace vyr::protocol::wire
