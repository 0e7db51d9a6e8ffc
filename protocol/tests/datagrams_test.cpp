/*
 * Pins down the datagram format for player snapshots, held objects, object transforms and actor
 * transforms. Sample values are encoded and compared with hand-written bytes, or encoded, decoded
 * and encoded again to show that nothing changes. Other tests take a valid encoding, overwrite
 * bytes at computed offsets and check either the lenient result or the exact error text. Those
 * offsets depend on the field widths and on the shared sample values, so a change to either means
 * working them out again.
 */
#include <gtest/gtest.h>

#include <limits>

#include "message_test_support.hpp"
#include "protocol/datagrams.hpp"

namespace vyr::protocol {
namespace {

using testing::error_text;

// Seven bytes start a datagram: the four magic bytes, the version 62 as a little-endian 16-bit
// number, and the message kind. Offsets below that begin with 7 count from here.
Bytes header(std::uint8_t kind) { return {'V', 'Y', 'R', 'S', 62, 0, kind}; }

// The left side is taken by value, so a chain of additions keeps appending to one growing buffer
// and leaves named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const SyncCellId cell = SyncCellId::exterior({"World.esm", 0x3C}, -4, 9);
const ReferenceIdentity placed = ReferenceIdentity::static_placed(
    {"Base.esm", 0x1234}, SyncCellId::interior({"Base.esm", 7}), SyncFormId{"Base.esm", 1});
// The plug-in name contains a two-byte UTF-8 character, so its byte length is one more than its
// character count.
const ReferenceIdentity created = ReferenceIdentity::server_created(ServerRefId{42}, cell, {"DLC\xC3\xA9.esm", 9});

// Aiming and wristpad_open stay unset, so the flag byte becomes 0x05. The exterior cell matters
// too: the offsets used on this sample count nine bytes for the cell.
PlayerSnapshot sample_snapshot() {
    PlayerSnapshot s;
    s.player_id = PlayerId{5};
    s.cell_id = CellId::exterior(FormId{0x3C}, -1, 2);
    s.movement = {SnapshotSequence{7}, {1.0f, -2.0f, 0.5f}, {}, {}};
    s.animation.sequence = SnapshotSequence{8};
    s.animation.locomotion = LocomotionState::Run;
    s.animation.weapon_drawn = true;
    s.animation.dead = true;
    s.animation.aim_pitch = 0.25f;
    s.world_tick = 0x01020304;
    return s;
}

// Decoding the encoding must give back the same bytes, so floats (NaN
// payloads, negative zero) survive bit for bit, and equal values elsewhere.
template <class T, class Encode, class Decode>
void expect_round_trip(const T& value, Encode encode, Decode decode, bool comparable = true) {
    const Bytes bytes = encode(value);
    const auto decoded = decode(bytes);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next value.
    ASSERT_TRUE(decoded.has_value()) << fmt::format("{}", decoded.error());
    EXPECT_EQ(encode(*decoded), bytes);
    // NaN is unequal to itself, so values that contain one must pass false and rely on the byte
    // comparison.
    if (comparable) {
        EXPECT_EQ(*decoded, value);
    }
}

TEST(Datagrams, PlayerSnapshotGoldenBytes) {
    // The cell is kind 2, a four-byte form and two signed 16-bit coordinates, so -1 is FF FF. The
    // 24 zeros are the two unset movement vectors. In the last row, 2 is Run, 0x05 the flags, and
    // 0.25 is 0x3E800000 stored low byte first.
    const Bytes expected = header(1) + Bytes{5, 0, 0, 0, 0, 0, 0, 0} + Bytes{2, 0x3C, 0, 0, 0, 0xFF, 0xFF, 2, 0} +
                           Bytes{7, 0, 0, 0} + Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F} + Bytes(24, 0) +
                           Bytes{8, 0, 0, 0, 2, 0x05, 0, 0, 0x80, 0x3E, 4, 3, 2, 1};
    EXPECT_EQ(encode_player_snapshot_datagram(sample_snapshot()), expected);
    EXPECT_EQ(decode_player_snapshot_datagram(expected).value(), sample_snapshot());
}

TEST(Datagrams, TransformGoldenBytes) {
    ObjectTransform t;
    t.authority = PlayerId{1};
    t.reference = ReferenceIdentity::server_created(ServerRefId{2}, SyncCellId::interior({"A", 3}), {"B", 4});
    t.cell = SyncCellId::interior({"A", 3});
    t.sequence = 9;
    t.at_rest = true;
    const Bytes interior_a = {1, 1, 0, 'A', 3, 0, 0, 0};
    // The reference is kind 2 with an eight-byte number, followed by its own cell and base form.
    // The object's current cell comes after it, which is why interior_a appears twice. The last
    // byte is at_rest.
    const Bytes expected = header(3) + Bytes{1, 0, 0, 0, 0, 0, 0, 0} + Bytes{2, 2, 0, 0, 0, 0, 0, 0, 0} + interior_a +
                           Bytes{1, 0, 'B', 4, 0, 0, 0} + interior_a + Bytes{9, 0, 0, 0} + Bytes(24, 0) + Bytes{1};
    EXPECT_EQ(encode_object_transform_datagram(t), expected);

    // Kind 4 puts the cell before the reference.
    ActorTransform a;
    a.authority = PlayerId{1};
    a.cell = t.cell;
    a.reference = t.reference;
    a.posture = {0xAB, 0xCD, 0};
    // The 4 + 36 zeros are the sequence and three vectors of three floats. The posture closes the
    // datagram as two single bytes and a float.
    const Bytes actor = header(4) + Bytes{1, 0, 0, 0, 0, 0, 0, 0} + interior_a + Bytes{2, 2, 0, 0, 0, 0, 0, 0, 0} +
                        interior_a + Bytes{1, 0, 'B', 4, 0, 0, 0} + Bytes(4 + 36, 0) + Bytes{0xAB, 0xCD, 0, 0, 0, 0};
    EXPECT_EQ(encode_actor_transform_datagram(a), actor);
}

TEST(Datagrams, RoundTrips) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    PlayerSnapshot s = sample_snapshot();
    for (std::uint8_t loco = 0; loco <= locomotion_state_max; ++loco) {
        s.animation.locomotion = static_cast<LocomotionState>(loco);
        // The two remainders give different flag combinations: 0 sets both, 1 sets neither, 2 only
        // aiming and 3 only the wristpad.
        s.animation.aiming = loco % 2 == 0;
        s.animation.wristpad_open = loco % 3 == 0;
        // Alternates between the largest form id in an interior cell and the extreme 16-bit
        // coordinates of an exterior one.
        s.cell_id = loco % 2 ? CellId::interior(FormId{0xFFFFFFFF}) : CellId::exterior(FormId{1}, -32768, 32767);
        expect_round_trip(s, encode_player_snapshot_datagram, decode_player_snapshot_datagram);
    }
    // Negative zero equals positive zero, so a lost sign would pass the value comparison; the byte
    // comparison catches it.
    s.movement.position = {-0.0f, inf, -inf};
    s.player_id = PlayerId{std::numeric_limits<std::uint64_t>::max()};
    expect_round_trip(s, encode_player_snapshot_datagram, decode_player_snapshot_datagram);
    // 0x7FA00001 is a signalling NaN: the exponent is all ones and the top mantissa bit is clear.
    // It must reach the wire as raw bits, because float arithmetic could turn it into a quiet NaN.
    s.movement.linear_velocity = {nan, std::bit_cast<float>(0x7FA00001u), 0};
    expect_round_trip(s, encode_player_snapshot_datagram, decode_player_snapshot_datagram, false);

    for (const auto& ref : {placed, created}) {
        const HeldObjectTransform h{PlayerId{3}, ref, 0xFFFFFFFF, {1, 2, 3}, {4, 5, 6}};
        expect_round_trip(h, encode_held_object_moved_datagram, decode_held_object_moved_datagram);
        for (const bool at_rest : {false, true}) {
            const ObjectTransform o{PlayerId{4}, ref, cell, 17, {-1, -2, -3}, {0.1f, 0.2f, 0.3f}, at_rest};
            expect_round_trip(o, encode_object_transform_datagram, decode_object_transform_datagram);
        }
        const ActorTransform a{PlayerId{5}, cell, ref, 18, {7, 8, 9}, {1, 0, 0}, {0, nan, 0}, {0xFF, 0x80, -inf}};
        expect_round_trip(a, encode_actor_transform_datagram, decode_actor_transform_datagram, false);
    }

    // Long plug-in names only make the datagram larger.
    const ReferenceIdentity long_names = ReferenceIdentity::static_placed(
        {std::string(256, 'p'), 1}, SyncCellId::exterior({std::string(256, 'w'), 2}, 1, 1), SyncFormId{"b", 3});
    // A length of 256 is 0x0100, so the high byte of the name's length prefix is used as well.
    const ObjectTransform big{PlayerId{1}, long_names, cell, 1, {}, {}, false};
    expect_round_trip(big, encode_object_transform_datagram, decode_object_transform_datagram);
}

TEST(Datagrams, FlagByteAndLenientBools) {
    Bytes bytes = encode_player_snapshot_datagram(sample_snapshot());
    // Adds up to 69: header, player id, cell, movement sequence, three vectors, animation sequence
    // and locomotion byte.
    const std::size_t flag_at = 7 + 8 + 9 + 4 + 36 + 4 + 1;
    bytes[flag_at] = 0xFF;  // bits 4 to 7 are ignored
    const PlayerSnapshot s = decode_player_snapshot_datagram(bytes).value();
    EXPECT_TRUE(s.animation.weapon_drawn && s.animation.aiming && s.animation.dead && s.animation.wristpad_open);
    // Encoding again writes just the four known flags, so the ignored bits are not carried over.
    EXPECT_EQ(encode_player_snapshot_datagram(s)[flag_at], 0x0F);

    const ObjectTransform o{PlayerId{4}, placed, cell, 17, {}, {}, false};
    Bytes obj = encode_object_transform_datagram(o);
    // The last byte is at_rest, and a value other than 0 or 1 still reads as true.
    obj.back() = 5;
    EXPECT_TRUE(decode_object_transform_datagram(obj).value().at_rest);
}

TEST(Datagrams, PeekKind) {
    // Peeking returns kinds the decoders refuse, such as 9, and the next check shows that it
    // doesn't look at the body.
    EXPECT_EQ(peek_datagram_kind(header(9)).value(), 9);
    EXPECT_EQ(peek_datagram_kind(header(2) + Bytes{1, 2, 3}).value(), 2);
    EXPECT_EQ(fmt::format("{}", peek_datagram_kind(Bytes{'V', 'Y', 'R', 'S', 62, 0}).error()), "message too short");
    // Four bytes are enough to judge the magic, so a wrong one is reported before the missing
    // version and kind.
    EXPECT_EQ(fmt::format("{}", peek_datagram_kind(Bytes{'V', 'Y', 'R', 'R'}).error()), "bad magic [86, 89, 82, 82]");
}

using DecodeText = std::string (*)(ByteSpan);
// Lambdas without captures convert to plain function pointers, which lets decoders with different
// result types share one case table.
const DecodeText player_decoder = [](ByteSpan b) { return error_text(decode_player_snapshot_datagram, b); };
const DecodeText held_decoder = [](ByteSpan b) { return error_text(decode_held_object_moved_datagram, b); };
const DecodeText object_decoder = [](ByteSpan b) { return error_text(decode_object_transform_datagram, b); };
const DecodeText actor_decoder = [](ByteSpan b) { return error_text(decode_actor_transform_datagram, b); };

TEST(Datagrams, Refusals) {
    const Bytes snapshot = encode_player_snapshot_datagram(sample_snapshot());
    const std::size_t loco_at = 7 + 8 + 9 + 4 + 36 + 4;
    Bytes loco8(snapshot.begin(), snapshot.begin() + static_cast<std::ptrdiff_t>(loco_at));
    // If the flag byte were read before the locomotion value was checked, this input would report
    // "message too short" instead.
    loco8.push_back(8);  // and no flag byte after it
    Bytes zero_player = snapshot;
    std::fill(zero_player.begin() + 7, zero_player.begin() + 15, 0);
    Bytes bad_cell = snapshot;
    // Offset 15 is the byte after the header (7) and the player id (8). In a snapshot it holds the
    // cell kind; in held and object datagrams it holds the reference kind, with the server number
    // in bytes 16 to 23.
    bad_cell[15] = 3;
    Bytes bad_version = snapshot;
    bad_version[4] = 63;

    const HeldObjectTransform held{PlayerId{3}, created, 1, {}, {}};
    Bytes zero_ref = encode_held_object_moved_datagram(held);
    std::fill(zero_ref.begin() + 16, zero_ref.begin() + 24, 0);  // the server reference number
    const ObjectTransform object{PlayerId{4}, placed, cell, 1, {}, {}, false};
    Bytes bad_ref_kind = encode_object_transform_datagram(object);
    bad_ref_kind[15] = 9;
    const ActorTransform actor{PlayerId{5}, cell, placed, 1, {}, {}, {}, {}};
    // The cell is kind 1 with a name length of 0 and ends there, so the empty name is refused
    // before the form id is needed.
    Bytes empty_plugin = header(4) + Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};

    struct Case {
        DecodeText decode;
        Bytes input;
        std::string error;
    };
    // Where an input has more than one problem, the expected text fixes which one is reported. A
    // valid snapshot given to the actor decoder, for example, fails on its kind and not on its
    // contents.
    const std::vector<Case> cases = {
        {player_decoder, {}, "message too short"},
        {player_decoder, {'V', 'Y', 'R', 'R'}, "bad magic [86, 89, 82, 82]"},
        {player_decoder, {'V', 'Y', 'R', 'S', 62}, "message too short"},
        {player_decoder, bad_version, "unsupported protocol version 63"},
        {player_decoder, {'V', 'Y', 'R', 'S', 62, 0}, "message too short"},
        {player_decoder, header(9), "unsupported message kind 9"},
        {held_decoder, header(9), "unsupported message kind 9"},
        {object_decoder, header(9), "unsupported message kind 9"},
        {actor_decoder, header(9), "unsupported message kind 9"},
        {actor_decoder, snapshot, "unsupported message kind 1"},
        {player_decoder, header(1), "message too short"},
        {player_decoder, loco8, "unsupported locomotion state 8"},
        {player_decoder, zero_player, "invalid player id 0"},
        {player_decoder, bad_cell, "unsupported cell kind 3"},
        {player_decoder, Bytes(snapshot.begin(), snapshot.end() - 1), "message too short"},
        {player_decoder, snapshot + Bytes{0}, "message has 1 trailing bytes"},
        {held_decoder, encode_held_object_moved_datagram(held) + Bytes{0}, "message has 1 trailing bytes"},
        {object_decoder, encode_object_transform_datagram(object) + Bytes{0}, "message has 1 trailing bytes"},
        {actor_decoder, encode_actor_transform_datagram(actor) + Bytes{0}, "message has 1 trailing bytes"},
        {held_decoder, zero_ref, "invalid server reference id 0"},
        {object_decoder, bad_ref_kind, "unsupported reference identity kind 9"},
        {actor_decoder, empty_plugin, "form identity has an empty plugin name"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].decode(cases[i].input), cases[i].error) << "case " << i;
    }
}

}  // namespace
}  // namespace vyr::protocol
