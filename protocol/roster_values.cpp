/*
 * Converts actor roster entries, changes and snapshots to and from their wire bytes. A snapshot
 * and an upserting change both carry entries through the same entry reader and writer, so one
 * layout serves both. Fields stand on the wire without names, so each reader must take them in
 * exactly the order its writer appends them. Read failures stay in the `ByteReader`, so a returned
 * value means something only while the reader is still ok.
 */
#include "protocol/roster_values.hpp"

#include <algorithm>

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// Counts both form ids at their shortest. With F as that length this is 3 + 2F, and the entry
// minimum below comes to 49 + 3F bytes.
constexpr std::size_t min_reference_identity_bytes = 1 + min_sync_form_id_bytes + 1 + min_sync_form_id_bytes + 1;
// reference, base, position and rotation, life state, combat target tag,
// equipment tag, limbs, condition, furniture tag, roll-traits tag, target count.
constexpr std::size_t min_actor_roster_entry_bytes =
    min_reference_identity_bytes + min_sync_form_id_bytes + 24 + 1 + 1 + 1 + 4 + 12 + 1 + 1 + 1;

// The reader is checked before the switch so that a tag that could not be read is not judged as a
// tag value. An unknown tag is reported with its number, and the value returned then is only a
// filler.
ActorCombatTarget read_combat_target(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    if (!r.ok()) return {};
    switch (tag) {
    case 1: return ActorCombatTarget::None{};
    case 2: return ActorCombatTarget::Player{read_player_id(r)};
    case 3: return ActorCombatTarget::Actor{r.read_reference_identity()};
    default: r.fail(K::UnsupportedActorCombatTargetKind, tag); return {};
    }
}

// Whatever is neither Player nor Actor goes out as None, so a new alternative needs its own branch
// here and a case in the reader.
void write_combat_target(Bytes& out, const ActorCombatTarget& target) {
    if (const auto* p = target.get_if<ActorCombatTarget::Player>()) {
        write_u8(out, 2);
        write_player_id(out, p->player_id);
    } else if (const auto* a = target.get_if<ActorCombatTarget::Actor>()) {
        write_u8(out, 3);
        write_reference_identity(out, a->reference);
    } else {
        write_u8(out, 1);
    }
}

ActorFurnitureOccupancy read_furniture_occupancy(ByteReader& r) {
    ActorFurnitureOccupancy f;
    f.furniture = r.read_reference_identity();
    f.marker = r.read_u32();
    return f;
}

void write_furniture_occupancy(Bytes& out, const ActorFurnitureOccupancy& f) {
    write_reference_identity(out, f.furniture);
    write_u32(out, f.marker);
}

}  // namespace

std::vector<PlayerId> read_actor_combat_group_targets(ByteReader& r) {
    const std::size_t count = r.read_u8();
    // The count byte can say up to 255, so the limit is enforced before any id is read: 65 fails
    // with 65 as the reported value.
    if (r.ok() && count > actor_combat_group_targets_limit) {
        r.fail(K::ActorCombatGroupTargetsTooLong, count);
        return {};
    }
    return r.read_elements(count, 8, read_player_id);
}

// No check stands between the fields: after a failure the remaining reads still run, and the
// caller learns of it from `r`.
ActorRosterEntry read_actor_roster_entry(ByteReader& r) {
    ActorRosterEntry e;
    e.reference = r.read_reference_identity();
    e.base = r.read_sync_form_id();
    e.position = r.read_vec3();
    e.rotation = r.read_euler_angles();
    // Taken as a raw byte; no value is rejected here.
    e.life_state = r.read_u8();
    e.combat_target = read_combat_target(r);
    e.equipment = r.read_optional(read_equipment_set);
    e.dismembered_limbs = r.read_u32();
    e.condition.health = r.read_f32();
    e.condition.max_health = r.read_f32();
    e.condition.workshop_wounded = r.read_f32();
    e.furniture = r.read_optional(read_furniture_occupancy);
    e.roll_traits = r.read_optional_sync_form_id();
    e.combat_group_targets = read_actor_combat_group_targets(r);
    return e;
}

ActorRosterChange read_actor_roster_change(ByteReader& r) {
    const std::uint8_t tag = r.read_u8();
    if (!r.ok()) return {};
    switch (tag) {
    case 1: return ActorRosterChange::Upserted{read_actor_roster_entry(r)};
    case 2: return ActorRosterChange::Removed{r.read_reference_identity()};
    default: r.fail(K::UnsupportedActorRosterChangeKind, tag); return {};
    }
}

ActorRosterSnapshot read_actor_roster_snapshot(ByteReader& r) {
    ActorRosterSnapshot s;
    s.cell = r.read_sync_cell_id();
    s.revision = r.read_u64();
    s.entries = r.read_list(min_actor_roster_entry_bytes, read_actor_roster_entry);
    return s;
}

// A field added here must be added at the same place in the reader and counted in
// `min_actor_roster_entry_bytes`.
void write_actor_roster_entry(Bytes& out, const ActorRosterEntry& entry) {
    write_reference_identity(out, entry.reference);
    write_sync_form_id(out, entry.base);
    write_vec3(out, entry.position);
    write_euler_angles(out, entry.rotation);
    write_u8(out, entry.life_state);
    write_combat_target(out, entry.combat_target);
    write_optional(out, entry.equipment, write_equipment_set);
    write_u32(out, entry.dismembered_limbs);
    write_f32(out, entry.condition.health);
    write_f32(out, entry.condition.max_health);
    write_f32(out, entry.condition.workshop_wounded);
    write_optional(out, entry.furniture, write_furniture_occupancy);
    write_optional_sync_form_id(out, entry.roll_traits);
    // The count must match the ids written and fit one byte. With 70 targets, 64 is written and
    // the last six are dropped; uncut, the reader would refuse the list, and 256 would wrap to a
    // count of 0.
    const std::size_t n = std::min(entry.combat_group_targets.size(), actor_combat_group_targets_limit);
    write_u8(out, static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) write_player_id(out, entry.combat_group_targets[i]);
}

void write_actor_roster_change(Bytes& out, const ActorRosterChange& change) {
    if (const auto* up = change.get_if<ActorRosterChange::Upserted>()) {
        write_u8(out, 1);
        write_actor_roster_entry(out, up->entry);
    } else {
        // Relies on Removed being the only other alternative, since `std::get` throws on a
        // mismatch.
        write_u8(out, 2);
        write_reference_identity(out, std::get<ActorRosterChange::Removed>(change.value).reference);
    }
}

void write_actor_roster_snapshot(Bytes& out, const ActorRosterSnapshot& snapshot) {
    write_sync_cell_id(out, snapshot.cell);
    write_u64(out, snapshot.revision);
    write_list(out, snapshot.entries, write_actor_roster_entry);
}

}  // namespace vyr::protocol
