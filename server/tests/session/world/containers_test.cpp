// Container operations of the session: who may read, seed and change a
// container, the corpse hold, and who hears of new contents.
//
// The world: players 1, 2 and 3 stand in the workshop (1 entered first and
// simulates it), player 4 stands in the cellar next door.
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/address_key.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::ContainerEntry;
using protocol::ContainerIdentity;
using protocol::ContainerSnapshot;
using protocol::ContainerStackIdentity;
using protocol::ContainerTransaction;
using protocol::ReferenceIdentity;
using protocol::WorldMutation;
using protocol::WorldMutationKind;
using SeedStatus = protocol::ContainerSeedStatus;
using Status = protocol::ContainerTransactionStatus;
using Direction = protocol::ContainerTransferDirection;

const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);

ReferenceIdentity placed(std::uint32_t form) {
    return ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, sync_workshop);
}
ContainerIdentity of(const ReferenceIdentity& reference) { return ContainerIdentity::StaticReference{reference}; }
ContainerEntry entry(std::uint32_t item, std::uint32_t count) {
    return ContainerEntry{ContainerStackIdentity{SyncFormId{"Base.esm", item}, {}}, count};
}
ContainerTransaction put(std::uint64_t op, const ContainerIdentity& container, std::uint64_t expected,
                         std::uint32_t count = 1) {
    return ContainerTransaction{
        op, container, expected, Direction::Put, ContainerStackIdentity{SyncFormId{"Base.esm", 1}, {}}, count};
}

const ReferenceIdentity chest = placed(0xC1);
const ReferenceIdentity raider = placed(0xA1);

class ContainersTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
    }

    ContainerSeedAnswer seed(std::uint64_t player, const ContainerIdentity& container,
                             std::vector<ContainerEntry> entries = {entry(1, 2)}) {
        return seed_container_snapshot_if_absent(session, PlayerId{player},
                                                 ContainerSnapshot{container, 0, std::move(entries)});
    }
    void kill(const ReferenceIdentity& actor) {
        const std::uint64_t generation = session.cells.authority_of(workshop)->generation;
        ok(report_world_mutation(session, PlayerId{1},
                                 {.mutation = WorldMutation{sync_workshop, actor, WorldMutationKind::ActorKilled{}},
                                  .authority_generation = generation}));
    }
};

TEST_F(ContainersTest, ThePlayersOwnInventoryIsNeverKept) {
    const ContainerIdentity inventories[] = {
        of(ReferenceIdentity::static_placed(SyncFormId{"Hostgame.dat", 0x14}, sync_workshop)),
        of(ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0x777}, sync_workshop,
                                            SyncFormId{"Hostgame.dat", 0x7})),
    };
    for (const ContainerIdentity& inventory : inventories) {
        const auto seeded = seed(1, inventory);
        EXPECT_EQ(seeded.result.status, SeedStatus::AlreadyExists);
        EXPECT_EQ(seeded.result.snapshot, (ContainerSnapshot{inventory, 0, {}}));
        const auto applied = apply_container_transaction_for_player(session, PlayerId{1}, put(1, inventory, 0));
        EXPECT_EQ(applied.result.status, Status::StaleRevision);
        EXPECT_EQ(applied.result.snapshot.revision, 0u);
        EXPECT_TRUE(applied.outbound.empty());
        EXPECT_EQ(container_snapshot_for(session, inventory), (ContainerSnapshot{inventory, 0, {}}));
    }
    EXPECT_EQ(session.containers.container_count(), 0u);
    EXPECT_EQ(session.containers.answers_kept_for(PlayerId{1}), 0u);  // refusals are not remembered
}

TEST_F(ContainersTest, SeedingNeedsAnObserverAndReachesTheCellAudience) {
    // The cellar player does not observe the workshop.
    const auto refused = seed(4, of(chest));
    EXPECT_EQ(refused.result.status, SeedStatus::NotCellAuthority);
    EXPECT_TRUE(refused.outbound.empty());

    // Any observer seeds a living container; the seeder hears too.
    const auto seeded = seed(2, of(chest), {entry(1, 3), entry(2, 0)});
    EXPECT_EQ(seeded.result.status, SeedStatus::Accepted);
    EXPECT_EQ(seeded.result.snapshot, (ContainerSnapshot{of(chest), 1, {entry(1, 3)}}));
    EXPECT_EQ(targets(messages_of<Ev::ContainerSnapshotUpdated>(seeded.outbound)), ids({1, 2, 3}));

    const auto again = seed(3, of(chest), {entry(9, 9)});
    EXPECT_EQ(again.result.status, SeedStatus::AlreadyExists);
    EXPECT_EQ(again.result.snapshot, seeded.result.snapshot);
    EXPECT_TRUE(again.outbound.empty());
}

TEST_F(ContainersTest, AFreshCorpseIsSeededByTheCellAuthority) {
    seed(2, of(raider), {entry(5, 1)});  // the living raider's pockets
    kill(raider);
    EXPECT_EQ(container_snapshot_for(session, of(raider)).revision, 0u);  // the old contents went with the kill

    const auto held = seed(2, of(raider));
    EXPECT_EQ(held.result.status, SeedStatus::HeldForCellAuthority);
    EXPECT_TRUE(held.outbound.empty());

    advance(1);
    const auto settled = seed(1, of(raider), {entry(7, 1)});
    EXPECT_EQ(settled.result.status, SeedStatus::Accepted);
    EXPECT_EQ(targets(messages_of<Ev::ContainerSnapshotUpdated>(settled.outbound)), ids({1, 2, 3}));
    // From now on anyone near may trade with the corpse.
    EXPECT_EQ(apply_container_transaction_for_player(session, PlayerId{2}, put(1, of(raider), 1)).result.status,
              Status::Committed);
}

TEST_F(ContainersTest, AnUnsettledCorpseWaitsForTheAuthorityBeyondTheHold) {
    kill(raider);
    advance(6);
    EXPECT_FALSE(session.containers.seed_is_held_for_cell_authority(of(raider), *now));
    EXPECT_EQ(seed(3, of(raider)).result.status, SeedStatus::HeldForCellAuthority);
    EXPECT_EQ(seed(1, of(raider)).result.status, SeedStatus::Accepted);
}

TEST_F(ContainersTest, ACommittedChangeReachesThePeersButNotTheReporter) {
    seed(1, of(chest), {entry(1, 3)});
    const auto committed = apply_container_transaction_for_player(session, PlayerId{2}, put(1, of(chest), 1));
    EXPECT_EQ(committed.result.status, Status::Committed);
    EXPECT_EQ(describe(committed.outbound), "1:ContainerSnapshotUpdated 3:ContainerSnapshotUpdated");
    EXPECT_EQ(event_as<Ev::ContainerSnapshotUpdated>(committed.outbound.front())->snapshot, committed.result.snapshot);

    // The same operation again, after another player's change, is answered
    // from memory; the peers are told the contents as they are now, never
    // the older first snapshot under a newer event number.
    const auto later = apply_container_transaction_for_player(session, PlayerId{3}, put(1, of(chest), 2));
    ASSERT_EQ(later.result.snapshot.revision, 3u);
    const auto repeated = apply_container_transaction_for_player(session, PlayerId{2}, put(1, of(chest), 7, 9));
    EXPECT_EQ(repeated.result, committed.result);
    EXPECT_EQ(describe(repeated.outbound), "1:ContainerSnapshotUpdated 3:ContainerSnapshotUpdated");
    for (const OutboundMessage& told : repeated.outbound) {
        EXPECT_EQ(event_as<Ev::ContainerSnapshotUpdated>(told)->snapshot, later.result.snapshot);
    }

    // Refusals tell nobody.
    EXPECT_TRUE(apply_container_transaction_for_player(session, PlayerId{2}, put(2, of(chest), 0)).outbound.empty());
}

// A runtime container belongs to nobody before the server hands out its id:
// nobody seeds it, puts into it or owns it, and once the actor is created
// its pockets are its cell authority's to seed (here its creator's).
TEST_F(ContainersTest, ARuntimeContainerNeedsItsServerReference) {
    const protocol::ServerRefId next{session.world_objects.next_server_ref_id()};
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{next};
    for (const std::uint64_t player : {1, 2, 4}) {
        EXPECT_EQ(seed(player, pockets).result.status, SeedStatus::NotCellAuthority);
        const auto applied = apply_container_transaction_for_player(session, PlayerId{player}, put(1, pockets, 0));
        EXPECT_EQ(applied.result.status, Status::StaleRevision);
        EXPECT_EQ(applied.result.snapshot, (ContainerSnapshot{pockets, 0, {}}));
        EXPECT_TRUE(applied.outbound.empty());
    }
    EXPECT_FALSE(session.containers.holds(pockets));
    EXPECT_EQ(session.containers.answers_kept_for(PlayerId{4}), 0u);  // refusals are not remembered

    protocol::CreateWorldReferenceRequest request;
    request.operation_id = 1;
    request.base = SyncFormId{"Base.esm", 0x55};
    request.cell = sync_workshop;
    const auto actor = create_actor_reference(session, PlayerId{1}, request);
    ASSERT_TRUE(actor.has_value());
    ASSERT_EQ(actor->reference.id, next);
    // A server-created actor's container is a corpse's until its authority
    // seeds it, whether by a seeding or by a first put; the same operation
    // goes on once the pockets exist.
    EXPECT_EQ(seed(2, pockets).result.status, SeedStatus::HeldForCellAuthority);
    EXPECT_EQ(apply_container_transaction_for_player(session, PlayerId{2}, put(1, pockets, 0)).result.status,
              Status::StaleRevision);
    const auto seeded = seed(1, pockets, {entry(3, 20)});
    EXPECT_EQ(seeded.result.status, SeedStatus::Accepted);
    EXPECT_EQ(seeded.result.snapshot, (ContainerSnapshot{pockets, 1, {entry(3, 20)}}));
    EXPECT_EQ(apply_container_transaction_for_player(session, PlayerId{2}, put(1, pockets, 1)).result.status,
              Status::Committed);
}

// Keys are free: the players of one address hold four players' shares of
// new containers however many of them connect, and a player from another
// address still brings containers into being.
TEST_F(ContainersTest, OneAddressHoldsFourPlayersSharesOfNewContainers) {
    session.containers = ContainerStateStore(ContainerBounds{.containers_per_player = 1});
    const auto connect_from = [&](std::uint64_t id, std::string_view address) {
        const std::string name = "key" + std::to_string(id);
        const PlayerIdentity identity{name, "https://avatars.example/" + name, address_block(address)};
        ASSERT_TRUE(connect_player(session, PlayerId{id}, identity).has_value());
    };
    for (std::uint64_t id = 11; id <= 16; ++id) connect_from(id, "203.0.113.7");
    connect_from(17, "2001:db8:1:2::17");

    std::vector<Status> statuses;
    for (std::uint64_t id = 11; id <= 17; ++id) {
        const ContainerTransactionAnswer answer = apply_container_transaction_for_player(
            session, PlayerId{id}, put(1, of(placed(0x1000 + static_cast<std::uint32_t>(id))), 0));
        statuses.push_back(answer.result.status);
        if (id == 15) {
            EXPECT_EQ(answer.refused_by, ContainerBound::BlockContainers);
        }
    }
    EXPECT_THAT(statuses,
                ::testing::ElementsAre(Status::Committed, Status::Committed, Status::Committed, Status::Committed,
                                       Status::CountOverflow, Status::CountOverflow, Status::Committed));
}

// A seed past the seeder's share is answered as other bounds are, naming
// the bound, not as a seed from a player the cell does not trust; a seed
// within it still gets its status.
TEST_F(ContainersTest, ASeedPastItsShareIsRejectedNamingTheBound) {
    session.containers = ContainerStateStore(ContainerBounds{.containers_per_player = 1});
    const auto seed_answer = [&](const ReferenceIdentity& reference) {
        return answer_seed_container_snapshot(session, PlayerId{1},
                                              {.snapshot = ContainerSnapshot{of(reference), 0, {entry(1, 2)}}});
    };
    const RequestAnswer first = seed_answer(chest);
    ASSERT_NE(first.response.get_if<protocol::ServerResponse::SeedContainerSnapshot>(), nullptr);
    EXPECT_EQ(first.response.get_if<protocol::ServerResponse::SeedContainerSnapshot>()->result.status,
              SeedStatus::Accepted);
    const RequestAnswer second = seed_answer(placed(0xC2));
    const auto* rejected = second.response.get_if<protocol::ServerResponse::Rejected>();
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->status, protocol::RequestRejectStatus::Rejected);
    EXPECT_EQ(rejected->message, "ContainerBoundReached(PlayerContainers)");
    EXPECT_FALSE(second.save);
    ASSERT_TRUE(second.refusal.has_value());
    EXPECT_EQ(seed(2, of(chest)).result.status, SeedStatus::AlreadyExists);
}

// Behind one address (a carrier-grade NAT) another user's keys push the
// block past its answers' budget, each key holding more than the honest
// player: they give up their own answers (kept as numbers where they
// committed, the numbers' room coming from the player holding the most),
// and the honest player's retry gets its first answer as it was given,
// although the crate changed since; nothing is put twice.
TEST_F(ContainersTest, ACoUsersKeysNeverPushOutAPlayersAnswerWhileTheyHoldMore) {
    ContainerStateStore sizing;
    sizing.apply_transaction_for_player(PlayerId{1}, put(1, of(placed(0x2001)), 0), 0);
    const std::size_t one = sizing.answer_cost();
    session.containers = ContainerStateStore(
        ContainerBounds{.answer_cost_per_player = 2 * one, .answer_cost = 64 * one, .committed_operations = 6});
    const auto connect_from = [&](std::uint64_t id) {
        const std::string name = "key" + std::to_string(id);
        const PlayerIdentity identity{name, "https://avatars.example/" + name, address_block("203.0.113.7")};
        ASSERT_TRUE(connect_player(session, PlayerId{id}, identity).has_value());
    };
    const auto transact = [&](std::uint64_t player, const ContainerTransaction& t) {
        return apply_container_transaction_for_player(session, PlayerId{player}, t).result;
    };
    connect_from(11);
    const ContainerIdentity crate = of(placed(0xC2));
    const protocol::ContainerTransactionResult first = transact(11, put(1, crate, 0));
    ASSERT_EQ(first.status, Status::Committed);
    for (std::uint64_t key = 21; key <= 40; ++key) {
        connect_from(key);
        for (std::uint64_t op = 1; op <= 2; ++op) {
            const auto own = of(placed(0x3000 + static_cast<std::uint32_t>(key * 2 + op)));
            ASSERT_EQ(transact(key, put(op, own, 0)).status, Status::Committed);
        }
    }
    ASSERT_EQ(transact(21, put(3, crate, 1)).status, Status::Committed);
    EXPECT_EQ(session.containers.answers_kept_for(PlayerId{11}), 1u);
    EXPECT_EQ(session.containers.committed_operations().size(), 6u);

    EXPECT_EQ(transact(11, put(1, crate, 0)), first);
    EXPECT_EQ(session.containers.snapshot_for(crate).revision, 2u);
}

}  // namespace
}  // namespace vyr::server::testing
