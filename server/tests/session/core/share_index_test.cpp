#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/address_key.hpp"
#include "session/core/share_index.hpp"

namespace vyr::server::testing {
namespace {

// `count` entries from `address`, each given the next order.
struct Adds {
    std::string address;
    int count = 1;
};

std::vector<Adds> spread(const std::string& pattern, int blocks) {
    std::vector<Adds> adds;
    for (int i = 0; i < blocks; ++i) adds.push_back({fmt::format(fmt::runtime(pattern), i), 1});
    return adds;
}

std::vector<Adds> operator+(std::vector<Adds> a, const std::vector<Adds>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct GroupingCase {
    const char* name;
    std::vector<Adds> adds;
    std::string victim;   // an address of the block room is taken from
    std::uint64_t order;  // and the order of its entry given up
    std::string kept;     // a block whose network holds fewer: it may take room
};

void PrintTo(const GroupingCase& c, std::ostream* os) { *os << c.name; }

class ShareIndexGrouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(ShareIndexGrouping, RoomIsTakenFromTheHeaviestNetworkThenItsHeaviestBlock) {
    const GroupingCase& c = GetParam();
    ShareIndex<int, 1> index;
    std::uint64_t order = 0;
    for (const Adds& add : c.adds) {
        for (int i = 0; i < add.count; ++i) index.add(address_block(add.address), ++order, 0, {1}, 0);
    }
    const auto first = index.first_of_heaviest();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->block, address_block(c.victim));
    EXPECT_EQ(first->order, c.order);
    EXPECT_TRUE(index.gives_room_to(address_block(c.kept)));
    EXPECT_FALSE(index.gives_room_to(address_block(c.victim)));
    EXPECT_TRUE(index.gives_room_to(address_block("2001:db8:ffff::1")));  // a network holding nothing
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareIndexGrouping,
    ::testing::Values(
        // One /64 each over 200 /64s of one /48 against a household's /64 with
        // two: counted by block, the household would hold the most.
        GroupingCase{"AFloodOverOneSlash48",
                     std::vector<Adds>{{"2001:db8:aaaa:1::1", 2}} + spread("2001:db8:bbbb:{:x}::1", 200),
                     "2001:db8:bbbb::1", 3, "2001:db8:aaaa:1::1"},
        // The same over the /56s of the /48: no /56 holds more than one.
        GroupingCase{"AFloodOverTheSlash56sOfOneSlash48",
                     std::vector<Adds>{{"2001:db8:aaaa:1::1", 3}} + spread("2001:db8:bbbb:{:x}00::1", 4),
                     "2001:db8:bbbb::1", 4, "2001:db8:aaaa:1::1"},
        GroupingCase{"AFloodOverOneSlash24", std::vector<Adds>{{"192.0.2.10", 2}} + spread("198.51.100.{}", 50),
                     "198.51.100.0", 3, "192.0.2.10"},
        // Within the heaviest /48, its heaviest /56 comes before a /64
        // holding more in a lighter /56.
        GroupingCase{"TheHeaviestSlash56BeforeTheHeaviestSlash64",
                     std::vector<Adds>{{"2001:db8:cccc:100::1", 2}} + spread("2001:db8:cccc:{}::1", 3) +
                         std::vector<Adds>{{"203.0.113.1", 4}},
                     "2001:db8:cccc::1", 3, "2001:db8:cccc:100::1"},
        // Networks of both families are weighed against each other.
        GroupingCase{"AnIPv4NetworkOutweighsAnIPv6One",
                     std::vector<Adds>{{"2001:db8:aaaa:1::1", 2}, {"198.51.100.7", 1}, {"198.51.100.8", 2}},
                     "198.51.100.8", 4, "2001:db8:aaaa:1::1"},
        // Networks holding as many: the one whose oldest entry is oldest,
        // here the lighter of its blocks' (order 1); within it the heavier
        // block goes first.
        GroupingCase{"ATieGoesToTheNetworkWithTheOldestEntry",
                     std::vector<Adds>{{"198.51.100.2", 1}, {"203.0.113.1", 3}, {"198.51.100.1", 2}}, "198.51.100.1", 5,
                     "192.0.2.1"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A /48 flood gives up entry after entry of its own; the household's go
// only once the /48 holds no more than it (a tie: the household's are older).
TEST(ShareIndexTest, AHouseholdKeepsItsEntriesUntilTheFloodHoldsNoMore) {
    ShareIndex<int, 1> index;
    const AddressBlock household = address_block("2001:db8:aaaa:1::1");
    index.add(household, 1, 1, {1}, 0);
    index.add(household, 2, 2, {1}, 0);
    for (std::uint64_t i = 0; i < 300; ++i)
        index.add(address_block(fmt::format("2001:db8:bbbb:{:x}::1", i * 97 % 65'536)), 3 + i, 0, {1}, 0);
    for (int given_up = 0; given_up < 298; ++given_up) {
        const auto first = index.first_of_heaviest().value();
        ASSERT_NE(first.block, household) << given_up;
        index.remove(first.block, first.order);
    }
    const auto first = index.first_of_heaviest().value();
    EXPECT_EQ(first.block, household);
    EXPECT_EQ(first.order, 1u);
    EXPECT_EQ(index.sum_at(2, household, 0), 2u);
}

TEST(ShareIndexTest, NoKnownBlockIsGroupedAndARemovedEntryLeavesNothing) {
    ShareIndex<int, 1> index;
    index.add(AddressBlock{}, 1, 0, {1}, 0);
    EXPECT_TRUE(index.empty());
    EXPECT_FALSE(index.first_of_heaviest().has_value());
    EXPECT_FALSE(index.gives_room_to(address_block("192.0.2.1")));

    // Replacing an entry's key counts it once; removing it empties every level.
    const AddressBlock block = address_block("2001:db8:1:2::1");
    index.add(block, 7, 1, {1}, 0);
    index.add(block, 7, 2, {1}, 0);
    EXPECT_EQ(index.sum_at(2, block, 0), 1u);
    EXPECT_EQ(index.first_of_heaviest().value().key, 2);
    EXPECT_FALSE(index.gives_room_to(AddressBlock{}));
    index.remove(block, 8);
    index.remove(block, 7);
    EXPECT_TRUE(index.empty());
    EXPECT_FALSE(index.first_of_heaviest().has_value());
    index.add(address_block("192.0.2.1"), 3, 3, {1}, 0);
    EXPECT_EQ(index.first_of_heaviest().value().order, 3u);
}

// Within the heaviest block, the heaviest holder's oldest entry goes, not the
// block's oldest; the holders' weights follow replaced and removed entries.
TEST(ShareIndexTest, WithinABlockTheHeaviestHolderGivesItsOldest) {
    ShareIndex<int, 1> index;
    const AddressBlock nat = address_block("198.51.100.1");
    index.add(nat, 1, 0, {1}, 1);  // holder 1's, the block's oldest
    for (std::uint64_t order = 2; order <= 4; ++order) index.add(nat, order, 0, {1}, 2);
    index.add(address_block("192.0.2.1"), 5, 0, {1}, 3);
    EXPECT_EQ(index.first_of_heaviest().value().order, 2u);
    EXPECT_EQ(index.first_of_heaviest().value().holder, 2u);
    EXPECT_EQ(index.weight_of_holder(nat, 2), 3u);

    // One of holder 2's becomes holder 1's, one weighing 3: holder 1 holds
    // the most.
    index.add(nat, 3, 0, {3}, 1);
    EXPECT_EQ(index.weight_of_holder(nat, 1), 4u);
    EXPECT_EQ(index.weight_of_holder(nat, 2), 2u);
    EXPECT_EQ(index.first_of_heaviest().value().order, 1u);
    // Holders holding as many: the one whose oldest entry is oldest.
    index.remove(nat, 3);
    index.add(nat, 6, 0, {1}, 1);
    EXPECT_EQ(index.first_of_heaviest().value().order, 1u);
    const auto other = index.heaviest_other_holder(nat, 1).value();
    EXPECT_EQ(other.holder, 2u);
    EXPECT_EQ(other.weight, 2u);
    for (const std::uint64_t order : {2, 4, 6}) index.remove(nat, order);
    EXPECT_FALSE(index.heaviest_other_holder(nat, 1).has_value());
    EXPECT_FALSE(index.first_of_holder(nat, 2).has_value());
    EXPECT_EQ(index.first_of_holder(nat, 1).value().order, 1u);
}

}  // namespace
}  // namespace vyr::server::testing
