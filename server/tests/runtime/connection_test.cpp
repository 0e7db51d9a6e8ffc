#include <gmock/gmock.h>

#include <set>

#include "log/log.hpp"
#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class ConnectionTest : public SessionTest {
protected:
    std::expected<ConnectedPlayer, SessionError> connect(std::uint8_t key, std::string name = "") {
        if (name.empty()) name = fmt::format("p{}", key);
        return connect_player_with_identity(session, local_key(key), profile(name));
    }
    Messages join(std::uint8_t key) {
        auto joined = connect(key);
        EXPECT_TRUE(joined.has_value()) << fmt::format("{:?}", joined.error());
        return joined ? std::move(joined->messages) : Messages{};
    }
    static std::uint64_t id_of(const std::expected<ConnectedPlayer, SessionError>& r) {
        return r ? r->player_id.value : 0;
    }
};

TEST_F(ConnectionTest, JoinGoldenSequence) {
    // The first player also becomes the global-time environment simulator.
    EXPECT_THAT(golden(join(1)),
                ElementsAre("1:IdentityAccepted#5", "1:GameplayRulesUpdated#1", "1:AdminStatusUpdated#2",
                            "1:PlayerJoined#3", "1:EnvironmentSimulatorAssigned#4"));
    // Everyone gets the second player's PlayerJoined, and it is told who
    // holds the global-time lease.
    EXPECT_THAT(golden(join(2)),
                ElementsAre("2:IdentityAccepted#10", "2:GameplayRulesUpdated#6", "2:AdminStatusUpdated#7",
                            "1:PlayerJoined#8", "2:PlayerJoined#8", "2:EnvironmentSimulatorAssigned#9"));
}

TEST_F(ConnectionTest, LeaveGoldenSequence) {
    join(1);
    join(2);
    const CellId cell = interior(0x10);
    ok(enter_cell_as(session, PlayerId{1}, cell));
    ok(enter_cell_as(session, PlayerId{2}, cell));

    // 1 simulates the cell and holds the global-time lease: both pass to 2.
    // The cell events carry the cell's numbers, the rest global ones.
    const Messages left = ok(disconnect_player(session, PlayerId{1}));
    EXPECT_THAT(golden(left),
                ElementsAre("1:PlayerLeftCell#4", "2:PlayerLeftCell#4", "1:CellAuthorityAssigned#5",
                            "2:CellAuthorityAssigned#5", "1:EnvironmentSimulatorAssigned#13",
                            "2:EnvironmentSimulatorAssigned#13", "2:PlayerLeftInterest#14", "2:PlayerLeft#15"));
    EXPECT_FALSE(session.players.contains(PlayerId{1}));
}

// The join list ends with the map positions the joiner may see, then the
// ping resync.
TEST_F(ConnectionTest, AJoinerHearsTheMapPositionsBeforeThePingResync) {
    join(1);
    set_presentation(session, protocol::VisibilityScope::Everyone, protocol::VisibilityScope::Everyone);
    const CellId cell = interior(0x10);
    ok(enter_cell_as(session, PlayerId{1}, cell));
    ok(update_player_snapshot(session, PlayerId{1}, snapshot_of(PlayerId{1}, cell, {1, 2, 3}, 1)));
    ok(create_ping(session, PlayerId{1}, {.cell_id = cell, .position = {}, .anchor = {}}));
    std::vector<std::string> tail = golden(join(2));
    ASSERT_GE(tail.size(), 2u);
    tail.erase(tail.begin(), tail.end() - 2);
    EXPECT_THAT(tail,
                ElementsAre(::testing::StartsWith("2:PlayerMapPosition#"), ::testing::StartsWith("2:PingCleared#")));
}

// A leaving administrator in a party, down: its own state goes first (the
// downed record), then the admin grant, then the party is told.
TEST_F(ConnectionTest, DisconnectReleasesAdminAndPartyAfterThePlayersOwnState) {
    join(1);
    join(2);
    const PlayerId p{1};
    form_party(session, {1, 2});
    set_admin_policy(session, *AdminPolicy::from_config({"$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA", 5, 60, 0}));
    ASSERT_TRUE(begin_admin_authentication(session, p, std::nullopt));
    finish_admin_authentication(session, p, std::nullopt, true);
    session.downed.observe(p, true, *now);

    log::Capture capture("info");
    const Messages left = ok(disconnect_player(session, p));
    const auto& lines = capture.lines();
    const auto at = [&](std::string_view text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }) -
               lines.begin();
    };
    const auto downed = at("downed record dropped with the connection");
    const auto admin = at("admin grant released with the connection");
    ASSERT_LT(admin, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(downed, admin);
    EXPECT_EQ(targets(messages_of<Ev::PartyUpdated>(left)), ids({2}));
}

TEST_F(ConnectionTest, DisplacedRejoinTearsDownFirstAndKeepsTheId) {
    join(1);
    join(2);
    log::Capture capture;
    const auto again = connect(1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->player_id, PlayerId{1});
    EXPECT_THAT(
        golden(again->messages),
        ElementsAre("1:IdentityAccepted#17", "1:EnvironmentSimulatorAssigned#11", "2:EnvironmentSimulatorAssigned#11",
                    "2:PlayerLeft#12", "1:GameplayRulesUpdated#13", "1:AdminStatusUpdated#14", "1:PlayerJoined#15",
                    "2:PlayerJoined#15", "1:EnvironmentSimulatorAssigned#16"));
    EXPECT_EQ(session.players.size(), 2u);
    EXPECT_THAT(capture.lines(), ::testing::Contains("WARN vyr_server: player reconnected, displacing the stale "
                                                     "registration player_id=1"));
}

TEST_F(ConnectionTest, IdsAreKeptPerIdentityAndTheLimitRefusesNewPlayers) {
    session.players.set_max_players(2);
    EXPECT_EQ(id_of(connect(1)), 1u);
    EXPECT_EQ(id_of(connect(2)), 2u);

    log::Capture capture;
    const auto refused = connect(3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError{session_errors::ServerFull{2}});
    EXPECT_FALSE(session.players.player_of_identity(local_key(3)).has_value());
    EXPECT_THAT(capture.lines(), ElementsAre("WARN vyr_server: refused connect: server is full player_id=3 "
                                             "player_count=2 max_players=2"));

    // A connected identity displaces itself even when the server is full.
    EXPECT_EQ(id_of(connect(2)), 2u);
    EXPECT_EQ(session.players.size(), 2u);

    ok(disconnect_player(session, PlayerId{1}));
    EXPECT_EQ(id_of(connect(4)), 4u);  // 3 was drawn by the refusal
    // A known identity gets its old id back but is subject to the limit.
    const auto known = connect(1);
    ASSERT_FALSE(known.has_value());
    ok(disconnect_player(session, PlayerId{4}));
    EXPECT_EQ(id_of(connect(1)), 1u);
    EXPECT_EQ(session.players.next_player_id(), 5u);
}

TEST_F(ConnectionTest, AKernelKeyNeverMatchesALocalKey) {
    protocol::AccountId account{};
    account.fill(1);
    EXPECT_EQ(id_of(connect(1)), 1u);
    EXPECT_EQ(id_of(connect_player_with_identity(session, IdentityKey::kernel(account), profile("k"))), 2u);
}

TEST_F(ConnectionTest, DisconnectForgetsThePlayerButNotTheIdentity) {
    join(1);
    join(2);
    const PlayerId p{1};
    ok(report_vitals(session, p, {.vitals = {}}));
    ok(report_attention(session, p, {.attention = protocol::PlayerAttention::Menu}));
    ok(report_location(session, p, {.location = "Sanctuary"}));
    ok(report_player_light(session, p, {.light = {true, {}}}));
    ok(report_equipment(session, p, {.equipment = {}}));
    ok(report_appearance(session, p, {.appearance = {}}));
    ok(report_follower(session, p, {.follower = protocol::ReferenceIdentity{}}));
    ASSERT_TRUE(session.presentation.take_map_position_slot(p, *now));
    session.downed.observe(p, true, *now);

    log::Capture capture("vyr_server::downed=trace");
    ok(disconnect_player(session, p));
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO vyr_server::downed: downed record dropped with the connection player_id=1"));
    EXPECT_FALSE(session.downed.is_down(p));
    EXPECT_EQ(session.reports.vitals_of(p), nullptr);
    EXPECT_EQ(session.reports.attention_of(p), nullptr);
    EXPECT_EQ(session.reports.location_of(p), nullptr);
    EXPECT_EQ(session.reports.light_of(p), nullptr);
    EXPECT_EQ(session.reports.equipment_of(p), nullptr);
    EXPECT_EQ(session.reports.appearance_of(p), nullptr);
    EXPECT_EQ(session.reports.follower_of(p), nullptr);
    EXPECT_FALSE(session.reports.holds_player(p));
    EXPECT_EQ(session.cells.liveness_of(p), nullptr);
    EXPECT_FALSE(session.presentation.holds_player(p));
    EXPECT_EQ(session.players.player_of_identity(local_key(1)), p);

    EXPECT_EQ(disconnect_player(session, p).error(), SessionError{session_errors::PlayerNotConnected{p}});
}

TEST_F(ConnectionTest, HeldObjectsAreForceReleased) {
    join(1);
    join(2);
    const PlayerId holder{1};
    const protocol::ReferenceIdentity a = protocol::ReferenceIdentity::server_created(
        protocol::ServerRefId{1}, sync_interior(0x10), SyncFormId{"Base.esm", 1});
    const protocol::ReferenceIdentity b = protocol::ReferenceIdentity::server_created(
        protocol::ServerRefId{2}, sync_interior(0x10), SyncFormId{"Base.esm", 1});
    session.world_objects.hold(a, holder);
    session.world_objects.hold(b, holder);
    session.world_objects.record_held_transform(protocol::HeldObjectTransform{holder, a});
    session.world_objects.set_owner(b, holder);
    session.world_objects.set_owner(a, PlayerId{2});

    log::Capture capture;
    const Messages m = ok(disconnect_player(session, holder));
    EXPECT_TRUE(messages_of<Ev::RemoteHeldObjectReleased>(m).empty());  // nobody had the holder in view
    EXPECT_FALSE(session.world_objects.holder_of(a).has_value());
    EXPECT_FALSE(session.world_objects.holder_of(b).has_value());
    EXPECT_EQ(session.world_objects.held_transform_of(a), nullptr);
    EXPECT_EQ(session.world_objects.owner_of(a), PlayerId{2});
    EXPECT_FALSE(session.world_objects.owner_of(b).has_value());
    std::size_t released = 0;
    for (const auto& r : capture.records()) released += r.message == "held object force released";
    EXPECT_EQ(released, 2u);
}

TEST_F(ConnectionTest, AForceReleaseIsToldToThePlayersWhoSawTheHolder) {
    join(1);
    join(2);
    join(3);
    const CellId cell = interior(0x10);
    for (std::uint64_t id : {1, 2}) {
        ok(enter_cell_as(session, PlayerId{id}, cell));
        ok(update_player_snapshot(session, PlayerId{id}, snapshot_of(PlayerId{id}, cell, {}, 1)));
    }
    const protocol::ReferenceIdentity a = protocol::ReferenceIdentity::server_created(
        protocol::ServerRefId{1}, sync_interior(0x10), SyncFormId{"Base.esm", 1});
    session.world_objects.hold(a, PlayerId{1});

    const Messages m = ok(disconnect_player(session, PlayerId{1}));
    const auto released = messages_of<Ev::RemoteHeldObjectReleased>(m);
    ASSERT_EQ(targets(released), ids({2}));
    const auto& event = *event_as<Ev::RemoteHeldObjectReleased>(*released.front());
    EXPECT_EQ(event.holder, PlayerId{1});
    EXPECT_EQ(event.release, (protocol::HeldObjectRelease{a, {}, {}, {}}));
}

IdentityKey numbered_key(std::uint32_t n) {
    protocol::PublicKey key{};
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    key[31] = 0xA5;  // apart from `local_key`'s
    return IdentityKey::local(key);
}

TEST_F(ConnectionTest, NewIdentitiesFromOneBlockAreHeldToItsShareAnHour) {
    const AddressBlock home = address_block("203.0.113.7");
    const AddressBlock away = address_block("2001:db8:1:2::9");
    const auto connect_from = [this](std::uint32_t n, const AddressBlock& block) {
        return connect_player_with_identity(session, numbered_key(n), PlayerIdentity{"p", "", block});
    };
    const std::uint64_t share = PlayerTable::new_identities_per_player_hour * players_per_address_block;
    for (std::uint32_t n = 0; n < share; ++n) ASSERT_TRUE(connect_from(n, home).has_value()) << n;
    const auto refused = connect_from(share, home);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError{session_errors::NewIdentityRefused{true}});
    // A refused identity is not kept; another block still brings new ones.
    EXPECT_FALSE(session.players.player_of_identity(numbered_key(share)).has_value());
    EXPECT_TRUE(connect_from(share + 1, away).has_value());

    // A known identity always gets back in, from the full block too.
    const PlayerId first = session.players.player_of_identity(numbered_key(0)).value();
    ok(disconnect_player(session, first));
    const auto back = connect_from(0, home);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->player_id, first);

    // An hour after the first ones, the block may bring new ones again.
    advance(PlayerTable::new_identity_window_secs);
    EXPECT_TRUE(connect_from(share, home).has_value());
}

// Eight blocks fill the table (every other identity of theirs holding
// quests) beside three honest identities of one block: room comes from the
// block holding the most, what holds nothing first, and never from the honest
// block while another holds more.
TEST(IdentityTable, AFullTableMakesRoomFromTheBlockHoldingTheMost) {
    PlayerTable table;
    const AddressBlock honest = address_block("192.0.2.10");
    const auto griefer = [](std::uint32_t i) { return address_block(fmt::format("198.51.100.{}", i)); };
    std::uint32_t n = 0;
    std::set<PlayerId> holders;
    const auto admit_new = [&](const AddressBlock& block) {
        const PlayerId player = table.draw_player_id().value();
        table.admit(player, PlayerIdentity{});
        auto forgotten = table.remember_new_identity(numbered_key(n++), player, block, 0);
        return std::pair{player, std::move(forgotten)};
    };
    const PlayerId honest_holder = admit_new(honest).first;
    table.forget_player(honest_holder, true);
    const PlayerId honest_idle = admit_new(honest).first;
    table.forget_player(honest_idle, false);
    const PlayerId honest_online = admit_new(honest).first;
    for (std::uint32_t i = 0; table.identity_count() < PlayerTable::max_identities; ++i) {
        const PlayerId player = admit_new(griefer(i % 8)).first;
        const bool holds = (i / 8) % 2 == 0;
        if (holds) holders.insert(player);
        table.forget_player(player, holds);
    }
    // Blocks .0 to .4 hold one more than .5 to .7; of those, .0's first
    // identity that holds nothing (player 12) went idle first.
    ASSERT_FALSE(table.refuse_new_identity(address_block("203.0.113.1"), 0).has_value());
    const auto [newcomer, forgotten] = admit_new(address_block("203.0.113.1"));
    EXPECT_EQ(forgotten, std::vector<PlayerId>{PlayerId{12}});
    EXPECT_FALSE(table.player_of_identity(numbered_key(11)).has_value());
    EXPECT_EQ(newcomer.value, PlayerTable::max_identities + 1u);  // never a forgotten one's id
    EXPECT_EQ(table.identity_count(), PlayerTable::max_identities);

    // Many more newcomers from networks of their own: every one gets in,
    // each forgets one identity of an eight blocks' that holds nothing.
    std::set<PlayerId> all_forgotten;
    for (std::uint32_t i = 0; i < 1'000; ++i) {
        const AddressBlock block{0x2001'0DB8'0000'0000u + (std::uint64_t{i} << 16), 6};
        ASSERT_FALSE(table.refuse_new_identity(block, 0).has_value()) << i;
        const auto [player, gone] = admit_new(block);
        ASSERT_EQ(gone.size(), 1u);
        all_forgotten.insert(gone.front());
    }
    for (const PlayerId player : all_forgotten) EXPECT_FALSE(holders.contains(player)) << player.value;
    for (const std::uint32_t key : {0u, 1u, 2u})
        EXPECT_TRUE(table.player_of_identity(numbered_key(key)).has_value()) << key;
    EXPECT_EQ(table.player_of_identity(numbered_key(2)), honest_online);
}

// A client spreading identities one per /64 over one /48 fills the table
// beside a household's /64 holding two idle ones: room comes from the /48,
// whoever brings the new identity, the flood included.
TEST(IdentityTable, AHouseholdsIdentitiesSurviveAFloodFromTheSlash64sOfOneSlash48) {
    PlayerTable table;
    std::uint32_t n = 0;
    const auto admit_new = [&](const AddressBlock& block) {
        const PlayerId player = table.draw_player_id().value();
        table.admit(player, PlayerIdentity{});
        auto forgotten = table.remember_new_identity(numbered_key(n++), player, block, 0);
        table.forget_player(player, false);
        return forgotten;
    };
    const AddressBlock household = address_block("2001:db8:aaaa:1::7");
    admit_new(household);
    admit_new(household);
    const auto flood = [](std::uint32_t i) { return AddressBlock{0x2001'0DB8'BBBB'0000u + (i % 65'536), 6}; };
    std::uint32_t i = 0;
    for (; table.identity_count() < PlayerTable::max_identities; ++i) ASSERT_TRUE(admit_new(flood(i)).empty());

    // Newcomers from elsewhere and more of the flood: each forgets one of the
    // flood's, never the household's.
    for (std::uint32_t k = 0; k < 200; ++k) {
        const auto forgotten = admit_new(k % 2 == 0 ? flood(i++) : address_block(fmt::format("192.0.2.{}", k)));
        ASSERT_EQ(forgotten.size(), 1u) << k;
        EXPECT_NE(forgotten.front(), PlayerId{1}) << k;
        EXPECT_NE(forgotten.front(), PlayerId{2}) << k;
    }
    EXPECT_TRUE(table.player_of_identity(numbered_key(0)).has_value());
    EXPECT_TRUE(table.player_of_identity(numbered_key(1)).has_value());
    EXPECT_EQ(table.identity_count(), PlayerTable::max_identities);
}

// With every identity kept connected, or of no known block, a new one is
// refused: nothing of theirs is taken.
TEST(IdentityTable, IdentitiesOfNoKnownBlockOrConnectedAreNeverForgotten) {
    PlayerTable table;
    for (std::uint32_t n = 0; n < PlayerTable::max_identities; ++n) {
        const PlayerId player = table.draw_player_id().value();
        table.admit(player, PlayerIdentity{});
        table.remember_new_identity(numbered_key(n), player, n % 2 == 0 ? AddressBlock{} : address_block("192.0.2.1"),
                                    0);
        if (n % 2 == 0) table.forget_player(player, false);
    }
    EXPECT_EQ(table.refuse_new_identity(address_block("203.0.113.1"), 0), PlayerTable::IdentityRefusal::TableFull);
}

}  // namespace
}  // namespace vyr::server::testing
