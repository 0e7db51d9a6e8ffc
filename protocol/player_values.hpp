// Values that describe a player and a fight: vitals, light, equipment,
// appearance, damage and its source, weapon events, the three kinds of combat
// input, party pings, the gameplay rules and the admin values, with their wire
// layouts. Most are read from client reports and relayed unchanged, so every
// writer produces exactly what its reader accepts. No float is checked.
//
// Readers follow the `ByteReader` convention (first failure kept in the
// reader); writers append and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {

// On the wire this is 14 bytes: a u16 and three floats. Health is not compared with max_health
// when read, so it may be larger, negative or NaN.
struct PlayerVitals {
    std::uint16_t level = 0;
    float health = 0;
    float max_health = 0;
    float rads = 0;
    // The field list is kept by hand here and in the structs below, so a new member must be added
    // to it; the defaulted comparison picks the member up by itself.
    VYR_DEBUG_FIELDS(PlayerVitals, level, health, max_health, rads)
    friend bool operator==(const PlayerVitals&, const PlayerVitals&) = default;
};

// One byte per channel, 0 to 255, sent in the order red, green, blue.
struct LightColor {
    std::uint8_t red = 0, green = 0, blue = 0;
    VYR_DEBUG_FIELDS(LightColor, red, green, blue)
    friend bool operator==(const LightColor&, const LightColor&) = default;
};

// The color is sent even when the light is off, so it survives switching off and on.
struct PlayerLightState {
    bool on = false;
    LightColor color;
    VYR_DEBUG_FIELDS(PlayerLightState, on, color)
    friend bool operator==(const PlayerLightState&, const PlayerLightState&) = default;
};

// A missing equip_slot is a valid state, distinct from a slot that holds a default id. The count
// is not checked on reading, so it may be 0.
struct EquippedItem {
    SyncFormId form;
    std::optional<SyncFormId> equip_slot;
    std::uint32_t count = 0;
    std::vector<ObjectMod> mods;
    VYR_DEBUG_FIELDS(EquippedItem, form, equip_slot, count, mods)
    friend bool operator==(const EquippedItem&, const EquippedItem&) = default;
};

// Equality includes the revision and the order of items: the same items under another revision, or
// listed in another order, compare unequal.
struct EquipmentSet {
    std::uint32_t revision = 0;
    std::vector<EquippedItem> items;
    VYR_DEBUG_FIELDS(EquipmentSet, revision, items)
    friend bool operator==(const EquipmentSet&, const EquipmentSet&) = default;
};

// Slider ids are not checked for duplicates on reading, so a list may hold the same id twice.
struct MorphSlider {
    std::uint32_t slider_id = 0;
    float value = 0;
    VYR_DEBUG_FIELDS(MorphSlider, slider_id, value)
    friend bool operator==(const MorphSlider&, const MorphSlider&) = default;
};

// The nine floats are carried in index order. Changing the array's length changes the wire layout
// and the element size used to bound the list.
struct FacialBoneRegion {
    std::uint32_t region_id = 0;
    std::array<float, 9> transform{};
    VYR_DEBUG_FIELDS(FacialBoneRegion, region_id, transform)
    friend bool operator==(const FacialBoneRegion&, const FacialBoneRegion&) = default;
};

// The members take 10 bytes on the wire, in declaration order, without the padding the struct has
// in memory.
struct FaceTintLayer {
    std::uint16_t template_id = 0;
    std::uint32_t color = 0;
    float value = 0;
    VYR_DEBUG_FIELDS(FaceTintLayer, template_id, color, value)
    friend bool operator==(const FaceTintLayer&, const FaceTintLayer&) = default;
};

// Members are declared in wire order. Each of the four lists may be empty on its own, and the
// three optional ids are independent of each other.
struct HeadAppearance {
    std::optional<SyncFormId> hair_color;
    std::optional<SyncFormId> facial_hair_color;
    std::optional<SyncFormId> face_details;
    std::uint32_t body_tint_color = 0;
    std::vector<SyncFormId> head_parts;
    std::vector<MorphSlider> morph_sliders;
    std::vector<FacialBoneRegion> facial_bone_regions;
    std::vector<FaceTintLayer> tint_layers;
    VYR_DEBUG_FIELDS(HeadAppearance, hair_color, facial_hair_color, face_details, body_tint_color, head_parts,
                     morph_sliders, facial_bone_regions, tint_layers)
    friend bool operator==(const HeadAppearance&, const HeadAppearance&) = default;
};

// The weights are relayed as given; they are not made to add up to 1 or kept within a range.
struct BodyMorphWeight {
    float thin = 0, muscular = 0, fat = 0;
    VYR_DEBUG_FIELDS(BodyMorphWeight, thin, muscular, fat)
    friend bool operator==(const BodyMorphWeight&, const BodyMorphWeight&) = default;
};

// Values in morph_region_values have no ids, so a value is identified by its position alone and
// reordering the list changes its meaning.
struct BodyAppearance {
    std::vector<float> morph_region_values;
    BodyMorphWeight morph_weight;
    float height = 0;
    VYR_DEBUG_FIELDS(BodyAppearance, morph_region_values, morph_weight, height)
    friend bool operator==(const BodyAppearance&, const BodyAppearance&) = default;
};

// A head of nullopt is not the same as a head with empty lists: the first sends an absent option,
// the second a full, if small, HeadAppearance. As in EquipmentSet, the revision takes part in
// equality.
struct AppearanceSet {
    std::uint32_t revision = 0;
    bool is_female = false;
    std::optional<SyncFormId> race;
    std::optional<SyncFormId> original_race;
    std::optional<HeadAppearance> head;
    std::optional<BodyAppearance> body;
    VYR_DEBUG_FIELDS(AppearanceSet, revision, is_female, race, original_race, head, body)
    friend bool operator==(const AppearanceSet&, const AppearanceSet&) = default;
};

// Wire bytes 1 to 4; the error type has no variant of its own for these, so
// an undefined byte is UnsupportedMessageKind.
enum class DamageType : std::uint8_t { Physical = 1, Energy = 2, Radiation = 3, Poison = 4 };

// The default type is Physical and not a zero value, because no damage type has the number 0 and
// the reader refuses that byte. Bits of `flags` other than bit 0 are carried through untouched.
struct DamageInfo {
    float base_damage = 0;
    DamageType damage_type = DamageType::Physical;
    std::uint8_t hit_part = 0;
    std::uint8_t flags = 0;
    float limb_damage = 0;

    // Bit 0 of `flags` marks a critical hit.
    bool critical() const { return (flags & 0x01) != 0; }
    VYR_DEBUG_FIELDS(DamageInfo, base_damage, damage_type, hit_part, flags, limb_damage)
    friend bool operator==(const DamageInfo&, const DamageInfo&) = default;
};
// The wire size: 4 for the base damage, 1 each for type, hit part and flags, and 4 for the limb
// damage. sizeof(DamageInfo) is usually 12 because of padding, so it cannot stand in for this.
inline constexpr std::size_t damage_info_bytes = 11;

namespace damage_source {
// Shares its name and shape with the Player types in ping_anchor and admin_arg_value, but all
// three are separate types and do not convert to one another.
struct Player {
    PlayerId player_id{};
    VYR_DEBUG_FIELDS(Player, player_id)
    friend bool operator==(const Player&, const Player&) = default;
};
// Names the actor by reference identity, where Player uses a player id.
struct Actor {
    ReferenceIdentity reference;
    VYR_DEBUG_FIELDS(Actor, reference)
    friend bool operator==(const Actor&, const Actor&) = default;
};
// Carries nothing, so any two World values are equal.
struct World {
    VYR_DEBUG_FIELDS(World)
    friend bool operator==(const World&, const World&) = default;
};
}  // namespace damage_source

// Who dealt damage. Tags: Player 1, Actor 2, World 3.
struct DamageSource {
    using Player = damage_source::Player;
    using Actor = damage_source::Actor;
    using World = damage_source::World;

    // A new alternative here also needs a tag in read_damage_source and a branch in
    // write_damage_source.
    VYR_PROTOCOL_VARIANT(DamageSource, Player, Actor, World)
};

// Wire bytes 1 to 5; an undefined byte is UnsupportedMessageKind.
enum class WeaponAction : std::uint8_t { Fire = 1, Reload = 2, Draw = 3, Holster = 4, MeleeSwing = 5 };

// The default action is Fire, so a default-made event already looks like a shot; set the action
// explicitly.
struct WeaponEvent {
    SyncFormId weapon;
    WeaponAction action = WeaponAction::Fire;
    VYR_DEBUG_FIELDS(WeaponEvent, weapon, action)
    friend bool operator==(const WeaponEvent&, const WeaponEvent&) = default;
};

// The aim direction is not normalized or tested for zero length on reading, so code that needs a
// unit vector has to see to that first. The time is whatever the client sent.
struct WeaponFireInput {
    SyncFormId weapon;
    Vec3 muzzle_position;
    Vec3 aim_direction;
    std::uint64_t client_time_micros = 0;
    VYR_DEBUG_FIELDS(WeaponFireInput, weapon, muzzle_position, aim_direction, client_time_micros)
    friend bool operator==(const WeaponFireInput&, const WeaponFireInput&) = default;
};

// Wire bytes 1 to 4; an undefined byte is UnsupportedMessageKind.
enum class MeleeAttackKind : std::uint8_t { Swing = 1, Power = 2, Bash = 3, Throw = 4 };

// The target is a hint from the client and may be absent. Absent differs from a present value of
// 0: the first takes 1 byte on the wire, the second 5.
struct MeleeActionInput {
    SyncFormId weapon;
    MeleeAttackKind attack = MeleeAttackKind::Swing;
    Vec3 attacker_position;
    Vec3 aim_direction;
    std::optional<std::uint32_t> target_hint;
    std::uint8_t flags = 0;
    std::uint64_t client_time_micros = 0;
    VYR_DEBUG_FIELDS(MeleeActionInput, weapon, attack, attacker_position, aim_direction, target_hint, flags,
                     client_time_micros)
    friend bool operator==(const MeleeActionInput&, const MeleeActionInput&) = default;
};

// The weapon is optional while the projectile is required. The angles are declared z, x, y to
// match the wire, so positional initialization must follow that order too.
struct ProjectileLaunchInput {
    SyncFormId projectile;
    std::optional<SyncFormId> weapon;
    Vec3 origin;
    float angle_z = 0;
    float angle_x = 0;
    float angle_y = 0;
    float power = 0;
    float scale = 0;
    std::uint8_t flags = 0;
    std::uint64_t client_time_micros = 0;
    VYR_DEBUG_FIELDS(ProjectileLaunchInput, projectile, weapon, origin, angle_z, angle_x, angle_y, power, scale, flags,
                     client_time_micros)
    friend bool operator==(const ProjectileLaunchInput&, const ProjectileLaunchInput&) = default;
};

namespace ping_anchor {
// Has no coordinates of its own; an ActivePing carries them in its position.
struct Point {
    VYR_DEBUG_FIELDS(Point)
    friend bool operator==(const Point&, const Point&) = default;
};
struct Reference {
    ReferenceIdentity reference;
    VYR_DEBUG_FIELDS(Reference, reference)
    friend bool operator==(const Reference&, const Reference&) = default;
};
struct Player {
    PlayerId player_id{};
    VYR_DEBUG_FIELDS(Player, player_id)
    friend bool operator==(const Player&, const Player&) = default;
};
}  // namespace ping_anchor

// What a party ping is attached to. Tags start at 0: Point 0, Reference 1,
// Player 2.
struct PingAnchor {
    using Point = ping_anchor::Point;
    using Reference = ping_anchor::Reference;
    using Player = ping_anchor::Player;

    // The tags are written out in the reader and writer and not taken from this list, so
    // reordering it leaves the wire bytes as they are.
    VYR_PROTOCOL_VARIANT(PingAnchor, Point, Reference, Player)
};

// A party ping as the server holds it.
struct ActivePing {
    // Sent in declaration order, starting with this id.
    std::uint64_t ping_id = 0;
    PlayerId owner{};
    CellId cell_id;
    Vec3 position;
    std::uint64_t created_at_secs = 0;
    // A duration counted from created_at_secs, not a point in time: created at 1000 with 45 here
    // means 1045. Being 16 bits wide, it cannot exceed 65535 seconds.
    std::uint16_t expires_after_secs = 0;
    PingAnchor anchor;
    VYR_DEBUG_FIELDS(ActivePing, ping_id, owner, cell_id, position, created_at_secs, expires_after_secs, anchor)
    friend bool operator==(const ActivePing&, const ActivePing&) = default;
};

// How widely nametags and map markers are shown.
struct PresentationRules {
    // The two scopes are independent, so nametags can be limited while map markers stay visible to
    // everyone.
    VisibilityScope nametags = VisibilityScope::Everyone;
    VisibilityScope map_markers = VisibilityScope::Everyone;
    VYR_DEBUG_FIELDS(PresentationRules, nametags, map_markers)
    friend bool operator==(const PresentationRules&, const PresentationRules&) = default;
};

// The rules every player receives; the defaults are those of a new session.
struct GameplayRules {
    // The writer adds 1 to this value, unlike the scopes in `presentation`, so the two must not be
    // encoded alike.
    Difficulty difficulty = Difficulty::Normal;
    PresentationRules presentation;
    std::uint16_t bleedout_seconds = 30;
    bool pings_enabled = true;
    // Kept in 16 bits like the other durations and distances here; a larger number assigned to it
    // wraps, so 65536 would become 0.
    std::uint16_t ping_duration_seconds = 45;
    std::uint16_t respawn_distance_meters = 100;
    std::uint16_t respawn_clear_radius_meters = 15;
    VYR_DEBUG_FIELDS(GameplayRules, difficulty, presentation, bleedout_seconds, pings_enabled, ping_duration_seconds,
                     respawn_distance_meters, respawn_clear_radius_meters)
    friend bool operator==(const GameplayRules&, const GameplayRules&) = default;
};

// Numbered from 0 on the wire.
enum class AdminGrant : std::uint8_t { None = 0, Password = 1 };
// The values are sent as they stand, so renumbering one changes the wire format; a new outcome
// needs an unused number.
enum class AdminAuthOutcome : std::uint8_t {
    None = 0,
    Granted = 1,
    WrongPassword = 2,
    RateLimited = 3,
    NotConfigured = 4,
    Busy = 5,
    AlreadyAdmin = 6,
};

// The defaults describe a player with no grant, no outcome yet and no lockout. attempts_remaining
// has one byte, so at most 255 can be reported.
struct AdminStatus {
    AdminGrant grant = AdminGrant::None;
    bool password_configured = false;
    AdminAuthOutcome outcome = AdminAuthOutcome::None;
    std::uint8_t attempts_remaining = 0;
    std::uint32_t lockout_seconds = 0;
    VYR_DEBUG_FIELDS(AdminStatus, grant, password_configured, outcome, attempts_remaining, lockout_seconds)
    friend bool operator==(const AdminStatus&, const AdminStatus&) = default;
};

// Where an admin teleport sends a player.
struct AdminTeleportTarget {
    SyncCellId cell;
    Vec3 position;
    float yaw = 0;
    // Sent last, as it is the text whose length varies.
    std::string reason;
    VYR_DEBUG_FIELDS(AdminTeleportTarget, cell, position, yaw, reason)
    friend bool operator==(const AdminTeleportTarget&, const AdminTeleportTarget&) = default;
};

namespace admin_arg_value {
struct Player {
    PlayerId player_id{};
    VYR_DEBUG_FIELDS(Player, player_id)
    friend bool operator==(const Player&, const Player&) = default;
};
// Owns its text, so the argument stays valid after the buffer it was read from is gone.
struct Text {
    std::string text;
    VYR_DEBUG_FIELDS(Text, text)
    friend bool operator==(const Text&, const Text&) = default;
};
// A double, where the other values here use float. It may be NaN or infinite, so test its range
// before converting it to an integer.
struct Number {
    double value = 0;
    VYR_DEBUG_FIELDS(Number, value)
    friend bool operator==(const Number&, const Number&) = default;
};
struct Toggle {
    bool on = false;
    VYR_DEBUG_FIELDS(Toggle, on)
    friend bool operator==(const Toggle&, const Toggle&) = default;
};
}  // namespace admin_arg_value

// One argument of an admin command. Tags: Player 1, Text 2, Number 3 (f64),
// Toggle 4 (any non-zero byte is true).
struct AdminArgValue {
    using Player = admin_arg_value::Player;
    using Text = admin_arg_value::Text;
    using Number = admin_arg_value::Number;
    using Toggle = admin_arg_value::Toggle;

    VYR_PROTOCOL_VARIANT(AdminArgValue, Player, Text, Number, Toggle)
};

// ---- readers ----

PlayerVitals read_player_vitals(ByteReader& r);
// Like the other readers, this advances `r` and reports failure through it, not through the return
// value; test `r.ok()` before using the result.
PlayerLightState read_player_light_state(ByteReader& r);
EquipmentSet read_equipment_set(ByteReader& r);
AppearanceSet read_appearance_set(ByteReader& r);
DamageInfo read_damage_info(ByteReader& r);
// After a failure this returns a default-made source, which looks like any other value until the
// reader is asked.
DamageSource read_damage_source(ByteReader& r);
WeaponEvent read_weapon_event(ByteReader& r);
WeaponFireInput read_weapon_fire_input(ByteReader& r);
MeleeActionInput read_melee_action_input(ByteReader& r);
ProjectileLaunchInput read_projectile_launch_input(ByteReader& r);
// nullopt stands for a launch marked absent and also for one that could not be read.
std::optional<ProjectileLaunchInput> read_optional_projectile_launch_input(ByteReader& r);
PingAnchor read_ping_anchor(ByteReader& r);
AdminArgValue read_admin_arg_value(ByteReader& r);

// ---- writers ----

void write_player_vitals(Bytes& out, const PlayerVitals& vitals);
// The writers append to the end of `out` and leave earlier bytes alone, so the order of calls is
// the order of the message.
void write_player_light_state(Bytes& out, const PlayerLightState& light);
void write_equipment_set(Bytes& out, const EquipmentSet& equipment);
void write_appearance_set(Bytes& out, const AppearanceSet& appearance);
void write_damage_info(Bytes& out, const DamageInfo& damage);
void write_damage_source(Bytes& out, const DamageSource& source);
void write_weapon_event(Bytes& out, const WeaponEvent& event);
void write_weapon_fire_input(Bytes& out, const WeaponFireInput& input);
// Writes the attack's declared value as it stands; a value outside 1 to 4 would be written too,
// and then refused by the reader.
void write_melee_action_input(Bytes& out, const MeleeActionInput& input);
void write_projectile_launch_input(Bytes& out, const ProjectileLaunchInput& input);
void write_optional_projectile_launch_input(Bytes& out, const std::optional<ProjectileLaunchInput>& input);
void write_ping_anchor(Bytes& out, const PingAnchor& anchor);
void write_active_ping(Bytes& out, const ActivePing& ping);
// Takes the whole set of rules each time; there is no form that sends a single changed rule.
void write_gameplay_rules(Bytes& out, const GameplayRules& rules);
void write_admin_status(Bytes& out, const AdminStatus& status);
void write_admin_teleport_target(Bytes& out, const AdminTeleportTarget& target);
// The client's layout of an argument; the server only reads it.
void write_admin_arg_value(Bytes& out, const AdminArgValue& arg);

}  // namespace vyr::protocol
