// Server-created references: the shared id counter, the world record and its
// relay, the actor path, refusals, and the per-player answer window.
//
// The world: players 1 and 2 stand in the workshop (1 entered first and
// simulates it), player 3 stands in the cellar next door.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using protocol::CreateWorldReferenceRequest;
using protocol::ReferenceIdentity;
using protocol::ServerRefId;
using protocol::WorldMutationKind;
namespace E = session_errors;

const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);
const SyncCellId sync_unknown = sync_interior(0x999);
const SyncFormId lamp{"Base.esm", 0x55};

CreateWorldReferenceRequest request(std::uint64_t operation_id, const SyncCellId& cell = sync_workshop) {
    CreateWorldReferenceRequest r;
    r.operation_id = operation_id;
    r.base = lamp;
    r.cell = cell;
    r.position = Vec3{1, 2, 3};
    r.count = 1;
    return r;
}

class CreatedReferenceTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 3; ++id) admit(id);
        ok(enter_cell_as(session, PlayerId{1}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{2}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{3}, cellar, sync_cellar));
    }

    WorldReferenceCreation create_world(std::uint64_t creator, const CreateWorldReferenceRequest& r) {
        auto created = create_world_reference(session, PlayerId{creator}, r);
        EXPECT_TRUE(created.has_value()) << (created ? std::string() : fmt::format("{:?}", created.error()));
        return created ? std::move(*created) : WorldReferenceCreation{};
    }
    CreatedReference create_actor(std::uint64_t creator, const CreateWorldReferenceRequest& r) {
        auto created = create_actor_reference(session, PlayerId{creator}, r);
        EXPECT_TRUE(created.has_value()) << (created ? std::string() : fmt::format("{:?}", created.error()));
        return created ? std::move(*created) : CreatedReference{};
    }
};

TEST_F(CreatedReferenceTest, WorldCreationIsRecordedToldToPeersAndSharesTheCounterWithActors) {
    const WorldReferenceCreation world = create_world(2, request(7));
    const ReferenceIdentity expected = ReferenceIdentity::server_created(ServerRefId{1}, sync_workshop, lamp);
    EXPECT_EQ(world.answer.reference, expected);
    EXPECT_EQ(world.answer.operation_id, 7u);
    EXPECT_FALSE(world.answer.replayed);

    ASSERT_EQ(session.world_mutations.size(), 1u);
    const auto& record = session.world_mutations.at(0);
    EXPECT_EQ(record.mutation.cell, sync_workshop);
    EXPECT_EQ(record.mutation.reference, expected);
    EXPECT_EQ(record.reporter, PlayerId{2});
    EXPECT_EQ(record.authority_generation, 0u);
    EXPECT_EQ(record.recorded_at_secs, *now);
    const auto* created = record.mutation.kind.get_if<WorldMutationKind::ReferenceCreated>();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->position, (Vec3{1, 2, 3}));

    // Player 1 shares the cell; the creator and the cellar hear nothing.
    const auto applied = messages_of<Ev::WorldMutationApplied>(world.outbound);
    EXPECT_EQ(targets(applied), ids({1}));
    EXPECT_EQ(world.outbound.size(), 1u);
    ASSERT_NE(session.world_objects.server_reference(ServerRefId{1}), nullptr);

    // The actor takes the next id of the same counter, and nothing else.
    const CreatedReference actor = create_actor(1, request(7));
    EXPECT_EQ(actor.reference, ReferenceIdentity::server_created(ServerRefId{2}, sync_workshop, lamp));
    EXPECT_FALSE(actor.replayed);
    EXPECT_TRUE(session.world_objects.is_server_actor(ServerRefId{2}));
    EXPECT_FALSE(session.world_objects.is_server_actor(ServerRefId{1}));
    EXPECT_EQ(session.world_mutations.size(), 1u);
    EXPECT_EQ(session.world_objects.next_server_ref_id(), 3u);
}

TEST_F(CreatedReferenceTest, WorkshopMembershipFollowsTheCreationForEveryPeer) {
    ok(enter_cell_as(session, PlayerId{3}, workshop, sync_workshop));
    CreateWorldReferenceRequest r = request(1);
    r.workshop = protocol::WorkshopMembership{SyncFormId{"Base.esm", 0x77}, SyncFormId{"Base.esm", 0x78}};
    const WorldReferenceCreation world = create_world(1, r);

    ASSERT_EQ(session.world_mutations.size(), 2u);
    const auto& creation = session.world_mutations.at(0);
    const auto& membership = session.world_mutations.at(1);
    EXPECT_EQ(membership.sequence, creation.sequence + 1);
    EXPECT_EQ(membership.recorded_at_secs, creation.recorded_at_secs);
    const auto* changed = membership.mutation.kind.get_if<WorldMutationKind::WorkshopMembershipChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->workshop, (SyncFormId{"Base.esm", 0x77}));
    EXPECT_EQ(changed->recipe, (SyncFormId{"Base.esm", 0x78}));

    // Per peer: the creation's record, then the membership's.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // (peer, record sequence)
    for (const OutboundMessage& m : world.outbound) {
        const auto* applied = event_as<Ev::WorldMutationApplied>(m);
        ASSERT_NE(applied, nullptr);
        told.emplace_back(m.target.value, applied->record.sequence);
    }
    std::stable_sort(told.begin(), told.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_THAT(told, ElementsAre(std::pair{2u, creation.sequence}, std::pair{2u, membership.sequence},
                                  std::pair{3u, creation.sequence}, std::pair{3u, membership.sequence}));
}

TEST_F(CreatedReferenceTest, RepeatedOperationIdGetsItsFirstAnswerWithoutAnyCheck) {
    const WorldReferenceCreation first = create_world(2, request(5));
    // The creator has left the cell since: a replay is answered all the same.
    ok(leave_cell(session, PlayerId{2}, {.player_id = PlayerId{2}}));
    const std::size_t records = session.world_mutations.size();

    const WorldReferenceCreation again = create_world(2, request(5, sync_unknown));
    EXPECT_EQ(again.answer.reference, first.answer.reference);
    EXPECT_TRUE(again.answer.replayed);
    EXPECT_THAT(again.outbound, IsEmpty());
    EXPECT_EQ(session.world_mutations.size(), records);
    EXPECT_EQ(session.world_objects.next_server_ref_id(), 2u);

    // Scoped per player and per kind: these are new requests.
    EXPECT_EQ(create_world(1, request(5)).answer.reference.id, ServerRefId{2});
    EXPECT_EQ(create_actor(1, request(5)).reference.id, ServerRefId{3});
    const CreatedReference actor_again = create_actor(1, request(5));
    EXPECT_EQ(actor_again.reference.id, ServerRefId{3});
    EXPECT_TRUE(actor_again.replayed);
}

TEST_F(CreatedReferenceTest, AnswersOutliveTheConnection) {
    const WorldReferenceCreation first = create_world(2, request(5));
    ok(disconnect_player(session, PlayerId{2}));
    admit(2);
    const WorldReferenceCreation again = create_world(2, request(5));
    EXPECT_TRUE(again.answer.replayed);
    EXPECT_EQ(again.answer.reference, first.answer.reference);
}

TEST_F(CreatedReferenceTest, TheAnswerWindowKeepsEachPlayersLatestOperations) {
    const std::size_t window = session.world_reference_answers.window();
    ASSERT_EQ(window, 1000u);
    for (std::uint64_t op = 1; op <= window + 1; ++op) create_world(2, request(op));
    EXPECT_EQ(session.world_reference_answers.kept_for(PlayerId{2}), window);

    // The newest and the oldest still kept replay; the one pushed out is new.
    EXPECT_TRUE(create_world(2, request(window + 1)).answer.replayed);
    EXPECT_TRUE(create_world(2, request(2)).answer.replayed);
    const std::uint64_t next = session.world_objects.next_server_ref_id();
    const WorldReferenceCreation forgotten = create_world(2, request(1));
    EXPECT_FALSE(forgotten.answer.replayed);
    EXPECT_EQ(forgotten.answer.reference.id, ServerRefId{next});
    // Another player's window is its own.
    EXPECT_EQ(session.world_reference_answers.kept_for(PlayerId{1}), 0u);
    EXPECT_FALSE(create_world(1, request(3)).answer.replayed);
}

// The windows are bounded as a whole: one address block keeps four windows'
// worth of answers, its own oldest forgotten first, and the server keeps
// its bound, anyone's oldest forgotten first.
TEST(ReferenceAnswerWindows, AnAddressBlockAndTheServerKeepTheirBounds) {
    ReferenceAnswerWindow answers(2, 10);
    const AddressBlock home = address_block("203.0.113.7");
    const auto reference = [](std::uint64_t id) {
        return ReferenceIdentity::server_created(ServerRefId{id}, sync_interior(0x100), SyncFormId{"Base.esm", 0x55});
    };
    // Five keys on one address, two answers each: the block keeps eight,
    // the first key's answers went first.
    for (std::uint64_t player = 1; player <= 5; ++player) {
        for (std::uint64_t op = 1; op <= 2; ++op)
            answers.remember(PlayerId{player}, home, op, reference(10 * player + op));
    }
    EXPECT_EQ(answers.kept_for_block(home), 8u);
    EXPECT_EQ(answers.find(PlayerId{1}, 1), nullptr);
    EXPECT_EQ(answers.find(PlayerId{1}, 2), nullptr);
    EXPECT_EQ(*answers.find(PlayerId{5}, 2), reference(52));
    // Others past the server's ten: the oldest answers go, the block's first.
    for (std::uint64_t player = 6; player <= 8; ++player) {
        answers.remember(PlayerId{player}, address_block("198.51.100." + std::to_string(player)), 1, reference(player));
    }
    EXPECT_EQ(answers.size(), 10u);
    EXPECT_EQ(answers.find(PlayerId{2}, 1), nullptr);
    EXPECT_NE(answers.find(PlayerId{2}, 2), nullptr);
    EXPECT_EQ(answers.kept_for_block(home), 7u);
    EXPECT_EQ(answers.kept_for(PlayerId{2}), 1u);
}

struct RefusalCase {
    std::string name;
    bool actor;
    std::uint64_t creator;
    SyncCellId cell;
    SessionError error;
};

TEST_F(CreatedReferenceTest, RefusalsTakeNoIdAndRecordNothing) {
    session.cells.learn_sync_cell(sync_interior(0x300), interior(0x300));  // known, simulated by nobody
    const std::vector<RefusalCase> cases = {
        {"world: unknown player", false, 9, sync_workshop, E::PlayerNotConnected{PlayerId{9}}},
        {"world: unmapped cell", false, 1, sync_unknown, E::UnknownCell{}},
        {"world: creator elsewhere", false, 3, sync_workshop, E::PlayerNotInCell{PlayerId{3}}},
        {"actor: unknown player", true, 9, sync_workshop, E::PlayerNotConnected{PlayerId{9}}},
        {"actor: unmapped cell", true, 1, sync_unknown, E::UnknownCell{}},
        {"actor: observer, not simulator", true, 2, sync_workshop, E::NotCellAuthority{PlayerId{2}, PlayerId{1}}},
        {"actor: nobody simulates", true, 1, sync_interior(0x300), E::NotCellAuthority{PlayerId{1}, std::nullopt}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SessionError> error;
        if (c.actor) {
            auto created = create_actor_reference(session, PlayerId{c.creator}, request(40, c.cell));
            if (!created) error = created.error();
        } else {
            auto created = create_world_reference(session, PlayerId{c.creator}, request(40, c.cell));
            if (!created) error = created.error();
        }
        EXPECT_EQ(error, std::optional<SessionError>{c.error});
    }
    EXPECT_EQ(session.world_objects.next_server_ref_id(), 1u);
    EXPECT_EQ(session.world_mutations.size(), 0u);
    // A refused operation id was not remembered: once the cause is gone it
    // creates.
    ok(enter_cell_as(session, PlayerId{3}, workshop, sync_workshop));
    EXPECT_FALSE(create_world(3, request(40)).answer.replayed);
}

// The counter stops at its largest value. A restored counter there may mean
// that saved state already names that id, so it is not handed out.
TEST(CreatedReferenceIds, TheCounterStopsAtItsLargestValue) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const auto session_from = [](std::uint64_t next) {
        Session s = with_interest_radius_and_world_mutations(250, WorldMutationStore{}, ServerRefId{next});
        admit_player(s, PlayerId{1});
        EXPECT_TRUE(
            enter_cell(s, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = workshop, .sync_cell_id = sync_workshop})
                .has_value());
        return s;
    };
    Session below = session_from(top - 1);
    EXPECT_EQ(create_world_reference(below, PlayerId{1}, request(1))->answer.reference.id, ServerRefId{top - 1});
    EXPECT_EQ(create_actor_reference(below, PlayerId{1}, request(2))->reference.id, ServerRefId{top});
    const auto spent = create_world_reference(below, PlayerId{1}, request(3));
    ASSERT_FALSE(spent.has_value());
    EXPECT_EQ(spent.error(), SessionError{E::ServerReferenceIdsExhausted{}});
    EXPECT_EQ(below.world_mutations.size(), 1u);

    Session at_top = session_from(top);
    const auto refused = create_actor_reference(at_top, PlayerId{1}, request(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError{E::ServerReferenceIdsExhausted{}});
}

}  // namespace
}  // namespace vyr::server::testing
