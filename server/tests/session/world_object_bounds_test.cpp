// The bounds on the world-object tables a client can grow: the moved
// references and the objects a player owns.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "world_objects_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::IsEmpty;

// Placed in the workshop.
protocol::ReferenceIdentity forged(std::uint32_t n) { return placed(0x100000 + n); }

class WorldObjectBoundsTest : public WorldObjectsTest {
protected:
    void carry(std::uint64_t player, const protocol::ReferenceIdentity& reference) {
        grab(player, reference);
        release(player, reference);
    }
};

// ---- Moved references ------------------------------------------------------------

// The table holds its bound; a further reference is not tracked, a tracked
// one still follows its carrier, and a reference that leaves the world frees
// a place.
TEST(MovedReferences, TheTableHoldsAtMostItsBound) {
    WorldObjectStore store;
    for (std::uint32_t n = 0; n < max_moved_references; ++n) ASSERT_TRUE(store.move_to_cell(forged(n), sync_cellar));
    EXPECT_FALSE(store.move_to_cell(crate, sync_cellar));
    EXPECT_EQ(store.moved_cell_of(crate), nullptr);
    EXPECT_TRUE(store.move_to_cell(forged(0), sync_attic));
    EXPECT_EQ(*store.moved_cell_of(forged(0)), sync_attic);

    store.forget_reference(forged(1));
    EXPECT_TRUE(store.move_to_cell(crate, sync_cellar));
    EXPECT_EQ(*store.moved_cell_of(crate), sync_cellar);
}

// ---- Owned objects ---------------------------------------------------------------

// Beyond its 64 objects in flight, a thrower's release leaves the object to
// the cell's simulator; an object that comes to rest frees a place.
TEST_F(WorldObjectBoundsTest, APlayerOwnsAtMostItsBoundOfThrownObjects) {
    for (std::uint32_t n = 0; n < max_owned_objects_per_player; ++n) carry(2, placed(0x2000 + n));
    ASSERT_EQ(session.world_objects.owned_count(PlayerId{2}), max_owned_objects_per_player);

    const protocol::ReferenceIdentity last = placed(0x3000);
    carry(2, last);
    EXPECT_EQ(session.world_objects.owner_of(last), std::nullopt);
    const auto transform = [&](std::uint64_t sender, const protocol::ReferenceIdentity& reference,
                               bool at_rest = false) {
        protocol::ObjectTransform t;
        t.authority = PlayerId{sender};
        t.reference = reference;
        t.cell = sync_workshop;
        t.at_rest = at_rest;
        return session.update_object_transform(t);
    };
    EXPECT_THAT(ok(transform(2, last)), IsEmpty());
    EXPECT_EQ(describe(ok(transform(1, last))), "2:datagram 4:datagram");

    ok(transform(2, placed(0x2000), true));
    EXPECT_EQ(session.world_objects.owned_count(PlayerId{2}), max_owned_objects_per_player - 1);
    carry(2, last);
    EXPECT_EQ(session.world_objects.owner_of(last), PlayerId{2});
}

}  // namespace
}  // namespace vyr::server::testing
