/*
 * Encodes and decodes the values that describe changes to world references and interactions with
 * them. A mutation is a tag byte followed by the payload of its alternative: the reader switches
 * on the tag, while the writer looks the tag up from the variant index and visits the payload. An
 * observed state has no layout of its own; it is converted to and from a mutation kind, so both
 * share one encoding. Reader and writer of a value must take its fields in the same order, because
 * nothing on the wire names a field. A returned value means something only while the reader's
 * `ok()` holds.
 */
#include "protocol/world_values.hpp"

#include <algorithm>

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;
using Kind = WorldMutationKind;

// Every mutation kind's tag, indexed by its declaration position.
constexpr std::uint8_t kind_tags[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 12};
// Catches an alternative added to the variant without a tag. It checks the count only, so
// reordering the alternatives still needs the table reordered by hand.
static_assert(std::size(kind_tags) == std::variant_size_v<Kind::Variant>);

// Wire byte of each `WorldMutationAxis`, indexed by enumerator value. The bytes leave declaration
// order after `Transform`: `SplineConnection` is enumerator 5 but byte 8, and `WorkshopMembership`
// is 6 in both. A new enumerator needs its byte at the matching position.
constexpr std::uint8_t axis_bytes[] = {1, 2, 3, 4, 5, 8, 6, 7, 9, 10};

// Reads the fields in the order `KindWriter` writes them. The mods come last, which lets a legacy
// payload simply stop after the count.
Kind::ReferenceCreated read_reference_created(ByteReader& r) {
    Kind::ReferenceCreated k;
    k.position = r.read_vec3();
    k.rotation = r.read_euler_angles();
    k.count = r.read_u32();
    // Older save files end the kind here; their mods are empty.
    if (!r.legacy()) k.mods = read_object_mods(r);
    return k;
}

Kind::HarvestStateChanged read_harvest(ByteReader& r) {
    Kind::HarvestStateChanged k;
    k.harvested = r.read_bool_lenient();
    k.produce = r.read_optional_sync_form_id();
    k.count = r.read_u32();
    return k;
}

// Each endpoint is followed directly by its own link type. The ends are not interchangeable:
// equality compares field by field, so the same connection with its ends swapped normally counts
// as a different value.
Kind::SplineConnected read_spline(ByteReader& r) {
    Kind::SplineConnected k;
    k.endpoint_a = r.read_reference_identity();
    k.link_type_a = r.read_u32();
    k.endpoint_b = r.read_reference_identity();
    k.link_type_b = r.read_u32();
    k.thickness = r.read_f32();
    return k;
}

// After the form come three single bytes, which are the 3 in `min_object_mod_bytes`. A field added
// here must also be added to that minimum and to `write_object_mod`.
ObjectMod read_object_mod(ByteReader& r) {
    ObjectMod m;
    m.form = r.read_sync_form_id();
    m.attach_index = r.read_u8();
    m.rank = r.read_u8();
    // Read strictly, unlike the flags of the mutation kinds and observations, which go through the
    // lenient reader.
    m.disabled = r.read_bool_strict();
    return m;
}

void write_object_mod(Bytes& out, const ObjectMod& m) {
    write_sync_form_id(out, m.form);
    write_u8(out, m.attach_index);
    write_u8(out, m.rank);
    write_bool(out, m.disabled);
}

// Writes the payload of a mutation kind, without the tag, which `write_world_mutation_kind` has
// already written. `std::visit` needs an overload for every alternative, so a new kind does not
// compile until it has one here. The matching `case` in `read_world_mutation_kind` has no such
// check.
struct KindWriter {
    Bytes& out;
    void operator()(const Kind::ReferenceRemoved& k) const { write_u8(out, static_cast<std::uint8_t>(k.reason)); }
    void operator()(const Kind::ReferenceCreated& k) const {
        write_vec3(out, k.position);
        write_euler_angles(out, k.rotation);
        write_u32(out, k.count);
        // Written even when the list is empty, since a reader that is not in legacy mode expects a
        // list after the count.
        write_object_mods(out, k.mods);
    }
    void operator()(const Kind::OpenStateChanged& k) const { write_bool(out, k.open); }
    void operator()(const Kind::LockStateChanged& k) const {
        write_bool(out, k.locked);
        write_u8(out, k.base_level);
    }
    // The tag alone carries the meaning, so there is no payload; `ActorKilled` works the same way.
    void operator()(const Kind::ReferenceEnabled&) const {}
    void operator()(const Kind::HarvestStateChanged& k) const {
        write_bool(out, k.harvested);
        write_optional_sync_form_id(out, k.produce);
        write_u32(out, k.count);
    }
    void operator()(const Kind::ReferenceMoved& k) const {
        write_vec3(out, k.position);
        write_euler_angles(out, k.rotation);
    }
    void operator()(const Kind::WorkshopMembershipChanged& k) const {
        write_optional_sync_form_id(out, k.workshop);
        write_optional_sync_form_id(out, k.recipe);
    }
    void operator()(const Kind::SplineConnected& k) const {
        write_reference_identity(out, k.endpoint_a);
        write_u32(out, k.link_type_a);
        write_reference_identity(out, k.endpoint_b);
        write_u32(out, k.link_type_b);
        write_f32(out, k.thickness);
    }
    void operator()(const Kind::DestructionChanged& k) const { write_u8(out, k.stage); }
    void operator()(const Kind::ActorKilled&) const {}
    void operator()(const Kind::TrapArmedChanged& k) const { write_bool(out, k.armed); }
};

}  // namespace

// The index is not checked, so `axis` must be one of the declared enumerators.
std::uint8_t world_mutation_axis_byte(WorldMutationAxis axis) { return axis_bytes[static_cast<std::size_t>(axis)]; }

// Depends on the variant's declaration order: `SplineConnected` has index 8 and yields 10,
// `DestructionChanged` has index 9 and yields 9.
std::uint8_t WorldMutationKind::tag() const { return kind_tags[value.index()]; }

// Carries every field over, so the result can be both written to the wire and compared with a
// recorded kind. The last line assumes the one alternative left is `Destruction`; with a fifth
// alternative not tested above it, `std::get` would throw.
WorldMutationKind ObservedReferenceState::to_mutation_kind() const {
    using S = ObservedReferenceState;
    if (const auto* s = get_if<S::Open>()) return Kind::OpenStateChanged{s->open};
    if (const auto* s = get_if<S::Lock>()) return Kind::LockStateChanged{s->locked, s->base_level};
    if (const auto* s = get_if<S::Harvest>()) return Kind::HarvestStateChanged{s->harvested, s->produce, s->count};
    return Kind::DestructionChanged{std::get<S::Destruction>(value).stage};
}

// `Destruction` is the fallthrough result, so a new alternative needs its own test here or it
// would be reported under that axis.
WorldMutationAxis ObservedReferenceState::axis() const {
    using S = ObservedReferenceState;
    if (is<S::Open>()) return WorldMutationAxis::OpenState;
    if (is<S::Lock>()) return WorldMutationAxis::LockState;
    if (is<S::Harvest>()) return WorldMutationAxis::HarvestState;
    return WorldMutationAxis::Destruction;
}

// Harvest states are singled out before the general comparison: harvested with count 1 agrees with
// a record of harvested with count 3. Other states must match in full, so a lock seen at level 50
// disagrees with one recorded at level 25.
bool ObservedReferenceState::agrees_with(const WorldMutationKind& kind) const {
    if (const auto* state = get_if<Harvest>()) {
        const auto* recorded = kind.get_if<Kind::HarvestStateChanged>();
        // The pointer is null when `kind` is another alternative, which counts as disagreement.
        return recorded != nullptr && recorded->harvested == state->harvested;
    }
    return to_mutation_kind() == kind;
}

std::vector<ObjectMod> object_mod_identity_key(const std::vector<ObjectMod>& mods) {
    // ObjectMod's ordering is exactly the key order: plug-in name bytewise
    // (char_traits<char> compares as unsigned char), local id, attach index,
    // rank, disabled.
    std::vector<ObjectMod> key = mods;
    // Sorts the copy, so the caller's list keeps its order. Duplicates stay: a list holding one
    // mod twice gets a different key from a list holding it once.
    std::stable_sort(key.begin(), key.end());
    return key;
}

// ---- readers ----

WorldMutationKind read_world_mutation_kind(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    // Stops before the switch, so that a failed read is not judged as an unsupported tag. The
    // default value returned is a `ReferenceRemoved`, indistinguishable from a real one except
    // through `ok()`.
    if (!r.ok()) return {};
    switch (tag) {
    case 1: {
        const auto reason = r.read_enum_byte(K::UnsupportedReferenceRemovalReason, 1, 5);
        return Kind::ReferenceRemoved{static_cast<ReferenceRemovalReason>(reason)};
    }
    case 2: return read_reference_created(r);
    case 3: return Kind::OpenStateChanged{r.read_bool_lenient()};
    case 4: {
        // The flag comes before the level on the wire, so it is read into a local first. The
        // two-field cases below follow the same pattern.
        const bool locked = r.read_bool_lenient();
        return Kind::LockStateChanged{locked, r.read_u8()};
    }
    case 5: return Kind::ReferenceEnabled{};
    case 6: return read_harvest(r);
    case 7: {
        const Vec3 position = r.read_vec3();
        return Kind::ReferenceMoved{position, r.read_euler_angles()};
    }
    case 8: {
        auto workshop = r.read_optional_sync_form_id();
        return Kind::WorkshopMembershipChanged{std::move(workshop), r.read_optional_sync_form_id()};
    }
    case 9: return Kind::DestructionChanged{r.read_u8()};
    case 10: return read_spline(r);
    case 11: return Kind::ActorKilled{};
    case 12: return Kind::TrapArmedChanged{r.read_bool_lenient()};
    // The rejected tag is passed along with the error.
    default: r.fail(K::UnsupportedWorldMutationKind, tag); return {};
    }
}

WorldMutation read_world_mutation(ByteReader& r) {
    WorldMutation m;
    m.cell = r.read_sync_cell_id();
    m.reference = r.read_reference_identity();
    m.kind = read_world_mutation_kind(r);
    return m;
}

// Decodes a complete mutation kind and then narrows it to the four that describe an observable
// state. A `ReferenceMoved`, for example, has its position and rotation consumed before it is
// refused with tag 7.
ObservedReferenceState read_observed_reference_state(ByteReader& r) {
    const WorldMutationKind kind = read_world_mutation_kind(r);
    // Without this return, the default kind left by a failed read would reach the bottom and be
    // refused as tag 1.
    if (!r.ok()) return {};
    using S = ObservedReferenceState;
    if (const auto* k = kind.get_if<Kind::OpenStateChanged>()) return S::Open{k->open};
    if (const auto* k = kind.get_if<Kind::LockStateChanged>()) return S::Lock{k->locked, k->base_level};
    if (const auto* k = kind.get_if<Kind::HarvestStateChanged>()) return S::Harvest{k->harvested, k->produce, k->count};
    if (const auto* k = kind.get_if<Kind::DestructionChanged>()) return S::Destruction{k->stage};
    r.fail(K::UnsupportedWorldMutationKind, kind.tag());
    return {};
}

ReferenceStateObservation read_reference_state_observation(ByteReader& r) {
    ReferenceStateObservation o;
    o.cell = r.read_sync_cell_id();
    o.reference = r.read_reference_identity();
    o.observed = read_observed_reference_state(r);
    o.player_caused = r.read_bool_lenient();
    return o;
}

// The minimum is 10 bytes a mod: 7 for the shortest form id and 3 for the single-byte fields.
// Forty remaining bytes can therefore hold at most four mods.
std::vector<ObjectMod> read_object_mods(ByteReader& r) { return r.read_list(min_object_mod_bytes, read_object_mod); }

// The workshop is mandatory once the membership is present, and only the recipe may be absent.
// `WorkshopMembershipChanged` differs in making both optional, so the two layouts are not
// interchangeable.
std::optional<WorkshopMembership> read_optional_workshop_membership(ByteReader& r) {
    return r.read_optional([](ByteReader& in) {
        WorkshopMembership w;
        w.workshop = in.read_sync_form_id();
        w.recipe = in.read_optional_sync_form_id();
        return w;
    });
}

// The wire order is operation id, reference, cell, action, which differs from the order the struct
// declares its fields in.
ScriptedInteractionIntent read_scripted_interaction_intent(ByteReader& r) {
    ScriptedInteractionIntent i;
    i.operation_id = r.read_u64();
    i.reference = r.read_reference_identity();
    i.cell = r.read_sync_cell_id();
    const std::uint8_t action = r.read_u8();
    // Keeps a failed read from being treated as an unknown action byte.
    if (!r.ok()) return {};
    if (action != 1) {
        // The error type has no variant of its own for interaction actions.
        r.fail(K::UnsupportedMessageKind, action);
        return {};
    }
    ScriptedInteractionAction::TerminalMenuItem item;
    item.terminal = r.read_sync_form_id();
    item.menu_item_id = r.read_u16();
    i.action = std::move(item);
    return i;
}

HeldObjectGrab read_held_object_grab(ByteReader& r) {
    HeldObjectGrab g;
    g.reference = r.read_reference_identity();
    g.position = r.read_vec3();
    g.rotation = r.read_euler_angles();
    return g;
}

// Starts with the same three fields as a grab and adds the velocity at the end.
HeldObjectRelease read_held_object_release(ByteReader& r) {
    HeldObjectRelease h;
    h.reference = r.read_reference_identity();
    h.position = r.read_vec3();
    h.rotation = r.read_euler_angles();
    h.linear_velocity = r.read_vec3();
    return h;
}

// The reference precedes the cell here, whereas a world mutation puts the cell first.
ObjectDisturbance read_object_disturbance(ByteReader& r) {
    ObjectDisturbance d;
    d.reference = r.read_reference_identity();
    d.cell = r.read_sync_cell_id();
    d.position = r.read_vec3();
    d.rotation = r.read_euler_angles();
    return d;
}

FurnitureClaim read_furniture_claim(ByteReader& r) {
    FurnitureClaim c;
    c.reference = r.read_reference_identity();
    c.marker = r.read_u32();
    return c;
}

// ---- writers ----

void write_world_mutation_kind(Bytes& out, const WorldMutationKind& kind) {
    write_u8(out, kind.tag());
    std::visit(KindWriter{out}, kind.value);
}

void write_world_mutation(Bytes& out, const WorldMutation& mutation) {
    write_sync_cell_id(out, mutation.cell);
    write_reference_identity(out, mutation.reference);
    write_world_mutation_kind(out, mutation.kind);
}

// Goes through the table rather than casting the enumerator, whose numeric value is not its wire
// byte.
void write_world_mutation_axis(Bytes& out, WorldMutationAxis axis) { write_u8(out, world_mutation_axis_byte(axis)); }

// The mutation is embedded in its ordinary encoding, so a change to any kind's payload also
// changes the layout of records.
void write_world_mutation_record(Bytes& out, const WorldMutationRecord& record) {
    write_u64(out, record.sequence);
    write_world_mutation(out, record.mutation);
    write_player_id(out, record.reporter);
    write_u64(out, record.authority_generation);
    write_u64(out, record.recorded_at_secs);
}

// Converting first gives the bytes `read_observed_reference_state` expects: `Open{true}` goes out
// as tag 3 followed by the flag.
void write_observed_reference_state(Bytes& out, const ObservedReferenceState& state) {
    write_world_mutation_kind(out, state.to_mutation_kind());
}

void write_reference_state_observation(Bytes& out, const ReferenceStateObservation& observation) {
    write_sync_cell_id(out, observation.cell);
    write_reference_identity(out, observation.reference);
    write_observed_reference_state(out, observation.observed);
    write_bool(out, observation.player_caused);
}

void write_object_mods(Bytes& out, const std::vector<ObjectMod>& mods) { write_list(out, mods, write_object_mod); }

void write_optional_workshop_membership(Bytes& out, const std::optional<WorkshopMembership>& membership) {
    write_optional(out, membership, [](Bytes& o, const WorkshopMembership& w) {
        write_sync_form_id(o, w.workshop);
        write_optional_sync_form_id(o, w.recipe);
    });
}

void write_scripted_interaction_intent(Bytes& out, const ScriptedInteractionIntent& intent) {
    write_u64(out, intent.operation_id);
    write_reference_identity(out, intent.reference);
    write_sync_cell_id(out, intent.cell);
    // `TerminalMenuItem` is the variant's only alternative, which is why `std::get` can be used
    // without a test. A second action would need a branch here and its own action byte.
    const auto& item = std::get<ScriptedInteractionAction::TerminalMenuItem>(intent.action.value);
    // The action byte, which must equal the value `read_scripted_interaction_intent` accepts.
    write_u8(out, 1);
    write_sync_form_id(out, item.terminal);
    write_u16(out, item.menu_item_id);
}

void write_held_object_grab(Bytes& out, const HeldObjectGrab& grab) {
    write_reference_identity(out, grab.reference);
    write_vec3(out, grab.position);
    write_euler_angles(out, grab.rotation);
}

void write_held_object_release(Bytes& out, const HeldObjectRelease& release) {
    write_reference_identity(out, release.reference);
    write_vec3(out, release.position);
    write_euler_angles(out, release.rotation);
    write_vec3(out, release.linear_velocity);
}

void write_object_disturbance(Bytes& out, const ObjectDisturbance& disturbance) {
    write_reference_identity(out, disturbance.reference);
    write_sync_cell_id(out, disturbance.cell);
    write_vec3(out, disturbance.position);
    write_euler_angles(out, disturbance.rotation);
}

void write_furniture_claim(Bytes& out, const FurnitureClaim& claim) {
    write_reference_identity(out, claim.reference);
    write_u32(out, claim.marker);
}

}  // namespace vyr::protocol
