/*
 * Converts player, combat, ping, rules and admin values to and from bytes, field by field. Plain
 * fields carry no names or tags, so a reader and its writer agree through call order alone, and a
 * change to one must be made to the other. Larger values are built from the helpers in the unnamed
 * namespace, handed to the list and optional functions as element readers and writers. A reader
 * does not stop at a failure: it runs on to its end and returns a value that means nothing unless
 * `r.ok()` still holds.
 */
#include "protocol/player_values.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// Smallest element encodings, for bounding what a forged count may reserve.
constexpr std::size_t min_equipped_item_bytes = min_sync_form_id_bytes + 1 + 4 + 2;
// Sliders have a fixed size of 8 bytes, so 80 remaining bytes can hold at most 10 of them. None of
// these figures may exceed the real smallest encoding, or the bound would be wrong for genuine
// lists.
constexpr std::size_t morph_slider_bytes = 4 + 4;
// An id and nine floats make 40 bytes. The 9 repeats the length of FacialBoneRegion::transform and
// must change with it.
constexpr std::size_t facial_bone_region_bytes = 4 + 9 * 4;
// This is the packed size, 10 bytes; sizeof would usually give 12 because of padding after the
// 16-bit id.
constexpr std::size_t face_tint_layer_bytes = 2 + 4 + 4;

// An item without a slot or mods still takes a form id, 1 byte for the absent slot, 4 for the
// count and 2 for the mods, which is the sum in min_equipped_item_bytes.
EquippedItem read_equipped_item(ByteReader& r) {
    EquippedItem item;
    item.form = r.read_sync_form_id();
    item.equip_slot = r.read_optional_sync_form_id();
    item.count = r.read_u32();
    item.mods = read_object_mods(r);
    return item;
}

// Mirrors read_equipped_item; the mods come last and vary in length, so the next item starts
// wherever they end.
void write_equipped_item(Bytes& out, const EquippedItem& item) {
    write_sync_form_id(out, item.form);
    write_optional_sync_form_id(out, item.equip_slot);
    write_u32(out, item.count);
    write_object_mods(out, item.mods);
}

// Wraps the member function as a free function so that read_list can take it as an element reader.
SyncFormId read_form(ByteReader& r) { return r.read_sync_form_id(); }

// The result is filled by position, so this relies on MorphSlider declaring its id before its
// value.
MorphSlider read_morph_slider(ByteReader& r) {
    const std::uint32_t id = r.read_u32();
    return {id, r.read_f32()};
}

// The loop length comes from the array, while the list bound comes from facial_bone_region_bytes;
// both must describe the same nine floats.
FacialBoneRegion read_facial_bone_region(ByteReader& r) {
    FacialBoneRegion region;
    region.region_id = r.read_u32();
    for (float& f : region.transform) f = r.read_f32();
    return region;
}

FaceTintLayer read_face_tint_layer(ByteReader& r) {
    FaceTintLayer layer;
    layer.template_id = r.read_u16();
    layer.color = r.read_u32();
    layer.value = r.read_f32();
    return layer;
}

// Three optional ids and the tint color come before four lists. Since the optionals and lists vary
// in length, a field read out of order shifts everything after it.
HeadAppearance read_head_appearance(ByteReader& r) {
    HeadAppearance head;
    head.hair_color = r.read_optional_sync_form_id();
    head.facial_hair_color = r.read_optional_sync_form_id();
    head.face_details = r.read_optional_sync_form_id();
    head.body_tint_color = r.read_u32();
    // Form ids vary in size, so the bound uses their minimum; the three lists below have elements
    // of fixed size.
    head.head_parts = r.read_list(min_sync_form_id_bytes, read_form);
    head.morph_sliders = r.read_list(morph_slider_bytes, read_morph_slider);
    head.facial_bone_regions = r.read_list(facial_bone_region_bytes, read_facial_bone_region);
    head.tint_layers = r.read_list(face_tint_layer_bytes, read_face_tint_layer);
    return head;
}

// The lambdas are the counterparts of the element readers above and must keep their field order
// and widths; a tint layer, for example, is a u16, a u32 and an f32.
void write_head_appearance(Bytes& out, const HeadAppearance& head) {
    write_optional_sync_form_id(out, head.hair_color);
    write_optional_sync_form_id(out, head.facial_hair_color);
    write_optional_sync_form_id(out, head.face_details);
    write_u32(out, head.body_tint_color);
    write_list(out, head.head_parts, write_sync_form_id);
    write_list(out, head.morph_sliders, [](Bytes& o, const MorphSlider& s) {
        write_u32(o, s.slider_id);
        write_f32(o, s.value);
    });
    write_list(out, head.facial_bone_regions, [](Bytes& o, const FacialBoneRegion& region) {
        write_u32(o, region.region_id);
        for (const float f : region.transform) write_f32(o, f);
    });
    write_list(out, head.tint_layers, [](Bytes& o, const FaceTintLayer& layer) {
        write_u16(o, layer.template_id);
        write_u32(o, layer.color);
        write_f32(o, layer.value);
    });
}

// The 4 is the size of one f32 element. The three weights and the height follow the list even when
// it is empty.
BodyAppearance read_body_appearance(ByteReader& r) {
    BodyAppearance body;
    body.morph_region_values = r.read_list(4, [](ByteReader& in) { return in.read_f32(); });
    body.morph_weight.thin = r.read_f32();
    body.morph_weight.muscular = r.read_f32();
    body.morph_weight.fat = r.read_f32();
    body.height = r.read_f32();
    return body;
}

void write_body_appearance(Bytes& out, const BodyAppearance& body) {
    write_list(out, body.morph_region_values, write_f32);
    write_f32(out, body.morph_weight.thin);
    write_f32(out, body.morph_weight.muscular);
    write_f32(out, body.morph_weight.fat);
    write_f32(out, body.height);
}

// `target_hint` has an option tag of its own kind: anything but 0 or 1 is
// reported as an unsupported message kind, not as an option tag.
std::optional<std::uint32_t> read_target_hint(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    // A failed read is tested before the tag is trusted. Absent and failed both come back as
    // nullopt, so the caller has to ask the reader which one it was.
    if (!r.ok() || tag == 0) return std::nullopt;
    if (tag != 1) {
        r.fail(K::UnsupportedMessageKind, tag);
        return std::nullopt;
    }
    return r.read_u32();
}

// Gives the enumerator's own value with no offset. That is the wire byte for enumerations declared
// with their wire numbers; others need the offset added by the caller.
std::uint8_t byte_of(auto e) { return static_cast<std::uint8_t>(e); }

}  // namespace

// ---- readers ----

PlayerVitals read_player_vitals(ByteReader& r) {
    PlayerVitals v;
    v.level = r.read_u16();
    v.health = r.read_f32();
    v.max_health = r.read_f32();
    v.rads = r.read_f32();
    return v;
}

// The switch uses the strict bool read, unlike the admin toggle, which uses the lenient one.
PlayerLightState read_player_light_state(ByteReader& r) {
    PlayerLightState light;
    light.on = r.read_bool_strict();
    light.color.red = r.read_u8();
    light.color.green = r.read_u8();
    light.color.blue = r.read_u8();
    return light;
}

EquipmentSet read_equipment_set(ByteReader& r) {
    EquipmentSet set;
    set.revision = r.read_u32();
    set.items = r.read_list(min_equipped_item_bytes, read_equipped_item);
    return set;
}

// Head and body each have their own option tag, so either can be present without the other, and
// both can be absent.
AppearanceSet read_appearance_set(ByteReader& r) {
    AppearanceSet a;
    a.revision = r.read_u32();
    a.is_female = r.read_bool_strict();
    a.race = r.read_optional_sync_form_id();
    a.original_race = r.read_optional_sync_form_id();
    a.head = r.read_optional(read_head_appearance);
    a.body = r.read_optional(read_body_appearance);
    return a;
}

// The damage type must lie in 1 to 4, so 0 or 5 fails the reader. The hit part and flags are taken
// as raw bytes with no range test.
DamageInfo read_damage_info(ByteReader& r) {
    DamageInfo d;
    d.base_damage = r.read_f32();
    d.damage_type = static_cast<DamageType>(r.read_enum_byte(K::UnsupportedMessageKind, 1, 4));
    d.hit_part = r.read_u8();
    d.flags = r.read_u8();
    d.limb_damage = r.read_f32();
    return d;
}

// One tag byte chooses the payload. The early return keeps a failed tag read from being treated as
// an unknown tag; a tag such as 4 is reported with its value.
DamageSource read_damage_source(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    if (!r.ok()) return {};
    switch (tag) {
    case 1: return DamageSource::Player{read_player_id(r)};
    case 2: return DamageSource::Actor{r.read_reference_identity()};
    case 3: return DamageSource::World{};
    default: r.fail(K::UnsupportedDamageSourceKind, tag); return {};
    }
}

// Action bytes 1 to 5 are accepted, matching the values declared in WeaponAction, so a new action
// needs the upper bound raised as well.
WeaponEvent read_weapon_event(ByteReader& r) {
    WeaponEvent e;
    e.weapon = r.read_sync_form_id();
    e.action = static_cast<WeaponAction>(r.read_enum_byte(K::UnsupportedMessageKind, 1, 5));
    return e;
}

WeaponFireInput read_weapon_fire_input(ByteReader& r) {
    WeaponFireInput in;
    in.weapon = r.read_sync_form_id();
    in.muzzle_position = r.read_vec3();
    in.aim_direction = r.read_vec3();
    in.client_time_micros = r.read_u64();
    return in;
}

MeleeActionInput read_melee_action_input(ByteReader& r) {
    MeleeActionInput in;
    in.weapon = r.read_sync_form_id();
    in.attack = static_cast<MeleeAttackKind>(r.read_enum_byte(K::UnsupportedMessageKind, 1, 4));
    in.attacker_position = r.read_vec3();
    in.aim_direction = r.read_vec3();
    // Takes 1 byte when absent and 5 when present, so the position of the flags and time depends
    // on it.
    in.target_hint = read_target_hint(r);
    in.flags = r.read_u8();
    in.client_time_micros = r.read_u64();
    return in;
}

// The angles travel in the order z, x, y. All three are floats, so swapping two of them would
// compile and silently turn the projectile.
ProjectileLaunchInput read_projectile_launch_input(ByteReader& r) {
    ProjectileLaunchInput in;
    in.projectile = r.read_sync_form_id();
    in.weapon = r.read_optional_sync_form_id();
    in.origin = r.read_vec3();
    in.angle_z = r.read_f32();
    in.angle_x = r.read_f32();
    in.angle_y = r.read_f32();
    in.power = r.read_f32();
    in.scale = r.read_f32();
    in.flags = r.read_u8();
    in.client_time_micros = r.read_u64();
    return in;
}

std::optional<ProjectileLaunchInput> read_optional_projectile_launch_input(ByteReader& r) {
    return r.read_optional(read_projectile_launch_input);
}

// Tag 0 is a valid anchor here, so the `ok()` test is what separates a real Point from a tag that
// could not be read.
PingAnchor read_ping_anchor(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    if (!r.ok()) return {};
    switch (tag) {
    case 0: return PingAnchor::Point{};
    case 1: return PingAnchor::Reference{r.read_reference_identity()};
    case 2: return PingAnchor::Player{read_player_id(r)};
    default: r.fail(K::UnsupportedPingAnchorKind, tag); return {};
    }
}

// The tag decides the payload's type, and the payload is not compared with what a particular
// command expects; that is left to the caller.
AdminArgValue read_admin_arg_value(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    if (!r.ok()) return {};
    switch (tag) {
    case 1: return AdminArgValue::Player{read_player_id(r)};
    case 2: return AdminArgValue::Text{r.read_string()};
    case 3: return AdminArgValue::Number{r.read_f64()};
    case 4: return AdminArgValue::Toggle{r.read_bool_lenient()};
    default: r.fail(K::UnsupportedAdminArgKind, tag); return {};
    }
}

// ---- writers ----

void write_player_vitals(Bytes& out, const PlayerVitals& vitals) {
    write_u16(out, vitals.level);
    write_f32(out, vitals.health);
    write_f32(out, vitals.max_health);
    write_f32(out, vitals.rads);
}

void write_player_light_state(Bytes& out, const PlayerLightState& light) {
    write_bool(out, light.on);
    write_u8(out, light.color.red);
    write_u8(out, light.color.green);
    write_u8(out, light.color.blue);
}

void write_equipment_set(Bytes& out, const EquipmentSet& equipment) {
    write_u32(out, equipment.revision);
    write_list(out, equipment.items, write_equipped_item);
}

// An absent head or body is written through write_optional, which keeps it distinct from one that
// is present but has empty lists.
void write_appearance_set(Bytes& out, const AppearanceSet& appearance) {
    write_u32(out, appearance.revision);
    write_bool(out, appearance.is_female);
    write_optional_sync_form_id(out, appearance.race);
    write_optional_sync_form_id(out, appearance.original_race);
    write_optional(out, appearance.head, write_head_appearance);
    write_optional(out, appearance.body, write_body_appearance);
}

void write_damage_info(Bytes& out, const DamageInfo& damage) {
    write_f32(out, damage.base_damage);
    write_u8(out, byte_of(damage.damage_type));
    write_u8(out, damage.hit_part);
    write_u8(out, damage.flags);
    write_f32(out, damage.limb_damage);
}

void write_damage_source(Bytes& out, const DamageSource& source) {
    if (const auto* p = source.get_if<DamageSource::Player>()) {
        write_u8(out, 1);
        write_player_id(out, p->player_id);
    } else if (const auto* a = source.get_if<DamageSource::Actor>()) {
        write_u8(out, 2);
        write_reference_identity(out, a->reference);
    } else {
        // World has no payload, so its tag is the whole encoding. Any alternative not tested above
        // would also go out as 3.
        write_u8(out, 3);
    }
}

void write_weapon_event(Bytes& out, const WeaponEvent& event) {
    write_sync_form_id(out, event.weapon);
    write_u8(out, byte_of(event.action));
}

void write_weapon_fire_input(Bytes& out, const WeaponFireInput& input) {
    write_sync_form_id(out, input.weapon);
    write_vec3(out, input.muzzle_position);
    write_vec3(out, input.aim_direction);
    write_u64(out, input.client_time_micros);
}

void write_melee_action_input(Bytes& out, const MeleeActionInput& input) {
    write_sync_form_id(out, input.weapon);
    write_u8(out, byte_of(input.attack));
    write_vec3(out, input.attacker_position);
    write_vec3(out, input.aim_direction);
    // read_target_hint accepts only option tags 0 and 1, so the tags written here must stay within
    // those two.
    write_optional(out, input.target_hint, write_u32);
    write_u8(out, input.flags);
    write_u64(out, input.client_time_micros);
}

void write_projectile_launch_input(Bytes& out, const ProjectileLaunchInput& input) {
    write_sync_form_id(out, input.projectile);
    write_optional_sync_form_id(out, input.weapon);
    write_vec3(out, input.origin);
    write_f32(out, input.angle_z);
    write_f32(out, input.angle_x);
    write_f32(out, input.angle_y);
    write_f32(out, input.power);
    write_f32(out, input.scale);
    write_u8(out, input.flags);
    write_u64(out, input.client_time_micros);
}

void write_optional_projectile_launch_input(Bytes& out, const std::optional<ProjectileLaunchInput>& input) {
    write_optional(out, input, write_projectile_launch_input);
}

// The alternatives with a payload are tested first, and Point, which has none, is left to the
// final branch as a lone 0 byte.
void write_ping_anchor(Bytes& out, const PingAnchor& anchor) {
    if (const auto* ref = anchor.get_if<PingAnchor::Reference>()) {
        write_u8(out, 1);
        write_reference_identity(out, ref->reference);
    } else if (const auto* player = anchor.get_if<PingAnchor::Player>()) {
        write_u8(out, 2);
        write_player_id(out, player->player_id);
    } else {
        write_u8(out, 0);
    }
}

// The anchor goes last because its length depends on its tag. The position is written whatever the
// anchor is, so a ping on a player or reference still carries coordinates.
void write_active_ping(Bytes& out, const ActivePing& ping) {
    write_u64(out, ping.ping_id);
    write_player_id(out, ping.owner);
    write_cell_id(out, ping.cell_id);
    write_vec3(out, ping.position);
    write_u64(out, ping.created_at_secs);
    write_u16(out, ping.expires_after_secs);
    write_ping_anchor(out, ping.anchor);
}

// The two numbering schemes sit side by side: a difficulty of value 0 is sent as 1, while a
// visibility scope of value 0 is sent as 0.
void write_gameplay_rules(Bytes& out, const GameplayRules& rules) {
    write_u8(out, static_cast<std::uint8_t>(byte_of(rules.difficulty) + 1));  // numbered from 1
    write_u8(out, byte_of(rules.presentation.nametags));                      // numbered from 0
    write_u8(out, byte_of(rules.presentation.map_markers));
    write_u16(out, rules.bleedout_seconds);
    write_bool(out, rules.pings_enabled);
    write_u16(out, rules.ping_duration_seconds);
    write_u16(out, rules.respawn_distance_meters);
    write_u16(out, rules.respawn_clear_radius_meters);
}

void write_admin_status(Bytes& out, const AdminStatus& status) {
    write_u8(out, byte_of(status.grant));
    write_bool(out, status.password_configured);
    write_u8(out, byte_of(status.outcome));
    write_u8(out, status.attempts_remaining);
    write_u32(out, status.lockout_seconds);
}

// Writes the cell with write_sync_cell_id, not the write_cell_id used for pings; the two id types
// are not interchangeable.
void write_admin_teleport_target(Bytes& out, const AdminTeleportTarget& target) {
    write_sync_cell_id(out, target.cell);
    write_vec3(out, target.position);
    write_f32(out, target.yaw);
    write_string(out, target.reason);
}

void write_admin_arg_value(Bytes& out, const AdminArgValue& arg) {
    if (const auto* p = arg.get_if<AdminArgValue::Player>()) {
        write_u8(out, 1);
        write_player_id(out, p->player_id);
    } else if (const auto* t = arg.get_if<AdminArgValue::Text>()) {
        write_u8(out, 2);
        write_string(out, t->text);
    } else if (const auto* n = arg.get_if<AdminArgValue::Number>()) {
        write_u8(out, 3);
        write_f64(out, n->value);
    } else {
        write_u8(out, 4);
        // std::get throws std::bad_variant_access if the value is not a Toggle, so a new
        // alternative needs its own branch before this one.
        write_bool(out, std::get<AdminArgValue::Toggle>(arg.value).on);
    }
}

}  // namespace vyr::protocol
