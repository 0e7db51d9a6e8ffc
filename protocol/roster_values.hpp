// The actor roster: the non-player actors of a cell as its simulator reports
// them. One entry, a change to the roster and a whole snapshot, with their
// wire layouts.
//
// Readers follow the `ByteReader` convention (first failure kept in the
// reader); writers append and cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/player_values.hpp"
#include "protocol/primitives.hpp"
#include "protocol/world_values.hpp"

namespace vyr::protocol {

namespace actor_combat_target {
struct None {
    VYR_DEBUG_FIELDS(None)
    friend bool operator==(const None&, const None&) = default;
};
struct Player {
    PlayerId player_id{};
    VYR_DEBUG_FIELDS(Player, player_id)
    friend bool operator==(const Player&, const Player&) = default;
};
struct Actor {
    ReferenceIdentity reference;
    VYR_DEBUG_FIELDS(Actor, reference)
    friend bool operator==(const Actor&, const Actor&) = default;
};
}  // namespace actor_combat_target

// Whom an actor fights. Tags: None 1, Player 2, Actor 3.
struct ActorCombatTarget {
    using None = actor_combat_target::None;
    using Player = actor_combat_target::Player;
    using Actor = actor_combat_target::Actor;

    VYR_PROTOCOL_VARIANT(ActorCombatTarget, None, Player, Actor)
};

struct ActorCondition {
    float health = 0;
    float max_health = 0;
    float workshop_wounded = 0;
    VYR_DEBUG_FIELDS(ActorCondition, health, max_health, workshop_wounded)
    friend bool operator==(const ActorCondition&, const ActorCondition&) = default;
};

struct ActorFurnitureOccupancy {
    ReferenceIdentity furniture;
    std::uint32_t marker = 0;
    VYR_DEBUG_FIELDS(ActorFurnitureOccupancy, furniture, marker)
    friend bool operator==(const ActorFurnitureOccupancy&, const ActorFurnitureOccupancy&) = default;
};

struct ActorRosterEntry {
    ReferenceIdentity reference;
    SyncFormId base;
    Vec3 position;
    EulerAngles rotation;
    std::uint8_t life_state = 0;  // as the simulator reports it
    ActorCombatTarget combat_target;
    std::optional<EquipmentSet> equipment;
    std::uint32_t dismembered_limbs = 0;  // a bit set, as the simulator reports it
    ActorCondition condition;
    std::optional<ActorFurnitureOccupancy> furniture;
    std::optional<SyncFormId> roll_traits;
    // At most `actor_combat_group_targets_limit` travel; the writer sends the
    // first ones.
    std::vector<PlayerId> combat_group_targets;
    VYR_DEBUG_FIELDS(ActorRosterEntry, reference, base, position, rotation, life_state, combat_target, equipment,
                     dismembered_limbs, condition, furniture, roll_traits, combat_group_targets)
    friend bool operator==(const ActorRosterEntry&, const ActorRosterEntry&) = default;
};

namespace actor_roster_change {
struct Upserted {
    ActorRosterEntry entry;
    VYR_DEBUG_FIELDS(Upserted, entry)
    friend bool operator==(const Upserted&, const Upserted&) = default;
};
struct Removed {
    ReferenceIdentity reference;
    VYR_DEBUG_FIELDS(Removed, reference)
    friend bool operator==(const Removed&, const Removed&) = default;
};
}  // namespace actor_roster_change

// Tags: Upserted 1, Removed 2.
struct ActorRosterChange {
    using Upserted = actor_roster_change::Upserted;
    using Removed = actor_roster_change::Removed;

    VYR_PROTOCOL_VARIANT(ActorRosterChange, Upserted, Removed)
};

struct ActorRosterSnapshot {
    SyncCellId cell;
    std::uint64_t revision = 0;
    std::vector<ActorRosterEntry> entries;
    VYR_DEBUG_FIELDS(ActorRosterSnapshot, cell, revision, entries)
    friend bool operator==(const ActorRosterSnapshot&, const ActorRosterSnapshot&) = default;
};

// ---- readers ----

ActorRosterEntry read_actor_roster_entry(ByteReader& r);
// One count byte of at most 64, then that many non-zero player ids.
std::vector<PlayerId> read_actor_combat_group_targets(ByteReader& r);
ActorRosterChange read_actor_roster_change(ByteReader& r);
ActorRosterSnapshot read_actor_roster_snapshot(ByteReader& r);

// ---- writers ----

void write_actor_roster_entry(Bytes& out, const ActorRosterEntry& entry);
void write_actor_roster_change(Bytes& out, const ActorRosterChange& change);
void write_actor_roster_snapshot(Bytes& out, const ActorRosterSnapshot& snapshot);

}  // namespace vyr::protocol
