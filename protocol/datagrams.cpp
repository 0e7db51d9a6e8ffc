/*
 * Encodes and decodes the four kinds of datagram. A decode function hands its kind and a payload
 * reader to decode_datagram, which checks the header, runs the reader and lets ByteReader::finish
 * settle whether the caller gets the value or an error. An encode function hands the matching
 * write function to encode_value, and that function writes header and payload in one go. The
 * layout exists only as the order of calls in each reader and its writer, so a field added, moved
 * or resized in one needs the same change in the other. Nothing is kept between calls.
 */
#include "protocol/datagrams.hpp"

namespace vyr::protocol {
namespace {

// The usual sizes of an encoded datagram; long plug-in names only grow them.
constexpr std::size_t player_snapshot_capacity = 96;
// One figure serves the held-object, object and actor encoders.
constexpr std::size_t transform_capacity = 64;

// These bit positions are wire format, shared by read_player_snapshot and animation_flags. Weapon
// drawn plus dead, for example, travels as 1 + 4 = 5.
constexpr std::uint8_t flag_weapon_drawn = 1u << 0;
constexpr std::uint8_t flag_aiming = 1u << 1;
constexpr std::uint8_t flag_dead = 1u << 2;
constexpr std::uint8_t flag_wristpad_open = 1u << 3;

// Header check, then the decoder's own kind, then the payload, which must end
// at the end of the datagram.
template <class T, class ReadPayload>
DecodeResult<T> decode_datagram(ByteSpan datagram, DatagramKind kind, ReadPayload&& read_payload) {
    // A header error is returned as it is and takes precedence over a wrong kind.
    const auto found = check_header(datagram, datagram_magic);
    if (!found) return vyr::unexpected(found.error());
    // The comparison is made on the raw byte, so a value with no enumerator can be reported
    // unchanged. A valid kind is refused too when it belongs to another decoder: a datagram of
    // kind 4 given to the kind 3 decoder yields UnsupportedMessageKind with value 4.
    if (*found != static_cast<std::uint8_t>(kind)) {
        return vyr::unexpected(ProtocolDecodeError::make(DecodeErrorKind::UnsupportedMessageKind, *found));
    }
    // Reading starts just past the header, so payload readers never see the magic, version or
    // kind.
    ByteReader r(datagram, header_size);
    T value = read_payload(r);
    // The payload readers return a plain T even when a read has failed. The value counts only once
    // finish has accepted it, so it must not be used before this call.
    return r.finish(std::move(value));
}

// Mirrors write_player_snapshot_datagram. Movement and animation each bring their own sequence
// number, so neither may stand in for the other. The aim pitch follows the flag byte on the wire,
// although the struct declares it between the flags.
PlayerSnapshot read_player_snapshot(ByteReader& r) {
    PlayerSnapshot s;
    s.player_id = read_player_id(r);
    s.cell_id = r.read_cell_id();
    s.movement.sequence = SnapshotSequence{r.read_u32()};
    s.movement.position = r.read_vec3();
    s.movement.rotation = r.read_euler_angles();
    s.movement.linear_velocity = r.read_vec3();
    s.animation.sequence = SnapshotSequence{r.read_u32()};
    // The locomotion byte is judged before the flag byte is looked for.
    s.animation.locomotion = static_cast<LocomotionState>(
        r.read_enum_byte(DecodeErrorKind::UnsupportedLocomotionState, 0, locomotion_state_max));
    const std::uint8_t flags = r.read_u8();  // bits 4 to 7 carry nothing
    // Each mask is tested on its own, so the flags combine freely. A byte of 0xF5 gives weapon
    // drawn and dead, and its upper four bits are dropped.
    s.animation.weapon_drawn = (flags & flag_weapon_drawn) != 0;
    s.animation.aiming = (flags & flag_aiming) != 0;
    s.animation.dead = (flags & flag_dead) != 0;
    s.animation.wristpad_open = (flags & flag_wristpad_open) != 0;
    s.animation.aim_pitch = r.read_f32();
    s.world_tick = r.read_u32();
    return s;
}

// Mirrors write_held_object_moved_datagram. Unlike the other two transforms, the payload names no
// cell.
HeldObjectTransform read_held_object_transform(ByteReader& r) {
    HeldObjectTransform t;
    t.holder = read_player_id(r);
    t.reference = r.read_reference_identity();
    t.sequence = r.read_u32();
    t.position = r.read_vec3();
    t.rotation = r.read_euler_angles();
    return t;
}

// Mirrors write_object_transform_datagram.
ObjectTransform read_object_transform(ByteReader& r) {
    ObjectTransform t;
    t.authority = read_player_id(r);
    t.reference = r.read_reference_identity();
    t.cell = r.read_sync_cell_id();
    t.sequence = r.read_u32();
    t.position = r.read_vec3();
    t.rotation = r.read_euler_angles();
    // A lenient read takes any non-zero byte as true, so decoding and encoding again need not
    // reproduce the same byte.
    t.at_rest = r.read_bool_lenient();
    return t;
}

// Mirrors write_actor_transform_datagram.
ActorTransform read_actor_transform(ByteReader& r) {
    ActorTransform t;
    t.authority = read_player_id(r);
    t.cell = r.read_sync_cell_id();
    t.reference = r.read_reference_identity();
    t.sequence = r.read_u32();
    t.position = r.read_vec3();
    t.rotation = r.read_euler_angles();
    t.velocity = r.read_vec3();
    // Posture flags and gait are taken as raw bytes with no range check, unlike the locomotion
    // byte of a player snapshot, so whoever uses them must cope with all 256 values.
    t.posture.flags = r.read_u8();
    t.posture.gait = r.read_u8();
    t.posture.aim_pitch = r.read_f32();
    return t;
}

// Packs the four booleans into the byte that read_player_snapshot unpacks. Bits 4 to 7 stay zero.
std::uint8_t animation_flags(const AnimationSnapshot& a) {
    std::uint8_t flags = 0;
    if (a.weapon_drawn) flags |= flag_weapon_drawn;
    if (a.aiming) flags |= flag_aiming;
    if (a.dead) flags |= flag_dead;
    if (a.wristpad_open) flags |= flag_wristpad_open;
    return flags;
}

}  // namespace

// Looks at the header alone. The payload's length and content stay unchecked until the matching
// decoder runs, and that decoder checks the header again.
DecodeResult<std::uint8_t> peek_datagram_kind(ByteSpan datagram) { return check_header(datagram, datagram_magic); }

// In this and the three decoders below, the kind and the reader have to be paired by hand: the
// compiler checks that the reader returns the right type, but not that the kind belongs to it.
DecodeResult<PlayerSnapshot> decode_player_snapshot_datagram(ByteSpan datagram) {
    return decode_datagram<PlayerSnapshot>(datagram, DatagramKind::PlayerSnapshot, read_player_snapshot);
}
DecodeResult<HeldObjectTransform> decode_held_object_moved_datagram(ByteSpan datagram) {
    return decode_datagram<HeldObjectTransform>(datagram, DatagramKind::HeldObjectMoved, read_held_object_transform);
}
DecodeResult<ObjectTransform> decode_object_transform_datagram(ByteSpan datagram) {
    return decode_datagram<ObjectTransform>(datagram, DatagramKind::ObjectTransform, read_object_transform);
}
DecodeResult<ActorTransform> decode_actor_transform_datagram(ByteSpan datagram) {
    return decode_datagram<ActorTransform>(datagram, DatagramKind::ActorTransform, read_actor_transform);
}

void write_player_snapshot_datagram(Bytes& out, const PlayerSnapshot& s) {
    write_header(out, datagram_magic, static_cast<std::uint8_t>(DatagramKind::PlayerSnapshot));
    write_player_id(out, s.player_id);
    write_cell_id(out, s.cell_id);
    write_u32(out, s.movement.sequence.value);
    write_vec3(out, s.movement.position);
    write_euler_angles(out, s.movement.rotation);
    write_vec3(out, s.movement.linear_velocity);
    write_u32(out, s.animation.sequence.value);
    // Written without a range check; a value above locomotion_state_max would be refused by the
    // decoder on the other side.
    write_u8(out, static_cast<std::uint8_t>(s.animation.locomotion));
    write_u8(out, animation_flags(s.animation));
    write_f32(out, s.animation.aim_pitch);
    write_u32(out, s.world_tick);
}

void write_held_object_moved_datagram(Bytes& out, const HeldObjectTransform& t) {
    write_header(out, datagram_magic, static_cast<std::uint8_t>(DatagramKind::HeldObjectMoved));
    write_player_id(out, t.holder);
    write_reference_identity(out, t.reference);
    write_u32(out, t.sequence);
    write_vec3(out, t.position);
    write_euler_angles(out, t.rotation);
}

void write_object_transform_datagram(Bytes& out, const ObjectTransform& t) {
    write_header(out, datagram_magic, static_cast<std::uint8_t>(DatagramKind::ObjectTransform));
    write_player_id(out, t.authority);
    write_reference_identity(out, t.reference);
    write_sync_cell_id(out, t.cell);
    write_u32(out, t.sequence);
    write_vec3(out, t.position);
    write_euler_angles(out, t.rotation);
    write_bool(out, t.at_rest);
}

void write_actor_transform_datagram(Bytes& out, const ActorTransform& t) {
    write_header(out, datagram_magic, static_cast<std::uint8_t>(DatagramKind::ActorTransform));
    write_player_id(out, t.authority);
    // Cell before reference, as read_actor_transform expects.
    write_sync_cell_id(out, t.cell);
    write_reference_identity(out, t.reference);
    write_u32(out, t.sequence);
    write_vec3(out, t.position);
    write_euler_angles(out, t.rotation);
    write_vec3(out, t.velocity);
    write_u8(out, t.posture.flags);
    write_u8(out, t.posture.gait);
    write_f32(out, t.posture.aim_pitch);
}

// The encoders add nothing of their own to the layout, so a buffer filled here and one filled
// through the write function hold the same datagram.
Bytes encode_player_snapshot_datagram(const PlayerSnapshot& s) {
    return encode_value(player_snapshot_capacity, s, write_player_snapshot_datagram);
}
Bytes encode_held_object_moved_datagram(const HeldObjectTransform& t) {
    return encode_value(transform_capacity, t, write_held_object_moved_datagram);
}
Bytes encode_object_transform_datagram(const ObjectTransform& t) {
    return encode_value(transform_capacity, t, write_object_transform_datagram);
}
Bytes encode_actor_transform_datagram(const ActorTransform& t) {
    return encode_value(transform_capacity, t, write_actor_transform_datagram);
}

}  // namespace vyr::protocol
