// The four datagram kinds: high-rate state sent unreliably, in the same
// layout from client to server and from server to the other players.
//
// Every datagram is the 7-byte header (magic "VYRS", version, kind) followed
// by exactly one payload. Decoders take the whole datagram; encoders return
// or append the whole datagram.
#pragma once

#include <cstdint>

#include "protocol/primitives.hpp"

namespace vyr::protocol {

enum class DatagramKind : std::uint8_t {
    PlayerSnapshot = 1,
    HeldObjectMoved = 2,
    ObjectTransform = 3,
    ActorTransform = 4,
};

// A sender's counter of snapshots; newer snapshots carry higher numbers.
struct SnapshotSequence {
    std::uint32_t value = 0;
    friend auto operator<=>(const SnapshotSequence&, const SnapshotSequence&) = default;
};

// Numbered from 0 on the wire, unlike most enumerations.
enum class LocomotionState : std::uint8_t { Idle, Walk, Run, Sprint, Sneak, Jump, Falling, Swim };
inline constexpr std::uint8_t locomotion_state_max = 7;

struct MovementSnapshot {
    SnapshotSequence sequence{};
    Vec3 position{};
    EulerAngles rotation{};
    Vec3 linear_velocity{};
    friend bool operator==(const MovementSnapshot&, const MovementSnapshot&) = default;
};

struct AnimationSnapshot {
    SnapshotSequence sequence{};
    LocomotionState locomotion = LocomotionState::Idle;
    bool weapon_drawn = false;
    bool aiming = false;
    bool dead = false;
    float aim_pitch = 0;
    bool wristpad_open = false;
    friend bool operator==(const AnimationSnapshot&, const AnimationSnapshot&) = default;
};

// Kind 1. Holds no heap memory, so decoding one allocates nothing.
struct PlayerSnapshot {
    PlayerId player_id{};
    CellId cell_id{};
    MovementSnapshot movement{};
    AnimationSnapshot animation{};
    std::uint32_t world_tick = 0;
    friend bool operator==(const PlayerSnapshot&, const PlayerSnapshot&) = default;
};

// Kind 2: a held object moved by the player holding it.
struct HeldObjectTransform {
    PlayerId holder{};
    ReferenceIdentity reference;
    std::uint32_t sequence = 0;
    Vec3 position{};
    EulerAngles rotation{};
    friend bool operator==(const HeldObjectTransform&, const HeldObjectTransform&) = default;
};

// Kind 3: a loose object as its cell's simulator reports it.
struct ObjectTransform {
    PlayerId authority{};
    ReferenceIdentity reference;
    SyncCellId cell;
    std::uint32_t sequence = 0;
    Vec3 position{};
    EulerAngles rotation{};
    bool at_rest = false;
    friend bool operator==(const ObjectTransform&, const ObjectTransform&) = default;
};

// How an actor holds itself; the client gives the bytes their meaning.
struct ActorPosture {
    std::uint8_t flags = 0;
    std::uint8_t gait = 0;
    float aim_pitch = 0;
    friend bool operator==(const ActorPosture&, const ActorPosture&) = default;
};

// Kind 4: an actor as its cell's simulator reports it. On the wire the cell
// comes before the reference, the reverse of kind 3.
struct ActorTransform {
    PlayerId authority{};
    SyncCellId cell;
    ReferenceIdentity reference;
    std::uint32_t sequence = 0;
    Vec3 position{};
    EulerAngles rotation{};
    Vec3 velocity{};
    ActorPosture posture{};
    friend bool operator==(const ActorTransform&, const ActorTransform&) = default;
};

// The kind byte of a datagram after the header check, whatever its value;
// tells the datagram reader which decoder to call.
DecodeResult<std::uint8_t> peek_datagram_kind(ByteSpan datagram);

DecodeResult<PlayerSnapshot> decode_player_snapshot_datagram(ByteSpan datagram);
DecodeResult<HeldObjectTransform> decode_held_object_moved_datagram(ByteSpan datagram);
DecodeResult<ObjectTransform> decode_object_transform_datagram(ByteSpan datagram);
DecodeResult<ActorTransform> decode_actor_transform_datagram(ByteSpan datagram);

// Append one complete datagram to `out`. A relay that clears and reuses one
// buffer encodes without touching the heap once the buffer has grown.
void write_player_snapshot_datagram(Bytes& out, const PlayerSnapshot& s);
void write_held_object_moved_datagram(Bytes& out, const HeldObjectTransform& t);
void write_object_transform_datagram(Bytes& out, const ObjectTransform& t);
void write_actor_transform_datagram(Bytes& out, const ActorTransform& t);

// One complete datagram in a buffer sized for the usual case.
Bytes encode_player_snapshot_datagram(const PlayerSnapshot& s);
Bytes encode_held_object_moved_datagram(const HeldObjectTransform& t);
Bytes encode_object_transform_datagram(const ObjectTransform& t);
Bytes encode_actor_transform_datagram(const ActorTransform& t);

}  // namespace vyr::protocol
