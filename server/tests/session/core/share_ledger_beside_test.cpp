// What a share ledger counts beside its entries: it fills the networks, the
// holder's share and the table as entries do, but is never weighed when room
// is chosen nor given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/address_key.hpp"
#include "session/core/share_ledger.hpp"

namespace vyr::server::testing {
namespace {

TEST(ShareLedger, ChargesBesideEntriesFillTheNetworkButNeverGiveRoom) {
    using Ledger = ShareLedger<int>;
    Ledger::Policy policy;
    policy.player = {2};
    policy.network = Ledger::networks_of(policy.player);  // 8
    policy.floor = 2;
    Ledger ledger(policy);
    const AddressBlock home{(std::uint64_t{10} << 24) | 1, 4};
    for (int order = 1; order <= 3; ++order) ledger.add(home, order, order, {1}, 1);
    // Holder 2 is charged five beside them: the most in the block, but
    // nothing of it can go.
    ledger.charge(home, {5}, 2);
    EXPECT_EQ(ledger.held(home), 8u);
    EXPECT_EQ(ledger.held_by_network(home), 8u);
    EXPECT_EQ(ledger.held_by(2), 5u);
    EXPECT_EQ(ledger.total(), 8u);

    // A newcomer behind the address takes the place of the heaviest holder
    // of entries, holder 1's oldest.
    const auto room = ledger.room_for({home, 3, {1}});
    ASSERT_TRUE(room.has_value());
    std::vector<std::uint64_t> victims;
    for (const Ledger::Entry& entry : *room) victims.push_back(entry.order);
    EXPECT_EQ(victims, std::vector<std::uint64_t>{1});
    // Holder 2 is past its share by what it was charged.
    EXPECT_EQ(ledger.full({home, 2, {1}}), (ShareFull{ShareFull::Bound::Player, 0, 0}));

    ledger.release(home, {5}, 2);
    EXPECT_EQ(ledger.held(home), 3u);
    EXPECT_EQ(ledger.held_by(2), 0u);
    EXPECT_EQ(ledger.total(), 3u);
    EXPECT_EQ(ledger.full({home, 3, {1}}), std::nullopt);
}

}  // namespace
}  // namespace vyr::server::testing
