// Server-created references: the shared id counter, the world record and its
// relay, the actor path, refusals, and the bounded table of answers.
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

    const WorldReferenceCreation again = create_world(2, request(5));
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

// Behind one address (a carrier-grade NAT) another user's keys fill the
// answers: room comes from the player holding the most, and between players
// holding as many, from the one that came last, so the honest player's
// answer stays and its retry is a replay of the same reference.
TEST_F(CreatedReferenceTest, ACoUsersKeysDoNotPushOutAPlayersAnswer) {
    session.world_reference_answers = OperationAnswerTable(4);
    const auto connect_from = [&](std::uint64_t id, std::string_view address) {
        const std::string name = "key" + std::to_string(id);
        const PlayerIdentity identity{name, "https://avatars.example/" + name, address_block(address)};
        ASSERT_TRUE(connect_player(session, PlayerId{id}, identity).has_value());
        ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
    };
    connect_from(11, "203.0.113.7");
    const WorldReferenceCreation first = create_world(11, request(1));
    for (std::uint64_t key = 21; key <= 25; ++key) {
        connect_from(key, "203.0.113.7");
        create_world(key, request(1));
        create_world(key, request(2));
    }
    EXPECT_EQ(session.world_reference_answers.size(), 4u);
    EXPECT_EQ(session.world_reference_answers.kept_for(PlayerId{11}), 1u);
    const WorldReferenceCreation again = create_world(11, request(1));
    EXPECT_TRUE(again.answer.replayed);
    EXPECT_EQ(again.answer.reference, first.answer.reference);
}

// A full table makes room from the network holding the most (an IPv4 /24,
// an IPv6 /48), and within it from the player holding the most.
TEST(OperationAnswerTables, AFullTableMakesRoomFromTheHeaviestNetworksHeaviestPlayer) {
    OperationAnswerTable answers(6);
    const AddressBlock honest = address_block("198.51.100.9");
    const AddressBlock household = address_block("2001:db8:1:2::5");
    answers.remember(PlayerId{1}, honest, 1, 101);
    answers.remember(PlayerId{2}, household, 1, 201);
    answers.remember(PlayerId{2}, household, 2, 202);
    // Two addresses of one /24, and a /64 of a /48 holding the household's.
    answers.remember(PlayerId{5}, address_block("203.0.113.7"), 1, 501);
    answers.remember(PlayerId{5}, address_block("203.0.113.7"), 2, 502);
    answers.remember(PlayerId{6}, address_block("203.0.113.8"), 1, 601);
    EXPECT_EQ(answers.kept_for_network(address_block("203.0.113.99")), 3u);
    // Full: the /24 holds the most, player 5 the most in it, its oldest goes.
    answers.remember(PlayerId{7}, address_block("2001:db8:1:ff::1"), 1, 701);
    EXPECT_EQ(answers.find(PlayerId{5}, 1), std::nullopt);
    EXPECT_EQ(answers.find(PlayerId{5}, 2), 502u);
    // Now the /48 holds the most: player 2's oldest goes, not player 7's.
    answers.remember(PlayerId{6}, address_block("203.0.113.8"), 2, 602);
    EXPECT_EQ(answers.find(PlayerId{2}, 1), std::nullopt);
    EXPECT_EQ(answers.find(PlayerId{7}, 1), 701u);
    // The lone player's answer never went, and a kept answer is replaced.
    EXPECT_EQ(answers.find(PlayerId{1}, 1), 101u);
    answers.remember(PlayerId{1}, honest, 1, 102);
    EXPECT_EQ(answers.find(PlayerId{1}, 1), 102u);
    EXPECT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers.kept_for(PlayerId{6}), 2u);
    // What a save takes back restores the same answers.
    OperationAnswerTable restored(6);
    restored.restore(answers.saved(), [](PlayerId) { return AddressBlock{}; });
    for (const OperationAnswerRecord& record : answers.saved())
        EXPECT_EQ(restored.find(record.player, record.operation_id), record.value);
    EXPECT_EQ(restored.size(), 6u);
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
