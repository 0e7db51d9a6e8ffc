/*
 * Tests the wire form of environment snapshots, quest records and global variable records, along
 * with the scope that says what a snapshot applies to. Values are compared with hand-written
 * bytes, sent through encode and decode, and used as keys in a hash set. The refusal test damages
 * valid encodings at computed offsets and expects an exact error text for each. Those offsets are
 * derived from the sample values, so the lengths of the sample strings are part of the tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "message_test_support.hpp"
#include "protocol/environment_values.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const SyncFormId clear_sky{"Sky.esm", 0x10};
const SyncFormId storm{"Sky.esm", 0x11};

// Refusals finds the status byte by counting the lengths of these strings: 10 for the plug-in
// name, 4 for MQ01 and 13 for the title. Changing one of them means changing that sum.
QuestProgress sample_progress() {
    return {{"Quests.esm", 0x2A}, "MQ01", "Into the Dark", 30, QuestProgressStatus::Started, 2, "Find the key", 11};
}

TEST(EnvironmentValues, GoldenBytes) {
    // The global scope is its tag byte alone, which keeps later offsets into a snapshot short.
    EXPECT_EQ(encode(EnvironmentScope::global_time(), write_environment_scope), Bytes{1});

    EnvironmentSnapshot s;
    s.scope = EnvironmentScope::of_worldspace({"W", 0x3C});
    s.lease_epoch = 2;
    s.sequence = 0x0102;
    s.game_time_days = 1.0f;
    s.sky_mode = 3;
    s.transition = 0.5f;
    // The first group is the scope: kind 2, then the worldspace form. The float bytes 0, 0, 0xA0,
    // 0x41 are the default timescale of 20, which the test leaves unset.
    const Bytes expected = Bytes{2, 1, 0, 'W', 0x3C, 0, 0, 0} + Bytes{2, 0, 0, 0, 0, 0, 0, 0} +
                           Bytes{2, 1, 0, 0, 0, 0, 0, 0} + Bytes{0, 0, 0x80, 0x3F} + Bytes{0, 0, 0xA0, 0x41} +
                           Bytes{3, 0, 0} + Bytes{0, 0, 0, 0x3F};
    EXPECT_EQ(encode_environment_snapshot(s), expected);  // both weathers absent: 0, 0 before transition

    // The progress part comes first, with -1.0 stored as 0x BF800000 low byte first. The reporting
    // player and the final number follow, eight bytes each.
    const GlobalVariableRecord g{{{"G", 1}, "Gv", -1.0f, 5}, PlayerId{7}, 9};
    const Bytes global = Bytes{1, 0, 'G', 1, 0, 0, 0, 2, 0, 'G', 'v', 0, 0, 0x80, 0xBF, 5, 0, 0, 0} +
                         Bytes{7, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode_global_variable_record(g), global);

    // Here the player id comes first, unlike in the global variable record. An empty string still
    // takes its two length bytes, 0x0304 is written as 4, 3, Reset is 4, and the absent objective
    // is a single 0.
    const QuestRecord q{PlayerId{1}, {{"Q", 2}, "", "N", 0x0304, QuestProgressStatus::Reset, 9, std::nullopt, 6}, 8};
    const Bytes quest = Bytes{1, 0, 0, 0, 0, 0, 0, 0} + Bytes{1, 0, 'Q', 2, 0, 0, 0, 0, 0, 1, 0, 'N', 4, 3, 4, 9, 0} +
                        Bytes{6, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode_quest_record(q), quest);
}

TEST(EnvironmentValues, DefaultSnapshot) {
    const EnvironmentSnapshot s;
    EXPECT_EQ(s.timescale, 20.0f);
    EXPECT_EQ(s.game_time_days, 0.0f);
    EXPECT_FALSE(s.current_weather || s.outgoing_weather);
}

TEST(EnvironmentValues, RoundTrips) {
    // A quiet NaN with payload 0x123, so a decoder that replaced it with a standard NaN would
    // change the bytes.
    const float nan = std::bit_cast<float>(0x7FC00123u);
    const std::vector<EnvironmentScope> scopes = {
        EnvironmentScope::global_time(),
        EnvironmentScope::of_worldspace({"World.esm", 0x3C}),
        EnvironmentScope::of_interior_cell(SyncCellId::interior({"Cells.esm", 0xABC})),
    };
    for (const auto& scope : scopes) {
        // Covers no weather, current weather alone, and both at once.
        for (const auto& [current, outgoing] :
             std::vector<std::pair<std::optional<SyncFormId>, std::optional<SyncFormId>>>{
                 {std::nullopt, std::nullopt}, {clear_sky, std::nullopt}, {clear_sky, storm}}) {
            const EnvironmentSnapshot s{scope, 3, 99, 12.5f, 30.0f, 0xFF, current, outgoing, 1.0f};
            const auto back = decode_environment_snapshot(encode_environment_snapshot(s));
            ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
            EXPECT_EQ(*back, s);
        }
    }
    // Non-finite floats are kept bit for bit.
    const EnvironmentSnapshot odd{scopes[0], 0, 0, nan, -std::numeric_limits<float>::infinity(), 0, {}, {}, -0.0f};
    const Bytes odd_bytes = encode_environment_snapshot(odd);
    EXPECT_EQ(encode_environment_snapshot(decode_environment_snapshot(odd_bytes).value()), odd_bytes);

    QuestProgress p = sample_progress();
    for (std::uint8_t status = 1; status <= 4; ++status) {
        p.status = static_cast<QuestProgressStatus>(status);
        // Statuses 1 and 3 carry an objective that ends in a three-byte UTF-8 character; 2 and 4
        // carry none, so both presence values are tested.
        p.objective = status % 2 ? std::optional<std::string>("Find the key \xE2\x9C\x93") : std::nullopt;
        const QuestRecord rec{PlayerId{status}, p, 1000u + status};
        EXPECT_EQ(decode_quest_record(encode_quest_record(rec)).value(), rec);
    }

    for (const float value : {0.0f, -1.5f, std::numeric_limits<float>::max(), nan}) {
        const GlobalVariableRecord rec{{{"Globals.esm", 0x77}, "GameDaysPassed", value, 4}, PlayerId{2}, 12};
        const Bytes bytes = encode_global_variable_record(rec);
        // The list includes NaN, which never equals itself, so the bytes are compared instead of
        // the records.
        EXPECT_EQ(encode_global_variable_record(decode_global_variable_record(bytes).value()), bytes);
    }
}

TEST(EnvironmentValues, LenientObjectiveAndClampedStrings) {
    QuestProgress p = sample_progress();
    Bytes bytes = encode(p, write_quest_progress);
    // Counts back from the end: the final four-byte number, the objective with its two-byte
    // length, then the presence byte itself.
    const std::size_t presence_at = bytes.size() - 4 - (2 + p.objective->size()) - 1;
    // Guards the computed offset. If the layout moved, the write below would damage another field.
    ASSERT_EQ(bytes[presence_at], 1);
    // Any nonzero byte here means the objective is present, which differs from the weather tags:
    // those accept 0 and 1 and refuse 2.
    bytes[presence_at] = 5;
    EXPECT_EQ(decode(bytes, read_quest_progress).value(), p);

    p.name = std::string(300, 'n');
    // A name over the limit is cut and not refused: 300 bytes go in and 256 come out.
    EXPECT_EQ(decode(encode(p, write_quest_progress), read_quest_progress).value().name, std::string(256, 'n'));
}

TEST(EnvironmentValues, ScopesAreMapKeys) {
    // The repeated worldspace collapses, while the worldspace and the interior cell built from the
    // same form stay apart, leaving 3 scopes.
    std::unordered_set<EnvironmentScope> set{EnvironmentScope::global_time(), EnvironmentScope::of_worldspace({"A", 1}),
                                             EnvironmentScope::of_worldspace({"A", 1}),
                                             EnvironmentScope::of_interior_cell(SyncCellId::interior({"A", 1}))};
    EXPECT_EQ(set.size(), 3u);
    // The form id is padded to eight digits in the text.
    EXPECT_EQ(to_string(EnvironmentScope::of_worldspace({"A", 1})), "worldspace:A:00000001");
    EXPECT_EQ(fmt::format("{}", EnvironmentScope::global_time()), "global_time");
}

TEST(EnvironmentValues, Refusals) {
    const EnvironmentSnapshot snap{EnvironmentScope::global_time(), 1, 1, 0, 20, 0, clear_sky, std::nullopt, 0};
    Bytes bad_weather_tag = encode_environment_snapshot(snap);
    // This is byte 26. The leading 1 is correct because the global scope takes a single byte;
    // another scope would shift the position.
    bad_weather_tag[1 + 8 + 8 + 4 + 4 + 1] = 2;  // presence byte of current_weather
    const QuestRecord quest{PlayerId{1}, sample_progress(), 2};
    const Bytes quest_bytes = encode_quest_record(quest);
    // Adds up to 47: player id, form, the two strings with their length prefixes, and the two-byte
    // stage.
    const std::size_t status_at = 8 + (2 + 10 + 4) + (2 + 4) + (2 + 13) + 2;
    Bytes status0 = quest_bytes, status5 = quest_bytes, quest_player0 = quest_bytes;
    status0[status_at] = 0;
    status5[status_at] = 5;
    std::fill(quest_player0.begin(), quest_player0.begin() + 8, 0);
    const Bytes global_bytes = encode_global_variable_record({{{"G", 1}, "x", 1.0f, 1}, PlayerId{3}, 4});
    Bytes reporter0 = global_bytes;
    // The record ends with two eight-byte numbers, the reporter and then the last counter, so the
    // reporter is the first half of the final 16 bytes.
    std::fill(reporter0.end() - 16, reporter0.end() - 8, 0);
    Bytes long_name = Bytes{2, 1, 0, 'W', 0, 0, 0, 0};
    // Low byte first, 0x01 and 0x02 make 0x0201, which is 513. The input is far shorter than that,
    // so the error also shows that the length limit is checked before the name's bytes are looked
    // for.
    long_name[1] = 0x01, long_name[2] = 0x02;  // plug-in name of 513 bytes

    using Decode = std::string (*)(ByteSpan);
    const Decode env = [](ByteSpan b) { return error_text(decode_environment_snapshot, b); };
    const Decode quest_dec = [](ByteSpan b) { return error_text(decode_quest_record, b); };
    const Decode global = [](ByteSpan b) { return error_text(decode_global_variable_record, b); };
    struct Case {
        Decode decode;
        Bytes input;
        std::string error;
    };
    // In the UTF-8 case, 0xC3 opens a two-byte character but 0x28 cannot continue it. The input
    // stops there, so the text is checked before the value after it is read.
    const std::vector<Case> cases = {
        {env, {}, "message too short"},
        {env, {0}, "unsupported environment scope kind 0"},
        {env, {4}, "unsupported environment scope kind 4"},
        {env, {2, 0, 0, 1, 0, 0, 0}, "form identity has an empty plugin name"},
        {env, {3, 9}, "unsupported cell kind 9"},
        {env, long_name, "string too long (513 bytes)"},
        {env, bad_weather_tag, "unsupported option tag 2"},
        {env, encode_environment_snapshot(snap) + Bytes{0}, "message has 1 trailing bytes"},
        {quest_dec, status0, "unsupported quest progress status 0"},
        {quest_dec, status5, "unsupported quest progress status 5"},
        {quest_dec, quest_player0, "invalid player id 0"},
        {quest_dec, Bytes(quest_bytes.begin(), quest_bytes.end() - 1), "message too short"},
        {quest_dec, quest_bytes + Bytes{0}, "message has 1 trailing bytes"},
        {global, reporter0, "invalid player id 0"},
        {global, Bytes{1, 0, 'G', 1, 0, 0, 0, 2, 0, 0xC3, 0x28}, "string is not valid UTF-8"},
        {global, global_bytes + Bytes{0}, "message has 1 trailing bytes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].decode(cases[i].input), cases[i].error) << "case " << i;
    }
    // Sanity: the unmodified inputs decode.
    EXPECT_EQ(quest_dec(quest_bytes), "");
    // An empty text means success, so the damaged copies above fail because of the bytes that were
    // changed.
    EXPECT_EQ(global(global_bytes), "");
}

TEST(EnvironmentValues, RejectReasonBytes) {
    Bytes out;
    write_quest_reject_reason(out, QuestRejectReason::StaleSequence);
    write_global_variable_reject_reason(out, GlobalVariableRejectReason::NotFinite);
    write_global_variable_reject_reason(out, GlobalVariableRejectReason::StaleSequence);
    // The writers append one byte each. StaleSequence is 4 for quests but 6 for global variables,
    // and 4 there means NotFinite, so the two sets of codes cannot be exchanged.
    EXPECT_EQ(out, (Bytes{4, 4, 6}));
}

}  // namespace
}  // namespace vyr::protocol
