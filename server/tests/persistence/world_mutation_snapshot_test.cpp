/*
 * Pins the byte layout of the world mutation snapshot and the errors its codec gives. Expected
 * files are assembled by hand from the protocol's write functions, so encoder output is compared
 * with bytes it did not produce, and the decoder also meets older versions and damaged input. Much
 * of it follows the sequence counter, which has to come back right whether the file stores it or
 * it must be worked out from the records.
 */
#include <gtest/gtest.h>

#include "persistence/world_mutation_snapshot.hpp"
#include "persistence_fixture.hpp"
#include "protocol/records.hpp"

namespace vyr::server {
namespace {

using namespace testing;
using protocol::WorldMutationAxis;

// A snapshot file; from version 3 it ends with `next_sequence`.
Bytes snapshot_file(std::uint16_t version, const std::vector<protocol::WorldMutationRecord>& records,
                    std::uint64_t next_sequence = 0) {
    Bytes out = hex("'VYRW'");
    protocol::write_u16(out, version);
    protocol::write_u64(out, records.size());
    // Each record sits in its own frame, a length ahead of the body, so a reader can judge the
    // size before it decodes anything.
    for (const auto& r : records) protocol::write_raw(out, frame(protocol::encode_world_mutation_record(r)));
    // For versions 1 and 2 the `next_sequence` argument is ignored.
    if (version >= 3) protocol::write_u64(out, next_sequence);
    return out;
}

TEST(WorldMutationSnapshotCodec, EmptyStoreIsTwentyTwoBytes) {
    const Bytes bytes = encode_world_mutation_snapshot(WorldMutationChunks{}).value();
    // Magic 4, version 2, count 8 and next sequence 8 make the 22 bytes; integers are
    // little-endian.
    EXPECT_EQ(bytes, hex("'VYRW' 03 00 | 00 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00"));
    const WorldMutationStore store = decode_world_mutation_snapshot(bytes).value();
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.next_sequence(), 1u);
    // The older versions end after the count.
    EXPECT_EQ(decode_world_mutation_snapshot(hex("'VYRW' 02 00 | 00 00 00 00 00 00 00 00")).value().next_sequence(),
              1u);
}

// A sequence told to a client stays spent across a restart, even when the
// record that held it was taken out before the snapshot was written.
TEST(WorldMutationSnapshotCodec, TheNextSequenceOutlivesTheRecordsTakenOut) {
    WorldMutationStore store;
    store.record(open_record(0).mutation, protocol::PlayerId{2}, 1, 50);
    store.record(mutation(placed(0x21), protocol::world_mutation_kind::ReferenceRemoved{}), protocol::PlayerId{2}, 1,
                 60);
    // Removed at 60 with an interval of 30, the pick-up is due at 90, before 100. The door opened
    // at 50 stays, since an open state does not respawn.
    ASSERT_EQ(store.drop_respawned(100, 30, 10), 1u);  // the pick-up, sequence 2, respawned
    const Bytes bytes = encode_world_mutation_snapshot(store.chunks()).value();
    // One record is left, with sequence 1. Counting on from it would give 2 and hand out the
    // dropped record's sequence again, so the stored 3 matters.
    EXPECT_EQ(bytes, snapshot_file(3, store.records(), 3));
    EXPECT_EQ(decode_world_mutation_snapshot(bytes).value().next_sequence(), 3u);
    // A file may carry a next sequence below its records': the records win.
    EXPECT_EQ(decode_world_mutation_snapshot(snapshot_file(3, {open_record(7)}, 2)).value().next_sequence(), 8u);
}

TEST(WorldMutationSnapshotCodec, RoundTripAndBothVersionsReadAlike) {
    WorldMutationStore store;
    store.record(open_record(0).mutation, protocol::PlayerId{2}, 1, 50);
    // Same door and axis as the record before, so this one takes its place: the store ends up
    // holding sequences 2 and 3.
    store.record(mutation(placed(), protocol::world_mutation_kind::OpenStateChanged{false}), protocol::PlayerId{3}, 1,
                 51);
    store.record(mutation(created(4), protocol::world_mutation_kind::ActorKilled{}), protocol::PlayerId{3}, 2, 52);

    // A plain list of records brings no counter along; the 4 expected below is one past the
    // highest sequence, 3.
    const Bytes bytes = encode_world_mutation_snapshot(store.records()).value();
    EXPECT_EQ(bytes, snapshot_file(3, store.records(), 4));
    // The writer encodes from the store's shared chunks: the same bytes.
    EXPECT_EQ(encode_world_mutation_snapshot(store.chunks()).value(), bytes);
    for (std::uint16_t version : {1, 2, 3}) {
        const WorldMutationStore read =
            decode_world_mutation_snapshot(snapshot_file(version, store.records(), 4)).value();
        EXPECT_TRUE(std::ranges::equal(read.records(), store.records())) << version;
        // Version 3 reads the 4 from the file, while versions 1 and 2 reach it from the highest
        // record, 3 + 1.
        EXPECT_EQ(read.next_sequence(), 4u);
        EXPECT_EQ(read.latest_for_reference(placed(), WorldMutationAxis::OpenState)->sequence, 2u);
    }
}

TEST(WorldMutationSnapshotCodec, RefusalsCarryTheirTexts) {
    const Bytes empty = snapshot_file(2, {});
    // The frame is whole and its length is right, but three bytes are too few for a record, so the
    // failure comes from the record decoder and its text follows the snapshot's own prefix.
    Bytes cut_body = cat({hex("'VYRW' 02 00"), u64le(1), frame(hex("01 00 00"))});
    const Bytes v3_empty = snapshot_file(3, {}, 1);
    // The length `01 00 10 00` is 0x00100001, or 1048577. No body follows it, yet the error names
    // the size, so the limit must be checked before the bytes are looked for.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {hex("'VYR'"), "world mutation snapshot is too short"},
        {hex("'VYRG' 02 00"), "bad world mutation snapshot magic [86, 89, 82, 71]"},
        {hex("'VYRW' 02"), "world mutation snapshot is too short"},
        {hex("'VYRW' 00 00"), "unsupported world mutation snapshot version 0"},
        {hex("'VYRW' 04 00"), "unsupported world mutation snapshot version 4"},
        {Bytes(v3_empty.begin(), v3_empty.end() - 1), "world mutation snapshot is too short"},
        {cat({v3_empty, hex("00")}), "world mutation snapshot has 1 trailing bytes"},
        {hex("'VYRW' 02 00 00 00"), "world mutation snapshot is too short"},
        {cat({empty, hex("00")}), "world mutation snapshot has 1 trailing bytes"},
        {cat({hex("'VYRW' 02 00"), u64le(1), hex("01 00 10 00")}),
         "world mutation snapshot record is too large (1048577 bytes)"},
        {cat({hex("'VYRW' 02 00"), u64le(3), frame(protocol::encode_world_mutation_record(open_record(1)))}),
         "world mutation snapshot is too short"},
        {cut_body, "failed to decode world mutation snapshot record: message too short"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto r = decode_world_mutation_snapshot(bytes);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(fmt::format("{}", r.error()), text);
    }
}

TEST(WorldMutationSnapshotCodec, RefusesARecordTheReaderWouldRefuse) {
    protocol::world_mutation_kind::ReferenceCreated made;
    // The 256-character names make the encoded body outgrow `record_body_limit`, while the list
    // itself stays at `list_element_limit` and not above it.
    made.mods.assign(list_element_limit, protocol::ObjectMod{{std::string(256, 'm'), 1}, 0, 0, false});
    const std::vector<protocol::WorldMutationRecord> records = {open_record(1), record(2, mutation(created(5), made))};
    const SaveEncodeError e = encode_world_mutation_snapshot(records).error();
    EXPECT_EQ(e.kind, SaveEncodeError::Kind::RecordTooLarge);
    // The index counts from zero: the small door record at 0 passes and the oversized creation at
    // 1 is named.
    EXPECT_EQ(e.index, 1u);
    EXPECT_GT(e.size, record_body_limit);
}

}  // namespace
}  // namespace vyr::server
