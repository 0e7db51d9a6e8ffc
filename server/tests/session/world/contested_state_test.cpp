/*
 * Checks the table that counts repeated disagreements about one axis of one reference and answers
 * each with correct, concede or withhold. A report hands note_disagreement a player, a baseline
 * and a time in seconds, and the answer depends on the entry that earlier reports left behind, so
 * the order of calls matters. note_agreement and forget_player take entries out, while find and
 * size show what remains. Time is an argument rather than a clock reading, which lets the tests
 * hit the 120-second limit and the eviction order at 512 entries exactly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/world/contested_state_store.hpp"

namespace vyr::server {
namespace {

using protocol::PlayerId;
using protocol::ReferenceIdentity;
using protocol::WorldMutationAxis;
using Outcome = DisagreementOutcome;

// The cell is fixed, so two doors differ by n alone and the same n gives the same key again.
ReferenceIdentity door(std::uint32_t n = 1) {
    return ReferenceIdentity::static_placed(protocol::SyncFormId{"Base.esm", n},
                                            protocol::SyncCellId::interior(protocol::SyncFormId{"Base.esm", 0x10}));
}

constexpr PlayerId a{1};
constexpr PlayerId b{2};
constexpr auto axis = WorldMutationAxis::OpenState;

// One call to note_disagreement and the outcome it must give after the reports listed before it.
struct Report {
    PlayerId player;
    ContestedBaseline baseline;
    std::uint64_t at;
    Outcome expected;
};

// The reports run in order against one table, and the name labels a failure.
struct Scenario {
    const char* name;
    std::vector<Report> reports;
};

TEST(ContestedStateTable, CorrectsTwiceThenConcedesThenWithholds) {
    const auto pristine = ContestedBaseline::pristine();
    const auto seq5 = ContestedBaseline::recorded(5);
    const auto seq6 = ContestedBaseline::recorded(6);
    // Freshness counts from the latest report, not the first: 100, 220 and 340 are 120 seconds
    // apart and reach the third count, though 240 seconds have passed in total. The gap from 340
    // to 461 is 121, so the count starts over. In the last scenario 10 comes after 500, where a
    // plain unsigned subtraction would wrap to a huge age and make the entry look stale.
    const Scenario scenarios[] = {
        {"steady repetition",
         {{a, pristine, 100, Outcome::Correct},
          {a, pristine, 101, Outcome::Correct},
          {a, pristine, 102, Outcome::Concede},
          {a, pristine, 103, Outcome::Withhold},
          {a, pristine, 200, Outcome::Withhold}}},
        {"another player takes the dispute over",
         {{a, pristine, 100, Outcome::Correct},
          {a, pristine, 101, Outcome::Correct},
          {b, pristine, 102, Outcome::Correct},
          {a, pristine, 103, Outcome::Correct},
          {a, pristine, 104, Outcome::Correct},
          {a, pristine, 105, Outcome::Concede}}},
        {"a new baseline restarts the count at one",
         {{a, seq5, 100, Outcome::Correct},
          {a, seq5, 101, Outcome::Correct},
          {a, seq6, 102, Outcome::Correct},
          {a, seq6, 103, Outcome::Correct},
          {a, seq6, 104, Outcome::Concede}}},
        {"fresh at exactly 120 seconds, stale at 121",
         {{a, pristine, 100, Outcome::Correct},
          {a, pristine, 220, Outcome::Correct},
          {a, pristine, 340, Outcome::Concede},
          {a, pristine, 461, Outcome::Correct}}},
        {"a clock stepping back keeps the dispute fresh",
         {{a, pristine, 500, Outcome::Correct},
          {a, pristine, 10, Outcome::Correct},
          {a, pristine, 11, Outcome::Concede}}},
    };
    for (const Scenario& s : scenarios) {
        // The scenarios share one door and axis, so each needs its own table or counts would leak
        // from one into the next.
        ContestedStateTable table;
        for (std::size_t i = 0; i < s.reports.size(); ++i) {
            const Report& r = s.reports[i];
            EXPECT_EQ(table.note_disagreement(door(), axis, r.player, r.baseline, r.at), r.expected)
                << s.name << ", report " << i;
        }
    }
}

TEST(ContestedStateTable, AgreementClearsOnlyTheHoldersOpenDispute) {
    ContestedStateTable table;
    const auto pristine = ContestedBaseline::pristine();
    table.note_disagreement(door(), axis, a, pristine, 100);
    table.note_agreement(door(), axis, b);  // not the holder
    ASSERT_NE(table.find(door(), axis), nullptr);
    EXPECT_EQ(table.find(door(), axis)->disagreements, 1);

    table.note_agreement(door(), axis, a);
    EXPECT_EQ(table.find(door(), axis), nullptr);
    // The count restarts at one after the holder's agreement. Had the report at 100 still counted,
    // the one at 102 would be the third and concede.
    EXPECT_EQ(table.note_disagreement(door(), axis, a, pristine, 101), Outcome::Correct);
    EXPECT_EQ(table.note_disagreement(door(), axis, a, pristine, 102), Outcome::Correct);
    EXPECT_EQ(table.note_disagreement(door(), axis, a, pristine, 103), Outcome::Concede);

    table.note_agreement(door(), axis, a);  // a conceded dispute stays
    ASSERT_NE(table.find(door(), axis), nullptr);
    EXPECT_TRUE(table.find(door(), axis)->conceded);
}

TEST(ContestedStateTable, KeysAreReferenceAndAxis) {
    ContestedStateTable table;
    const auto pristine = ContestedBaseline::pristine();
    table.note_disagreement(door(), WorldMutationAxis::OpenState, a, pristine, 100);
    // The same door on another axis is a separate entry, so player a holds two of the three and
    // forgetting a leaves b's.
    table.note_disagreement(door(), WorldMutationAxis::LockState, a, pristine, 100);
    table.note_disagreement(door(2), WorldMutationAxis::OpenState, b, pristine, 100);
    EXPECT_EQ(table.size(), 3u);
    table.forget_player(a);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(table.holds_entry_for(a));
    EXPECT_TRUE(table.holds_entry_for(b));
}

// Fills the table with 512 fresh disputes about distinct references: the first
// at second `base`, the others spread over the following 103 seconds.
ContestedStateTable full_table(std::uint64_t base) {
    ContestedStateTable table;
    for (std::uint32_t i = 0; i < ContestedStateTable::capacity; ++i) {
        // Entry 0 alone has the earliest time, so which entry is evicted first does not depend on
        // how ties are broken. Entries 1 to 4 share base + 1, and entry 511 lands on base + 1 +
        // 102.
        const std::uint64_t at = i == 0 ? base : base + 1 + i / 5;
        table.note_disagreement(door(1000 + i), axis, a, ContestedBaseline::pristine(), at);
    }
    return table;
}

TEST(ContestedStateTable, EvictsTheOldestWhenFull) {
    ContestedStateTable table = full_table(1000);
    ASSERT_EQ(table.size(), 512u);
    // The oldest entry is 110 seconds old here, within the 120-second limit, so idle pruning frees
    // nothing and eviction has to make the room.
    const std::uint64_t now = 1110;

    // A new key evicts the single oldest entry and takes its place.
    EXPECT_EQ(table.note_disagreement(door(1), axis, b, ContestedBaseline::pristine(), now), Outcome::Correct);
    EXPECT_EQ(table.size(), 512u);
    EXPECT_EQ(table.find(door(1000), axis), nullptr);
    EXPECT_NE(table.find(door(1001), axis), nullptr);

    // A key already present still makes room first, leaving 511 plus itself.
    EXPECT_EQ(table.note_disagreement(door(1500), axis, a, ContestedBaseline::pristine(), now), Outcome::Correct);
    // No new key is added this time: one entry leaves, 511 remain, and door 1500 goes from one
    // report to two.
    EXPECT_EQ(table.size(), 511u);
    EXPECT_EQ(table.find(door(1500), axis)->disagreements, 2);
}

TEST(ContestedStateTable, EvictingTheKeysOwnEntryStartsItOver) {
    ContestedStateTable table;
    table.note_disagreement(door(1000), axis, a, ContestedBaseline::pristine(), 1000);
    table.note_disagreement(door(1000), axis, a, ContestedBaseline::pristine(), 1000);  // count 2, the oldest
    // Starts at 1 because door 1000 is already in; the 511 others, one second younger, fill the
    // table and leave door 1000 the oldest.
    for (std::uint32_t i = 1; i < ContestedStateTable::capacity; ++i) {
        table.note_disagreement(door(1000 + i), axis, a, ContestedBaseline::pristine(), 1001);
    }
    ASSERT_EQ(table.size(), 512u);
    // Without the eviction this would be the third report and concede.
    EXPECT_EQ(table.note_disagreement(door(1000), axis, a, ContestedBaseline::pristine(), 1002), Outcome::Correct);
    EXPECT_EQ(table.find(door(1000), axis)->disagreements, 1);
    EXPECT_EQ(table.size(), 512u);
}

TEST(ContestedStateTable, PrunesIdleEntriesBeforeEvicting) {
    ContestedStateTable table = full_table(0);  // entry i at 1 + i / 5, entry 0 at 0
    // At second 200, entries idle for more than 120 seconds (before 80) go.
    table.note_disagreement(door(1), axis, b, ContestedBaseline::pristine(), 200);
    // Entries 395..511 sit at seconds 80..103 and stay, with the new one.
    EXPECT_EQ(table.size(), 512u - 395u + 1u);
    // Entry 395 was noted at 1 + 79 = 80 and is exactly 120 seconds idle, so it stays; entry 394,
    // at 79, is 121 seconds idle and goes.
    EXPECT_NE(table.find(door(1000 + 395), axis), nullptr);
    EXPECT_EQ(table.find(door(1000 + 394), axis), nullptr);
}

}  // namespace
}  // namespace vyr::server
