// A full identity table and a full quest table make room from the address
// block holding the most, so a client with free keys on a few addresses
// cannot lock new players or their quests out; and what bounds a block's new
// identities, and the quest numbers told to clients, survive a restart.
#include <gtest/gtest.h>

#include <string>

#include "base/address_key.hpp"
#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "session/connection_commands.hpp"
#include "session/core/durable_state.hpp"
#include "session/core/session_clock.hpp"
#include "session/progress/quest_commands.hpp"

namespace vyr::server::testing {
namespace {

IdentityKey numbered(std::uint32_t n) {
    protocol::PublicKey key{};
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0x5A;
    return IdentityKey::local(key);
}

protocol::QuestProgress quest(std::uint32_t id, std::uint32_t local_sequence) {
    protocol::QuestProgress progress;
    progress.quest = SyncFormId{"Base.esm", id};
    progress.editor_id = "MQ" + std::to_string(id);
    progress.stage = 10;
    progress.local_sequence = local_sequence;
    return progress;
}

class IdentityRoomTest : public SessionTest {
protected:
    void SetUp() override { session.quests = QuestStateStore::from_durable_records(every_quest(), {}); }

    std::expected<ConnectedPlayer, SessionError> connect(std::uint32_t n, const AddressBlock& block) {
        return connect_player_with_identity(session, numbered(n), PlayerIdentity{"p", "", block});
    }
    // Whether the report was stored as a new quest of the player (a refusal
    // is answered with an event).
    bool report(PlayerId player, std::uint32_t id, std::uint32_t local_sequence) {
        const std::vector<PlayerId> own{player};
        const std::size_t before = session.quests.records_for(own).size();
        const auto reported = report_quest_progress(session, player, {.progress = quest(id, local_sequence)});
        return reported.has_value() && session.quests.records_for(own).size() > before;
    }
};

// Eight addresses each bring their hourly share of new keys for 32 hours,
// every key reporting one quest: both tables are full. A player from another
// address still gets in and stores its quests, and what it holds stays
// while the eight keep going.
TEST_F(IdentityRoomTest, EightAddressesThatFillBothTablesCostANewPlayerNothing) {
    const std::uint64_t hourly = PlayerTable::new_identities_per_player_hour * players_per_address_block;
    const auto griefer = [](std::uint32_t i) { return address_block(fmt::format("198.51.{}.1", 100 + i)); };
    std::uint32_t n = 0;
    // Until the tables are full, every key gets in and stores its quest;
    // after, they still get in, but a block's quest share may refuse them.
    const auto griefer_hour = [&](bool filling) {
        for (std::uint32_t block = 0; block < 8; ++block) {
            for (std::uint64_t i = 0; i < hourly; ++i) {
                const auto joined = connect(n++, griefer(block));
                ASSERT_TRUE(joined.has_value()) << n;
                const bool stored = report(joined->player_id, 1, 1);
                if (filling) {
                    ASSERT_TRUE(stored) << n;
                }
                ASSERT_TRUE(disconnect_player(session, joined->player_id).has_value());
            }
        }
        advance(PlayerTable::new_identity_window_secs);
    };
    for (std::uint64_t hour = 0; hour * 8 * hourly < PlayerTable::max_identities; ++hour) griefer_hour(true);
    ASSERT_EQ(session.players.identity_count(), PlayerTable::max_identities);
    ASSERT_EQ(session.quests.size(), QuestStateStore::max_quests);

    const AddressBlock home = address_block("203.0.113.7");
    const auto honest = connect(1'000'000, home);
    ASSERT_TRUE(honest.has_value());
    const PlayerId player = honest->player_id;
    for (std::uint32_t id = 1; id <= 20; ++id) EXPECT_TRUE(report(player, id, id)) << id;
    ASSERT_TRUE(disconnect_player(session, player).has_value());

    griefer_hour(false);
    EXPECT_EQ(session.players.player_of_identity(numbered(1'000'000)), player);
    EXPECT_EQ(session.quests.quests_made_from(home), 20u);
    const std::vector<PlayerId> party{player};
    EXPECT_EQ(session.quests.records_for(party).size(), 20u);
    EXPECT_LE(session.quests.size(), QuestStateStore::max_quests);
}

// A block that made its hour's share before a save is still held to it after
// the restart; another block is not.
TEST(IdentityWindowRestore, ABlocksHourlyShareSurvivesARestart) {
    const std::uint64_t started = unix_now_secs();
    Session before{[started] { return started; }};
    const AddressBlock home = address_block("203.0.113.7");
    const std::uint64_t hourly = PlayerTable::new_identities_per_player_hour * players_per_address_block;
    for (std::uint32_t n = 0; n < hourly; ++n) {
        ASSERT_TRUE(connect_player_with_identity(before, numbered(n), PlayerIdentity{"p", "", home}).has_value());
    }
    const protocol::Bytes file = encode_server_save_game(save_game_source(before)).value();
    auto after = SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value());

    const auto refused = after.connect_player_with_identity(numbered(hourly), PlayerIdentity{"p", "", home});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError{session_errors::NewIdentityRefused{true}});
    EXPECT_TRUE(
        after.connect_player_with_identity(numbered(hourly + 1), PlayerIdentity{"p", "", address_block("198.51.100.1")})
            .has_value());
    // A known identity of the block still gets back in.
    EXPECT_TRUE(after.connect_player_with_identity(numbered(0), PlayerIdentity{"p", "", home}).has_value());
}

// The quests of a forgotten identity are dropped; the number the last of
// them was told is not handed out again after a restart, through the
// start-up's policy change too.
TEST(IdentityWindowRestore, QuestNumbersOfAForgottenIdentityAreNotHandedOutAgain) {
    Session before;
    before.quests = QuestStateStore::from_durable_records(every_quest(), {});
    const PlayerId a = connect_player_with_identity(before, numbered(1), profile("a")).value().player_id;
    const PlayerId b = connect_player_with_identity(before, numbered(2), profile("b")).value().player_id;
    ASSERT_TRUE(report_quest_progress(before, a, {.progress = quest(1, 1)}).has_value());
    ASSERT_TRUE(report_quest_progress(before, b, {.progress = quest(1, 1)}).has_value());
    ASSERT_EQ(before.quests.next_sequence(), 3u);
    before.quests.forget_player(b);
    ASSERT_EQ(before.quests.size(), 1u);

    const protocol::Bytes file = encode_server_save_game(save_game_source(before)).value();
    SyncPolicies policies;
    policies.quests = every_quest();
    auto after =
        SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value(), policies);
    after.set_quest_sync_policy(every_quest());
    EXPECT_EQ(after.session().quests.next_sequence(), 3u);
}

}  // namespace
}  // namespace vyr::server::testing
