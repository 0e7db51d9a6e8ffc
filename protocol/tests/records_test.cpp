/*
 * Fixes the byte layouts of the mutation, container, environment, global variable and quest
 * records by comparing codec output with hand-written hex. Values and their hex stand side by
 * side, such as open_record with open_record_hex and container with container_hex, so a change to
 * one needs the same change in the other. Mutation records and containers also have v37 decoders
 * for an older layout, tested on bytes written out by hand or, where both layouts agree, on
 * current encoder output.
 */
#include <gtest/gtest.h>

#include "message_test_support.hpp"
#include "protocol/records.hpp"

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

// After the cell and the reference come 03 for the open state and 01 for true, then reporter,
// authority generation and time, 8 bytes each and lowest byte first, so 0x1122 ends as 22 11.
// Refusals counts back from the end of this layout.
const std::string open_record_hex = "05 00 00 00 00 00 00 00 | " + interior_hex() + " | " + placed_hex() +
                                    " | 03 01 | 03 00 00 00 00 00 00 00 | 09 00 00 00 00 00 00 00 |"
                                    " 22 11 00 00 00 00 00 00";

TEST(WorldMutationRecordCodec, GoldenBytesAndRoundTrip) {
    const Bytes bytes = encode_world_mutation_record(open_record());
    EXPECT_EQ(bytes, hex(open_record_hex));
    EXPECT_EQ(decode_world_mutation_record(bytes).value(), open_record());
    // An open state change has the same bytes in both layouts, so the v37 decoder gives the same
    // record.
    EXPECT_EQ(decode_world_mutation_record_v37(bytes).value(), open_record());
}

TEST(WorldMutationRecordCodec, RecordWithoutTimeReadsZero) {
    Bytes bytes = encode_world_mutation_record(open_record());
    // The time is the last 8 bytes. Leaving it out whole is accepted and reads as 0, while
    // Refusals shows that half of it is an error.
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
    // The three floats are 1, 2 and 3, twelve zero bytes follow, and then the count 2. Directly
    // after it the 04 begins the reporter, then come generation 1 and time 0x10, which is 16.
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
    // A refusal and a differing record both pass, so the exact way the current decoder goes astray
    // is left open.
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
    // Counted from the end, the time takes 8 bytes, the generation 8 and the reporter the 8 before
    // them, so this clears the reporter alone.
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
        EXPECT_EQ(fmt::format("{}", r.error()), c.error) << c.name;
    }
}

// A runtime container 7 at revision 3 holding five of item 0x80 with one mod.
ContainerSnapshot container() {
    ContainerSnapshot s;
    s.container = ContainerIdentity::RuntimeReference{ServerRefId{7}};
    s.revision = 3;
    s.entries.push_back({ContainerStackIdentity{form(0x80), {ObjectMod{form(0x81), 0, 1, false}}}, 5});
    return s;
}
// Ends right after the item because the two layouts part there. Before it stand 02 for a runtime
// reference, its id 7, the revision 3 and a 2-byte count of one entry.
const std::string container_head = "02 07 00 00 00 00 00 00 00 | 03 00 00 00 00 00 00 00 | 01 00 | " + form_hex(0x80);
// One mod with its form and the bytes 0, 1 and 0 for its three values, then the count 5 in four
// bytes. container_head has to be defined above, since globals of one source file are initialised
// in order.
const std::string container_hex = container_head + " | 01 00 " + form_hex(0x81) + " 00 01 00 | 05 00 00 00";
// The older stack layout: two optional values that are skipped, and no mods.
const std::string container_v37_hex = container_head + " | 01 AA BB | 01 01 02 03 04 05 06 07 08 | 05 00 00 00";

TEST(ContainerRecordCodec, SnapshotGoldenBytesBothLayouts) {
    EXPECT_EQ(encode_container_snapshot(container()), hex(container_hex));
    EXPECT_EQ(decode_container_snapshot(hex(container_hex)).value(), container());

    // In these bytes the first optional holds two bytes, AA BB, and the second eight. The decoder
    // has to step over exactly that many to find the count 5.
    const ContainerSnapshot old = decode_container_snapshot_v37(hex(container_v37_hex)).value();
    ASSERT_EQ(old.entries.size(), 1u);
    EXPECT_EQ(old.entries[0].stack.item, form(0x80));
    EXPECT_TRUE(old.entries[0].stack.mods.empty());
    EXPECT_EQ(old.entries[0].count, 5u);
    // With both optionals absent, two zero tags take their place and the count follows at once.
    EXPECT_EQ(decode_container_snapshot_v37(hex(container_head + " | 00 00 | 05 00 00 00")).value().entries[0].count,
              5u);
}

TEST(ContainerRecordCodec, TransactionResultGoldenBytesBothLayouts) {
    // The struct starts with the snapshot, but on the wire the operation id and the status come
    // first and the snapshot last. The same prefix therefore fits both snapshot layouts.
    const ContainerTransactionResult result{container(), 0x99, ContainerTransactionStatus::StaleRevision};
    const std::string prefix = "99 00 00 00 00 00 00 00 | 02 | ";
    EXPECT_EQ(encode_container_transaction_result(result), hex(prefix + container_hex));
    EXPECT_EQ(decode_container_transaction_result(hex(prefix + container_hex)).value(), result);

    const ContainerTransactionResult old =
        decode_container_transaction_result_v37(hex(prefix + container_v37_hex)).value();
    EXPECT_EQ(old.operation_id, 0x99u);
    EXPECT_EQ(old.status, ContainerTransactionStatus::StaleRevision);
    EXPECT_TRUE(old.snapshot.entries.at(0).stack.mods.empty());
}

TEST(ContainerRecordCodec, Refusals) {
    struct Case {
        std::string name;
        DecodeResult<ContainerTransactionResult> result;
        std::string error;
    };
    // Statuses 0 and 6 are refused, while the cases with status 1 get past it to a later error. In
    // the last two, the tag 02 means neither absent nor present, and a single 00 leaves the second
    // optional without its tag.
    const std::vector<Case> cases = {
        {"8 bytes", decode_container_transaction_result(hex("99 00 00 00 00 00 00 00")), "message too short"},
        {"status 0", decode_container_transaction_result(hex("99 00 00 00 00 00 00 00 00 " + container_hex)),
         "unsupported container transaction status 0"},
        {"status 6", decode_container_transaction_result(hex("99 00 00 00 00 00 00 00 06 " + container_hex)),
         "unsupported container transaction status 6"},
        {"trailing", decode_container_transaction_result(hex("99 00 00 00 00 00 00 00 01 " + container_hex + " 00")),
         "message has 1 trailing bytes"},
        {"older stack tag 2",
         decode_container_transaction_result_v37(hex("99 00 00 00 00 00 00 00 01 " + container_head + " | 02")),
         "unsupported option tag 2"},
        {"older stack cut short",
         decode_container_transaction_result_v37(hex("99 00 00 00 00 00 00 00 01 " + container_head + " | 00")),
         "message too short"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(fmt::format("{}", c.result.error()), c.error) << c.name;
    }
    const auto snapshot_trailing = decode_container_snapshot(concat(hex(container_hex), {0}));
    ASSERT_FALSE(snapshot_trailing.has_value());
    EXPECT_EQ(fmt::format("{}", snapshot_trailing.error()), "message has 1 trailing bytes");
}

// The other three records have one layout each; they are the value layouts.
TEST(StateRecordCodecs, GoldenBytes) {
    EnvironmentSnapshot env;
    env.scope = EnvironmentScope::of_worldspace(form(0x3C));
    env.sequence = 2;
    env.current_weather = form(0x90);
    // Just three members are set above, so the rest are defaults. The bytes 00 00 A0 41 are the
    // float 20, and changing that default would change this expectation.
    const Bytes env_bytes = hex("02 " + form_hex(0x3C) + " | " + zeros(8) +
                                " | 02 00 00 00 00 00 00 00 |"
                                " 00 00 00 00 | 00 00 A0 41 | 00 | 01 " +
                                form_hex(0x90) + " | 00 | 00 00 00 00");
    EXPECT_EQ(encode_environment_snapshot(env), env_bytes);
    EXPECT_EQ(decode_environment_snapshot(env_bytes).value(), env);

    GlobalVariableRecord global{GlobalVariableValue{form(0x71), "G", 1.0f, 4}, PlayerId{2}, 8};
    const Bytes global_bytes = hex(form_hex(0x71) + " | 01 00 'G' | 00 00 80 3F | 04 00 00 00 |"
                                                    " 02 00 00 00 00 00 00 00 | 08 00 00 00 00 00 00 00");
    EXPECT_EQ(encode_global_variable_record(global), global_bytes);
    EXPECT_EQ(decode_global_variable_record(global_bytes).value(), global);

    QuestRecord quest;
    quest.player_id = PlayerId{2};
    quest.progress.quest = form(0x70);
    quest.progress.objective = "go";
    quest.server_sequence = 6;
    // The objective is an optional text: 01 for present, a 2-byte length and the letters. The
    // player id comes first and the server sequence last, 8 bytes each.
    const Bytes quest_bytes = hex("02 00 00 00 00 00 00 00 | " + form_hex(0x70) +
                                  " | 00 00 | 00 00 | 00 00 | 01 | 00 | 01 02 00 'go' | 00 00 00 00 |"
                                  " 06 00 00 00 00 00 00 00");
    EXPECT_EQ(encode_quest_record(quest), quest_bytes);
    EXPECT_EQ(decode_quest_record(quest_bytes).value(), quest);
    EXPECT_EQ(fmt::format("{}", decode_quest_record(concat(quest_bytes, {0})).error()), "message has 1 trailing bytes");
}

}  // namespace
}  // namespace vyr::protocol
