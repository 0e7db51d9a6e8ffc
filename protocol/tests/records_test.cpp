#include <gtest/gtest.h>

#include "message_test_support.hpp"
#include "vyr/protocol/records.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;

WorldMutationRecord open_record() {
    WorldMutationRecord r;
    r.sequence = 5;
    r.mutation = {interior(), placed(), WorldMutationKind::OpenStateChanged{true}};
    r.reporter = PlayerId{3};
    r.authority_generation = 9;
    r.recorded_at_secs = 0x1122;
    return r;
}

const std::string open_record_hex = "05 00 00 00 00 00 00 00 | " + interior_hex() + " | " + placed_hex() +
                                    " | 03 01 | 03 00 00 00 00 00 00 00 | 09 00 00 00 00 00 00 00 |"
                                    " 22 11 00 00 00 00 00 00";

TEST(WorldMutationRecordCodec, GoldenBytesAndRoundTrip) {
    const Bytes bytes = encode_world_mutation_record(open_record());
    EXPECT_EQ(bytes, hex(open_record_hex));
    EXPECT_EQ(decode_world_mutation_record(bytes).value(), open_record());
    EXPECT_EQ(decode_world_mutation_record_v37(bytes).value(), open_record());
}

TEST(WorldMutationRecordCodec, RecordWithoutTimeReadsZero) {
    Bytes bytes = encode_world_mutation_record(open_record());
    bytes.resize(bytes.size() - 8);
    WorldMutationRecord expected = open_record();
    expected.recorded_at_secs = 0;
    EXPECT_EQ(decode_world_mutation_record(bytes).value(), expected);
}

TEST(WorldMutationRecordCodec, OlderLayoutCreatedReferenceHasNoMods) {
    // Written by an older version: the created kind stops after `count`.
    const Bytes bytes = hex("07 00 00 00 00 00 00 00 | " + interior_hex() + " | " + placed_hex() +
                            " | 02 | 00 00 80 3F 00 00 00 40 00 00 40 40 | 00 00 00 00 00 00 00 00 00 00 00 00"
                            " | 02 00 00 00 | 04 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 |"
                            " 10 00 00 00 00 00 00 00");
    const WorldMutationRecord r = decode_world_mutation_record_v37(bytes).value();
    const auto* created = r.mutation.kind.get_if<WorldMutationKind::ReferenceCreated>();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->position, (Vec3{1, 2, 3}));
    EXPECT_EQ(created->count, 2u);
    EXPECT_TRUE(created->mods.empty());
    EXPECT_EQ(r.reporter, PlayerId{4});
    EXPECT_EQ(r.recorded_at_secs, 16u);
    // The current decoder reads a mod count where the reporter begins, so the
    // same bytes do not decode as the same record.
    const auto current = decode_world_mutation_record(bytes);
    EXPECT_TRUE(!current.has_value() || !(current.value() == r));
}

TEST(WorldMutationRecordCodec, Refusals) {
    const Bytes good = encode_world_mutation_record(open_record());
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    Bytes half_time(good.begin(), good.end() - 4);
    Bytes zero_reporter = good;
    std::fill(zero_reporter.end() - 24, zero_reporter.end() - 16, 0);
    const std::vector<Case> cases = {
        {"empty", {}, "message too short"},
        {"short sequence", hex("05 00 00 00 00 00 00"), "message too short"},
        {"half a time", half_time, "message too short"},
        {"trailing byte", concat(good, {0}), "message has 1 trailing bytes"},
        {"reporter 0", zero_reporter, "invalid player id 0"},
    };
    for (const Case& c : cases) {
        const auto r = decode_world_mutation_record(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace vyr::protocol
