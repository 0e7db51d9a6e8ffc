#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/address_key.hpp"
#include "session/core/share_ledger.hpp"

namespace vyr::server::testing {
namespace {

TEST(AddressBlockTest, GroupsAnAddressAsTheLockoutsDo) {
    const AddressBlock v4 = address_block("203.0.113.7");
    EXPECT_EQ(v4.family, 4);
    EXPECT_EQ(address_block("::ffff:203.0.113.7"), v4);
    EXPECT_NE(address_block("203.0.113.8"), v4);

    const AddressBlock v6 = address_block("2001:db8:1:2::1");
    EXPECT_EQ(v6.family, 6);
    EXPECT_EQ(address_block("2001:db8:1:2:ffff::9"), v6);
    EXPECT_NE(address_block("2001:db8:1:3::1"), v6);
    // A link-local source is keyed by its /64 whatever interface it came on.
    EXPECT_EQ(address_block("fe80::1%eth0"), address_block("fe80::2%eth1"));
    EXPECT_EQ(address_block("fe80::1%eth0").family, 6);

    EXPECT_FALSE(address_block("not an address").known());
    EXPECT_FALSE(address_block("").known());
}

// A table that only counts (a block's new identities, its claimed cell
// names): each network a block sits in holds four players' shares together,
// a block of no address is never limited, and giving back more than is held
// empties a network's count instead of wrapping.
TEST(ShareLedger, ACountingTableHoldsFourSharesPerNetworkAndGivesThemBack) {
    struct Case {
        const char* name;
        std::vector<const char*> blocks;  // one network's
        const char* elsewhere;
    };
    const std::vector<Case> cases = {
        {"IPv4 /24", {"198.51.100.1", "198.51.100.2", "198.51.100.200"}, "198.51.101.1"},
        {"IPv6 /56", {"2001:db8:1:100::1", "2001:db8:1:101::1", "2001:db8:1:1ff::1"}, "2001:db8:2::1"},
        {"IPv6 /48", {"2001:db8:1:100::1", "2001:db8:1:200::1", "2001:db8:1:ff00::1"}, "2001:db8:2::1"},
    };
    using Ledger = ShareLedger<int>;
    const auto fits = [](const Ledger& ledger, const char* address, std::uint64_t amount) {
        return !ledger.full({address_block(address), 0, {amount}});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger shares(Ledger::counting({10}));
        const AddressBlock first = address_block(c.blocks[0]);
        shares.charge(first, {25}, std::nullopt);
        shares.charge(address_block(c.blocks[1]), {15}, std::nullopt);
        EXPECT_FALSE(fits(shares, c.blocks[2], 1));
        EXPECT_FALSE(fits(shares, c.blocks[0], 1));
        EXPECT_TRUE(fits(shares, c.elsewhere, 40));
        EXPECT_FALSE(fits(shares, c.elsewhere, 41));
        EXPECT_TRUE(fits(shares, "", 1'000'000));
        EXPECT_EQ(shares.held_by_network(address_block(c.blocks[2])), 40u);
        // Giving back one block's frees its networks' room for the others.
        shares.release(first, {1}, std::nullopt);
        EXPECT_TRUE(fits(shares, c.blocks[2], 1));
        EXPECT_FALSE(fits(shares, c.blocks[2], 2));
        shares.release(first, {100}, std::nullopt);
        EXPECT_EQ(shares.held(first), 0u);
        EXPECT_TRUE(fits(shares, c.blocks[2], 25));
        EXPECT_FALSE(fits(shares, c.blocks[2], 26));
        shares.release(address_block(c.blocks[1]), {15}, std::nullopt);
        EXPECT_EQ(shares.held_by_network(address_block(c.blocks[2])), 0u);
        EXPECT_TRUE(shares.empty());
    }
}

// Whom a new entry takes the place of once its network's share is full, with
// a share of 2 (so a network holds 8): the heaviest other address of the
// network, then its heaviest key; failing that, the heaviest other key of
// the entry's own address, while it holds more than a share and more than
// the new entry's key, which itself holds no more than a share.
struct NetworkRoomCase {
    const char* name;
    struct Held {
        const char* address;
        std::uint64_t key;
        int count;
    };
    std::vector<Held> held;  // each entry given the next order
    const char* address;     // of the new entry
    std::uint64_t key;
    std::optional<std::uint64_t> victim_key;  // none: refused
    std::uint64_t victim_order = 0;
};

void PrintTo(const NetworkRoomCase& c, std::ostream* os) { *os << c.name; }

class RoomWithinNetwork : public ::testing::TestWithParam<NetworkRoomCase> {};

TEST_P(RoomWithinNetwork, ComesFromWhoeverInTheNetworkHoldsTheMostOverItsShare) {
    const NetworkRoomCase& c = GetParam();
    using Ledger = ShareLedger<int>;
    Ledger::Policy policy;
    policy.network = {8};
    policy.floor = 2;
    Ledger ledger(policy);
    std::uint64_t order = 0;
    for (const auto& held : c.held) {
        for (int i = 0; i < held.count; ++i) {
            const std::optional<std::uint64_t> holder = held.key == 0 ? std::nullopt : std::optional{held.key};
            ledger.add(address_block(held.address), ++order, 0, {1}, holder);
        }
    }
    const auto room = ledger.room_for({address_block(c.address), c.key, {1}});
    if (!c.victim_key) {
        // Refused by the full network, or nothing to give where it has room.
        if (room) {
            EXPECT_TRUE(room->empty());
        } else {
            EXPECT_EQ(room.error().bound, ShareFull::Bound::Network);
        }
        return;
    }
    ASSERT_TRUE(room.has_value());
    ASSERT_EQ(room->size(), 1u);
    EXPECT_EQ(room->front().holder, *c.victim_key);
    EXPECT_EQ(room->front().order, c.victim_order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomWithinNetwork,
    ::testing::Values(
        // Two keys behind one address (a NAT) fill its share; a third key
        // there holding nothing takes from the heavier of them.
        NetworkRoomCase{
            "ACoUserBehindTheSameAddress", {{"198.51.100.1", 1, 3}, {"198.51.100.1", 2, 5}}, "198.51.100.1", 3, 2, 4},
        NetworkRoomCase{"ACoUserBehindTheSameIPv6Block",
                        {{"2001:db8:1:2::1", 1, 6}, {"2001:db8:1:2::9", 2, 2}},
                        "2001:db8:1:2::5",
                        3,
                        1,
                        1},
        // A key holding a little within its share is still answered.
        NetworkRoomCase{
            "AKeyWithinItsShareHoldingSome", {{"198.51.100.1", 1, 2}, {"198.51.100.1", 2, 6}}, "198.51.100.1", 1, 2, 3},
        // Entries whose maker is not known (restored from a save that does
        // not name it) are nobody's to trade, however many.
        NetworkRoomCase{"EntriesOfNoKnownKey", {{"198.51.100.1", 0, 8}}, "198.51.100.1", 5, std::nullopt},
        // Four keys each within its share: nobody gives anything up.
        NetworkRoomCase{
            "KeysWithinTheirShares",
            {{"198.51.100.1", 1, 2}, {"198.51.100.1", 2, 2}, {"198.51.100.1", 3, 2}, {"198.51.100.1", 4, 2}},
            "198.51.100.1",
            5,
            std::nullopt},
        // A key over its share only trades its own, even with a heavier
        // co-user; the heaviest itself never takes.
        NetworkRoomCase{
            "AKeyOverItsShare", {{"198.51.100.1", 1, 3}, {"198.51.100.1", 2, 5}}, "198.51.100.1", 1, std::nullopt},
        NetworkRoomCase{
            "TheHeaviestKey", {{"198.51.100.1", 1, 1}, {"198.51.100.1", 2, 7}}, "198.51.100.1", 2, std::nullopt},
        // Another address of the full /24 holding more gives first, from
        // its heaviest key (not its oldest entry).
        NetworkRoomCase{"TheHeaviestAddressGivesItsHeaviestKeysOldest",
                        {{"198.51.100.2", 3, 2}, {"198.51.100.2", 4, 4}, {"198.51.100.1", 1, 2}},
                        "198.51.100.1",
                        5,
                        4,
                        3},
        // Other addresses of the /24 within a share each: the entry's own
        // address's heavy key gives.
        NetworkRoomCase{
            "OwnAddressWhenTheOthersHoldLittle",
            {{"198.51.100.2", 3, 1}, {"198.51.100.3", 4, 1}, {"198.51.100.1", 1, 5}, {"198.51.100.1", 2, 1}},
            "198.51.100.1",
            2,
            1,
            3},
        // No share full: nothing is given up.
        NetworkRoomCase{"ANetworkWithRoom", {{"198.51.100.1", 1, 5}}, "198.51.100.1", 2, std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace vyr::server::testing
