// A full created-actor table makes room across a restart as it did before
// it: the save names each actor's maker, so behind one address an honest
// key's actors and its co-users' are counted as each key's again, not as
// one group of nobody's.
//
// Behind 203.0.113.7 the honest key made the oldest two actors, a co-user 8
// and another 6, while a player's share was 8; the share is then cut to 4
// (a table of 64), so the address holds its four shares (16) and the first
// co-user twice its own. Twelve other networks hold one share each, and the
// table is full.
#include <gtest/gtest.h>

#include <string>

#include "base/address_key.hpp"
#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "session/core/durable_state.hpp"
#include "tests/persistence/persistence_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;
using protocol::ServerRefId;

const std::string nat = "203.0.113.7";
constexpr std::uint8_t honest = 1, heavy_co_user = 2, co_user = 3, new_key = 4, outsider = 50;

TableBounds actor_table(std::size_t size) {
    TableBounds bounds;
    bounds.objects.created_actors = size;
    return bounds;
}

// Key `key` from `address`, standing in (and so simulating) an interior of
// its own.
PlayerId join(SessionRuntime& runtime, std::uint8_t key, const std::string& address) {
    const PlayerId player =
        runtime.connect_player_with_identity(local_key(key), PlayerIdentity{"p", "", address_block(address)})
            .value()
            .player_id;
    runtime.queue(client_command(player, M::EnterCell{player, interior(0x1000 + key), sync_interior(0x1000 + key)}));
    EXPECT_TRUE(runtime.tick().errors.empty());
    return player;
}

// The actor the player's creation took, or none where it was refused.
std::optional<ServerRefId> create(SessionRuntime& runtime, PlayerId player, std::uint8_t key, std::uint64_t op) {
    protocol::CreateWorldReferenceRequest spawn;
    spawn.operation_id = op;
    spawn.base = form(0x55);
    spawn.cell = sync_interior(0x1000 + key);
    const RequestAnswer answer = runtime.answer_request(player, R{R::CreateActorReference{spawn}});
    const auto* created = answer.response.get_if<protocol::ServerResponse::CreatedReference>();
    if (created == nullptr || created->outcome != protocol::ReferenceCreateOutcome::Created) return std::nullopt;
    return created->reference.id;
}

PlayerId create_many(SessionRuntime& runtime, std::uint8_t key, const std::string& address, std::uint64_t count) {
    const PlayerId player = join(runtime, key, address);
    for (std::uint64_t op = 1; op <= count; ++op) EXPECT_TRUE(create(runtime, player, key, op)) << +key << " " << op;
    return player;
}

class ActorMakerRestart : public ::testing::Test {
protected:
    void SetUp() override {
        before.set_table_bounds(actor_table(128));
        honest_player = create_many(before, honest, nat, 2);  // actors 1 and 2
        heavy_player = create_many(before, heavy_co_user, nat, 8);
        create_many(before, co_user, nat, 6);
        before.set_table_bounds(actor_table(64));
        for (std::uint8_t net = 0; net < 12; ++net)
            create_many(before, static_cast<std::uint8_t>(10 + net), fmt::format("198.51.{}.1", 100 + net), 4);
        ASSERT_EQ(before.session().world_objects.created_actor_count(), 64u);
        file = encode_server_save_game(save_game_source(before.session())).value();
    }

    // A new key behind the full address is given the place of the heavy
    // co-user's oldest actor (3), as that key holds more than its share;
    // then a player of another network, with the table full, that of its
    // next oldest (4), the heaviest key's of the heaviest network. The
    // honest key's actors stay.
    static void expect_room_from_the_heavy_co_user(SessionRuntime& runtime) {
        const WorldObjectStore& actors = runtime.session().world_objects;
        EXPECT_TRUE(create(runtime, join(runtime, new_key, nat), new_key, 1).has_value());
        EXPECT_FALSE(actors.is_server_actor(ServerRefId{3}));
        EXPECT_TRUE(create(runtime, join(runtime, outsider, "192.0.2.9"), outsider, 1).has_value());
        EXPECT_FALSE(actors.is_server_actor(ServerRefId{4}));
        EXPECT_TRUE(actors.is_server_actor(ServerRefId{1}));
        EXPECT_TRUE(actors.is_server_actor(ServerRefId{2}));
        EXPECT_EQ(actors.created_actor_count(), 64u);
    }

    SessionRuntime before;
    PlayerId honest_player, heavy_player;
    protocol::Bytes file;
};

TEST_F(ActorMakerRestart, AFullTableTakesFromTheSameKeyAfterARestartAsBefore) {
    {
        SCOPED_TRACE("before the restart");
        expect_room_from_the_heavy_co_user(before);
    }
    SessionRuntime after =
        SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value());
    after.set_table_bounds(actor_table(64));
    // Each key is held to its share again: the honest key may make more,
    // the heavy co-user none.
    const AddressBlock elsewhere = address_block("192.0.2.200");
    EXPECT_EQ(after.session().world_objects.room_for_actor(honest_player, elsewhere), CreationRoom::Room);
    EXPECT_EQ(after.session().world_objects.room_for_actor(heavy_player, elsewhere), CreationRoom::PlayerShareFull);
    SCOPED_TRACE("after the restart");
    expect_room_from_the_heavy_co_user(after);
}

}  // namespace
}  // namespace vyr::server::testing
