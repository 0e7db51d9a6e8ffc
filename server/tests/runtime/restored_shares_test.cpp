// What players brought in stays charged to them and to the address block
// they brought it in from across a restart: the session's save is written
// (the current version), read back, and a session rebuilt from it as the
// server does at start-up, with small container shares.
#include <gtest/gtest.h>

#include <string>

#include "base/address_key.hpp"
#include "persistence/server_save_game.hpp"
#include "runtime_fixture.hpp"
#include "session/connection_commands.hpp"
#include "session/core/durable_state.hpp"
#include "session/progress/quest_commands.hpp"
#include "session/world/container_commands.hpp"

namespace vyr::server::testing {
namespace {

using protocol::ContainerIdentity;
using protocol::ContainerTransaction;
using protocol::ReferenceIdentity;
using protocol::SyncFormId;
using Status = protocol::ContainerTransactionStatus;

const AddressBlock home = address_block("203.0.113.7");
const AddressBlock away = address_block("198.51.100.1");
constexpr ContainerBounds one_container_each{.containers_per_player = 1};

ContainerIdentity chest(std::uint32_t id) {
    return ContainerIdentity::StaticReference{
        ReferenceIdentity::static_placed(SyncFormId{"Base.esm", id}, protocol::SyncCellId::interior({"Base.esm", 9}))};
}

ContainerTransaction put(std::uint64_t op, const ContainerIdentity& container, std::uint64_t expected,
                         std::uint32_t item) {
    return ContainerTransaction{
        op, container, expected, protocol::ContainerTransferDirection::Put, {SyncFormId{"Base.esm", item}, {}}, 1};
}

PlayerId connect(Session& session, std::uint8_t key, const AddressBlock& block) {
    const std::string name = "key" + std::to_string(key);
    return connect_player_with_identity(session, local_key(key), PlayerIdentity{name, "", block}).value().player_id;
}

// The save file of `before`, as a version 8 file when `as_v8` (no player
// blocks, no container payers), and a session rebuilt from it.
Session restart(const Session& before, bool as_v8 = false) {
    protocol::Bytes file = encode_server_save_game(save_game_source(before)).value();
    if (as_v8) {
        ServerSaveGame older = decode_server_save_game(file).value();
        older.player_blocks.clear();
        older.container_payers.clear();
        older.new_identities.clear();
        older.world_reference_answers.clear();
        older.actor_reference_answers.clear();
        older.committed_container_operations.clear();
        older.cell_names.clear();
        file = encode_server_save_game(older).value();
        file[4] = 8;
        // The two empty sections version 9 added, version 10's empty
        // section, quest counter and world-mutation sequence, version 11's
        // empty section, version 12's three, version 13's one, version 14's
        // counter and the empty sections of versions 15 and 16.
        file.resize(file.size() - 104);
    }
    ServerSaveGame save = decode_server_save_game(file).value();
    const PlayerBlocks blocks(save.player_blocks);
    Session session = with_interest_radius_and_durable_stores(
        0.0f, WorldMutationStore::from_records(std::move(save.world_mutations), blocks.lookup()),
        EnvironmentStateStore{},
        ContainerStateStore::from_durable_state(std::move(save.containers), std::move(save.container_operations),
                                                one_container_each, save.container_payers, blocks.lookup()),
        QuestStateStore::from_durable_records(every_quest(), std::move(save.quests), blocks.lookup()),
        GlobalVariableStore{}, protocol::ServerRefId{1});
    restore_identity_sessions(session, std::move(save.identity_sessions), save.next_player_id, blocks);
    return session;
}

// Four keys on one address fill its share of new containers (one each);
// one of them also adds a stack to another's container.
class RestoredContainerShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        before.containers = ContainerStateStore(one_container_each);
        for (std::uint8_t key = 1; key <= 4; ++key) {
            const PlayerId player = connect(before, key, home);
            ASSERT_EQ(apply(before, player, put(1, chest(key), 0, 1)), Status::Committed);
        }
        first_own_cost = before.containers.container_cost_for(PlayerId{1});
        ASSERT_EQ(apply(before, PlayerId{1}, put(2, chest(2), 1, 7)), Status::Committed);
        ASSERT_EQ(refusal(before, connect(before, 5, home), put(1, chest(5), 0, 1)), ContainerBound::BlockContainers);
    }
    static Status apply(Session& session, PlayerId player, const ContainerTransaction& t) {
        return apply_container_transaction_for_player(session, player, t).result.status;
    }
    static std::optional<ContainerBound> refusal(Session& session, PlayerId player, const ContainerTransaction& t) {
        return apply_container_transaction_for_player(session, player, t).refused_by;
    }

    Session before;
    std::size_t first_own_cost = 0;
};

TEST_F(RestoredContainerShareTest, AnAddressThatFilledItsShareIsStillRefusedAfterARestart) {
    Session after = restart(before);
    // Charged exactly as before: the containers, the stacks and their cost.
    EXPECT_EQ(after.containers.containers_brought_by(home), 4u);
    EXPECT_EQ(after.containers.container_cost_for(home), before.containers.container_cost_for(home));
    for (std::uint64_t id = 1; id <= 4; ++id)
        EXPECT_EQ(after.containers.container_cost_for(PlayerId{id}), before.containers.container_cost_for(PlayerId{id}))
            << id;

    // The address is refused whatever key it uses, a player is held to its
    // own share, and another address still creates.
    // (Key 5's refused operation 1 is remembered: it tries operation 2.)
    EXPECT_EQ(refusal(after, connect(after, 5, home), put(2, chest(5), 0, 1)), ContainerBound::BlockContainers);
    EXPECT_EQ(refusal(after, connect(after, 6, home), put(1, chest(6), 0, 1)), ContainerBound::BlockContainers);
    EXPECT_EQ(refusal(after, connect(after, 1, away), put(3, chest(11), 0, 1)), ContainerBound::PlayerContainers);
    EXPECT_EQ(apply(after, connect(after, 7, away), put(1, chest(7), 0, 1)), Status::Committed);

    // Taking the stack player 1 added gives back exactly what it was charged.
    protocol::ContainerTransaction take = put(4, chest(2), 2, 7);
    take.direction = protocol::ContainerTransferDirection::Take;
    ASSERT_EQ(apply(after, PlayerId{1}, take), Status::Committed);
    EXPECT_EQ(after.containers.container_cost_for(PlayerId{1}), first_own_cost);

    // A second restart charges the same again.
    const Session again = restart(after);
    EXPECT_EQ(again.containers.container_cost_for(home), after.containers.container_cost_for(home));
    EXPECT_EQ(again.containers.containers_brought_by(away), 1u);
}

TEST_F(RestoredContainerShareTest, AVersion8SaveStillLoadsWithItsContainersChargedToNobody) {
    Session after = restart(before, true);
    EXPECT_EQ(after.containers.container_count(), 4u);
    EXPECT_EQ(after.containers.containers_brought_by(home), 0u);
    EXPECT_EQ(after.containers.container_cost_for(PlayerId{1}), 0u);
    EXPECT_EQ(apply(after, connect(after, 5, home), put(2, chest(5), 0, 1)), Status::Committed);
}

TEST(RestoredShares, QuestsAndMutationRecordsStayChargedToTheirAddress) {
    Session before;
    before.quests = QuestStateStore::from_durable_records(every_quest(), {});
    const PlayerId player = connect(before, 1, home);
    for (std::uint32_t quest = 1; quest <= 3; ++quest) {
        protocol::QuestProgress progress;
        progress.quest = SyncFormId{"Base.esm", quest};
        progress.editor_id = "MQ0" + std::to_string(quest);
        progress.stage = 10;
        progress.local_sequence = quest;
        ASSERT_TRUE(report_quest_progress(before, player, {.progress = progress}).has_value());
    }
    ASSERT_EQ(before.quests.quests_made_from(home), 3u);
    const protocol::SyncCellId cell = protocol::SyncCellId::interior({"Base.esm", 9});
    before.world_mutations.record({cell, ReferenceIdentity::static_placed({"Base.esm", 0x20}, cell),
                                   protocol::WorldMutationKind::OpenStateChanged{true}},
                                  player, 1, 0, home);
    ASSERT_GT(before.world_mutations.cost_of(home), 0u);

    Session after = restart(before);
    EXPECT_EQ(after.quests.quests_made_from(home), 3u);
    EXPECT_EQ(after.world_mutations.cost_of(home), before.world_mutations.cost_of(home));
    EXPECT_EQ(after.world_mutations.cost_of(player), before.world_mutations.cost_of(player));
    // The start-up's policy change keeps the charges of the quests it keeps.
    after.quests.set_policy(every_quest());
    EXPECT_EQ(after.quests.quests_made_from(home), 3u);

    const Session older = restart(before, true);
    EXPECT_EQ(older.quests.quests_made_from(home), 0u);
    EXPECT_EQ(older.world_mutations.cost_of(home), 0u);
}

// Key 1 fills its address's share of a cell's world-mutation records, and
// leaves; then the identity table is full and key 1, idle longest on the
// address holding the most identities, is forgotten to make room. Its
// records stay charged to its address, across a restart and the next: the
// address is still refused one more record in that cell, another is not.
TEST(RestoredShares, AForgottenIdentitysRecordsStayChargedToItsAddress) {
    Session before;
    const protocol::SyncCellId cell = protocol::SyncCellId::interior({"Base.esm", 9});
    const auto open_door = [&cell](std::uint32_t door) {
        return protocol::WorldMutation{cell, ReferenceIdentity::static_placed({"Base.esm", door}, cell),
                                       protocol::WorldMutationKind::OpenStateChanged{true}};
    };
    for (std::uint8_t key = 1; key <= 5; ++key) connect(before, key, home);
    for (std::uint32_t door = 0; door < max_world_mutations_per_cell_per_address_block; ++door)
        before.world_mutations.record(open_door(0x1000 + door), PlayerId{1}, 1, 0, home);
    const std::vector<protocol::WorldMutation> one_more{open_door(0x100)};
    ASSERT_EQ(before.world_mutations.refusal(one_more, PlayerId{2}, home), WorldMutationBound::CellAddressBlock);
    for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(disconnect_player(before, PlayerId{id}).has_value());
    // Four identities from each of many other addresses, each in a /24 of
    // its own: the home's five stay the most, whichever network is weighed.
    for (std::uint32_t n = 0; before.players.identity_count() < PlayerTable::max_identities; ++n) {
        protocol::PublicKey key{};
        for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
        key[31] = 0xA5;
        const AddressBlock other{0x64000000u + ((n / 4) << 8), 4};
        const auto joined =
            connect_player_with_identity(before, IdentityKey::local(key), PlayerIdentity{"p", "", other});
        ASSERT_TRUE(joined.has_value()) << n;
        ASSERT_TRUE(disconnect_player(before, joined->player_id).has_value());
    }
    connect(before, 200, away);
    ASSERT_FALSE(before.players.player_of_identity(local_key(1)).has_value());
    ASSERT_TRUE(before.players.player_of_identity(local_key(2)).has_value());

    const Session after = restart(before);
    EXPECT_EQ(after.world_mutations.refusal(one_more, PlayerId{2}, home), WorldMutationBound::CellAddressBlock);
    const Session again = restart(after);
    EXPECT_EQ(again.world_mutations.refusal(one_more, PlayerId{2}, home), WorldMutationBound::CellAddressBlock);
    EXPECT_EQ(again.world_mutations.refusal(one_more, PlayerId{3}, away), std::nullopt);
}

}  // namespace
}  // namespace vyr::server::testing
