#include <gtest/gtest.h>

#include <vector>

#include "base/address_key.hpp"
#include "session/core/block_shares.hpp"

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

TEST(BlockSharesTest, ABlockHoldsFourPlayersSharesAndGivesThemBack) {
    BlockShares shares(10);
    const AddressBlock home = address_block("198.51.100.1");
    const AddressBlock other = address_block("192.0.2.1");
    ASSERT_EQ(shares.limit(), 40u);

    EXPECT_TRUE(shares.allows(home, 40));
    shares.charge(home, 40);
    EXPECT_FALSE(shares.allows(home));
    EXPECT_TRUE(shares.allows(other, 40));
    // A block with no address is never limited.
    EXPECT_TRUE(shares.allows(AddressBlock{}, 1'000'000));

    shares.release(home, 1);
    EXPECT_TRUE(shares.allows(home));
    EXPECT_FALSE(shares.allows(home, 2));
    // Giving back more than is held empties the entry instead of wrapping.
    shares.release(home, 1000);
    EXPECT_EQ(shares.held(home), 0u);
    EXPECT_EQ(shares.blocks(), 0u);
}

// The limit holds for each network a block sits in: the addresses of one
// IPv4 /24, and the /64s of one IPv6 /56 or /48, hold four players' shares
// together, while another network holds its own.
TEST(BlockSharesTest, TheNetworksABlockSitsInHoldFourPlayersSharesTogether) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockShares shares(10);
        shares.charge(address_block(c.blocks[0]), 25);
        shares.charge(address_block(c.blocks[1]), 15);
        EXPECT_FALSE(shares.allows(address_block(c.blocks[2])));
        EXPECT_FALSE(shares.allows(address_block(c.blocks[0])));
        EXPECT_TRUE(shares.allows(address_block(c.elsewhere), 40));
        EXPECT_EQ(shares.held(address_block(c.blocks[0])), 25u);
        EXPECT_EQ(shares.held_by_network(address_block(c.blocks[2])), 40u);
        EXPECT_EQ(shares.blocks(), 2u);
        // Giving back one block's frees its networks' room for the others.
        shares.release(address_block(c.blocks[0]), 100);
        EXPECT_TRUE(shares.allows(address_block(c.blocks[2]), 25));
        EXPECT_FALSE(shares.allows(address_block(c.blocks[2]), 26));
        shares.release(address_block(c.blocks[1]), 15);
        EXPECT_EQ(shares.held_by_network(address_block(c.blocks[2])), 0u);
        EXPECT_EQ(shares.blocks(), 0u);
    }
}

}  // namespace
}  // namespace vyr::server::testing
