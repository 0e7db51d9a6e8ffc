/*
 * Exercises CidTable with int targets standing for connections, so that lookups, removals and
 * duplicates can be checked by value. Several IDs may lead to one target: an ID can be erased
 * alone, or a target with all it has left. A miss in find gives a null pointer.
 */
#include "net/cid_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vyr::server::net {
namespace {

ConnectionId cid(std::vector<std::uint8_t> bytes) { return ConnectionId(bytes); }

TEST(CidTable, RoutesEveryIdOfAConnectionUntilRemoved) {
    CidTable<int> table;
    EXPECT_TRUE(table.insert(cid({1, 2, 3, 4}), 7));
    EXPECT_TRUE(table.insert(cid({9, 9, 9, 9, 9, 9, 9, 9}), 7));  // a later NEW_CONNECTION_ID
    EXPECT_TRUE(table.insert(cid({5, 6}), 8));

    ASSERT_NE(table.find(cid({1, 2, 3, 4})), nullptr);
    EXPECT_EQ(*table.find(cid({9, 9, 9, 9, 9, 9, 9, 9})), 7);
    EXPECT_EQ(*table.find(cid({5, 6})), 8);

    table.erase(cid({1, 2, 3, 4}));  // retired by the peer
    EXPECT_EQ(table.find(cid({1, 2, 3, 4})), nullptr);
    EXPECT_EQ(*table.find(cid({9, 9, 9, 9, 9, 9, 9, 9})), 7);

    // Of the two IDs inserted for 7, {1, 2, 3, 4} is already gone, so one entry is counted and
    // only {5, 6} stays.
    EXPECT_EQ(table.erase_target(7), 1u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(*table.find(cid({5, 6})), 8);
}

TEST(CidTable, IdsDifferingInLengthOrBytesAreDistinct) {
    CidTable<int> table;
    table.insert(cid({1, 2, 3}), 1);
    EXPECT_EQ(table.find(cid({1, 2})), nullptr);        // a prefix
    EXPECT_EQ(table.find(cid({1, 2, 3, 0})), nullptr);  // zero padding is not the same ID
    EXPECT_EQ(table.find(cid({1, 2, 4})), nullptr);
    EXPECT_EQ(table.find(cid({})), nullptr);
}

TEST(CidTable, ADuplicateIdKeepsItsFirstConnection) {
    CidTable<int> table;
    EXPECT_TRUE(table.insert(cid({4, 4}), 1));
    EXPECT_FALSE(table.insert(cid({4, 4}), 2));
    EXPECT_EQ(*table.find(cid({4, 4})), 1);
}

TEST(ConnectionId, KeepsAtMostTwentyBytes) {
    // 32 bytes are more than an ID holds, so the size must stop at max_length.
    std::vector<std::uint8_t> long_id(32, 0xab);
    EXPECT_EQ(ConnectionId(long_id).size(), ConnectionId::max_length);
}

}  // namespace
}  // namespace vyr::server::net
