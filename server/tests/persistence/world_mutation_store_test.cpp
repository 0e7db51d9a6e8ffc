#include <gtest/gtest.h>

#include <limits>

#include "persistence_fixture.hpp"
#include "session/world/world_mutation_store.hpp"

namespace vyr::server {
namespace {

using namespace testing;
using protocol::PlayerId;
using protocol::WorldMutationAxis;
using protocol::WorldMutationKind;
namespace kind = protocol::world_mutation_kind;

TEST(WorldMutationAxis, EachKindChangesItsOwnAspect) {
    const std::vector<std::pair<WorldMutationKind, WorldMutationAxis>> cases = {
        {kind::ReferenceRemoved{}, WorldMutationAxis::Existence},
        {kind::ReferenceCreated{}, WorldMutationAxis::Existence},
        {kind::ReferenceEnabled{}, WorldMutationAxis::Existence},
        {kind::OpenStateChanged{}, WorldMutationAxis::OpenState},
        {kind::LockStateChanged{}, WorldMutationAxis::LockState},
        {kind::HarvestStateChanged{}, WorldMutationAxis::HarvestState},
        {kind::ReferenceMoved{}, WorldMutationAxis::Transform},
        {kind::SplineConnected{}, WorldMutationAxis::SplineConnection},
        {kind::WorkshopMembershipChanged{}, WorldMutationAxis::WorkshopMembership},
        {kind::DestructionChanged{}, WorldMutationAxis::Destruction},
        {kind::ActorKilled{}, WorldMutationAxis::ActorLife},
        {kind::TrapArmedChanged{}, WorldMutationAxis::TrapArmed},
    };
    for (const auto& [k, axis] : cases) EXPECT_EQ(world_mutation_axis(k), axis) << k.tag();
}

TEST(WorldMutationStore, RecordsNumberFromOneAndKeepTheLatestPerAxis) {
    WorldMutationStore store;
    const auto& first = store.record(mutation(placed(), kind::ReferenceRemoved{}), PlayerId{1}, 4, 100);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.reporter, PlayerId{1});
    EXPECT_EQ(first.authority_generation, 4u);
    EXPECT_EQ(first.recorded_at_secs, 100u);
    EXPECT_EQ(store.record(mutation(placed(), kind::OpenStateChanged{true}), PlayerId{2}, 0, 101).sequence, 2u);
    EXPECT_EQ(store.record(mutation(placed(), kind::ReferenceEnabled{}), PlayerId{2}, 0, 102).sequence, 3u);

    // Re-enabling replaced the removal on the existence axis; both stay in the log.
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::Existence)->sequence, 3u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::OpenState)->sequence, 2u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::LockState), nullptr);
    EXPECT_EQ(store.next_sequence(), 4u);
}

TEST(WorldMutationStore, PlacedAndCreatedReferencesAreDistinctKeys) {
    WorldMutationStore store;
    store.record(mutation(placed(), kind::OpenStateChanged{true}), PlayerId{1}, 0, 0);
    EXPECT_EQ(store.latest_for_reference(created(0x20), WorldMutationAxis::OpenState), nullptr);
    EXPECT_EQ(store.latest_for_reference(placed(0x21), WorldMutationAxis::OpenState), nullptr);
}

TEST(WorldMutationStore, FromRecordsKeepsListOrderAndContinuesAfterTheHighestSequence) {
    const WorldMutationStore store =
        WorldMutationStore::from_records({open_record(9), open_record(5, 0x21), open_record(3)});
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(store.records()[0].sequence, 9u);
    EXPECT_EQ(store.records()[2].sequence, 3u);
    // The later record in the list is the latest, whatever its sequence.
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::OpenState)->sequence, 3u);
    EXPECT_EQ(store.next_sequence(), 10u);

    EXPECT_EQ(WorldMutationStore::from_records({}).next_sequence(), 1u);
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    WorldMutationStore full = WorldMutationStore::from_records({open_record(top)});
    EXPECT_EQ(full.next_sequence(), top);
}

}  // namespace
}  // namespace vyr::server
