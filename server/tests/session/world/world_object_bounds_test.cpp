// The bounds on the world-object tables a client can grow: the moved
// references with each player's share, the objects a player owns, and the
// actors the cells' simulators create.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "world_objects_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using protocol::ServerRefId;
namespace E = session_errors;

// Placed in the workshop, carried into the cellar by players 3 and 4.
protocol::ReferenceIdentity forged(std::uint32_t n) { return placed(0x100000 + n); }

// The block's players each move their share of forged references into the
// cellar: the block then holds its four players' shares.
void fill_block_share_of_moves(WorldObjectStore& store, const CellAuthorityStore& cells, const AddressBlock& block) {
    std::uint32_t moved = 0;
    for (std::uint64_t player = 1; player <= players_per_address_block; ++player) {
        for (std::size_t n = 0; n < max_moved_references_per_player; ++n)
            ASSERT_EQ(store.move_to_cell(cells, forged(moved++), sync_cellar, PlayerId{player}, block),
                      MovedReference::Moved);
    }
}

class WorldObjectBoundsTest : public WorldObjectsTest {
protected:
    // The player walks into the reference's cell, picks it up, walks home
    // and drops it there.
    void carry(std::uint64_t player, const protocol::ReferenceIdentity& reference) {
        const PlayerId id{player};
        const CellId home = *session.players.find(id)->cell;
        const SyncCellId home_sync = *session.cells.first_sync_cell_of(home);
        ok(enter_cell_as(session, id, *reference_cell_id(session, reference), reference_cell(session, reference)));
        grab(player, reference);
        ok(enter_cell_as(session, id, home, home_sync));
        release(player, reference);
    }
};

// ---- Moved references ------------------------------------------------------------

TEST_F(WorldObjectBoundsTest, APlayerMovesItsShareOfReferencesAndTheOthersStillTrackTheirs) {
    for (std::uint32_t n = 0; n < max_moved_references_per_player; ++n) carry(3, forged(n));
    ASSERT_EQ(reference_cell(session, forged(0)), sync_cellar);
    ASSERT_EQ(session.world_objects.moved_reference_count(), max_moved_references_per_player);

    log::Capture capture("warn");
    const protocol::ReferenceIdentity one_more = forged(max_moved_references_per_player);
    carry(3, one_more);
    carry(3, forged(max_moved_references_per_player + 1));
    EXPECT_EQ(reference_cell(session, one_more), sync_workshop);  // where its identity puts it
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith("WARN vyr_server: moved reference not tracked: the player "
                                                        "has moved as many references as it may player_id=3")));

    // Player 4, in the same cellar, is not locked out.
    carry(4, crate);
    EXPECT_EQ(reference_cell(session, crate), sync_cellar);
}

// A reference back in the cell its identity names needs no entry: carrying
// it home frees its mover's share.
TEST_F(WorldObjectBoundsTest, CarryingAReferenceHomeFreesItsEntry) {
    carry(3, crate);
    ASSERT_EQ(session.world_objects.moved_reference_count(), 1u);
    carry(2, crate);
    EXPECT_EQ(reference_cell(session, crate), sync_workshop);
    EXPECT_EQ(session.world_objects.moved_reference_count(), 0u);
    EXPECT_EQ(session.world_objects.moved_cell_of(crate), nullptr);
}

// The whole table: sixteen players' shares fill it, a seventeenth player's
// move is not tracked, and a reference that leaves the world frees a place.
TEST(MovedReferences, TheTableHoldsAtMostItsBound) {
    WorldObjectStore store;
    CellAuthorityStore cells;
    cells.learn_sync_cell(sync_cellar, cellar);
    cells.learn_sync_cell(sync_attic, interior(0x300));
    constexpr std::uint64_t movers = max_moved_references / max_moved_references_per_player;
    for (std::uint64_t player = 1; player <= movers; ++player) {
        for (std::uint32_t n = 0; n < max_moved_references_per_player; ++n) {
            const auto reference =
                forged(static_cast<std::uint32_t>((player - 1) * max_moved_references_per_player + n));
            ASSERT_EQ(store.move_to_cell(cells, reference, sync_cellar, PlayerId{player}), MovedReference::Moved);
        }
    }
    ASSERT_EQ(store.moved_reference_count(), max_moved_references);
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{movers + 1}), MovedReference::TableFull);
    EXPECT_EQ(store.moved_cell_of(crate), nullptr);
    // A tracked reference still follows its carrier.
    EXPECT_EQ(store.move_to_cell(cells, forged(0), sync_attic, PlayerId{movers + 1}), MovedReference::Moved);
    EXPECT_EQ(*store.moved_cell_of(forged(0)), sync_attic);

    store.forget_reference(forged(1));
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{movers + 1}), MovedReference::Moved);
}

// Griefers with four keys on each of four /24s fill the moved-reference
// table; an honest mover from another network is still tracked, in the
// place of the oldest entry of the network holding the most, and the
// griefers moving on only trade their own networks' entries. Sixteen
// networks holding one share each give nothing up.
TEST(MovedReferences, AFullTableMakesRoomFromTheNetworkHoldingTheMost) {
    CellAuthorityStore cells;
    cells.learn_sync_cell(sync_cellar, cellar);
    ObjectTableBounds bounds;
    bounds.moved_references = 256;  // 16 a player, 64 a network
    const std::size_t share = bounds.moved_references_per_player();
    std::uint32_t next = 0;
    const auto move_share = [&](WorldObjectStore& store, std::uint64_t player, const AddressBlock& block) {
        for (std::size_t n = 0; n < share; ++n)
            ASSERT_EQ(store.move_to_cell(cells, forged(next++), sync_cellar, PlayerId{player}, block),
                      MovedReference::Moved);
    };
    const AddressBlock honest_block = address_block("203.0.113.7");

    WorldObjectStore store;
    store.set_bounds(bounds);
    for (std::uint64_t net = 0; net < 4; ++net) {
        for (std::uint64_t key = 0; key < 4; ++key)
            move_share(store, 10 + net * 4 + key, address_block(fmt::format("198.51.{}.{}", 100 + net, 1 + key)));
    }
    ASSERT_EQ(store.moved_reference_count(), bounds.moved_references);
    ASSERT_NE(store.moved_cell_of(forged(0)), nullptr);
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{200}, honest_block),
              MovedReference::MovedMakingRoom);
    EXPECT_EQ(*store.moved_cell_of(crate), sync_cellar);
    EXPECT_EQ(store.moved_cell_of(forged(0)), nullptr);  // back in its own cell
    EXPECT_EQ(store.moved_reference_count(), bounds.moved_references);
    // Griefers moving on with new keys only trade their networks' entries.
    for (std::uint32_t n = 0; n < 100; ++n) {
        const AddressBlock block = address_block(fmt::format("198.51.{}.9", 100 + n % 4));
        (void)store.move_to_cell(cells, forged(10'000 + n), sync_cellar, PlayerId{50 + n}, block);
    }
    EXPECT_EQ(store.moved_reference_count(), bounds.moved_references);
    EXPECT_EQ(*store.moved_cell_of(crate), sync_cellar);

    WorldObjectStore spread;
    spread.set_bounds(bounds);
    next = 0;
    for (std::uint64_t net = 0; net < 16; ++net)
        move_share(spread, 10 + net, address_block(fmt::format("198.51.{}.1", 100 + net)));
    EXPECT_EQ(spread.move_to_cell(cells, crate, sync_cellar, PlayerId{200}, honest_block), MovedReference::TableFull);
    EXPECT_NE(spread.moved_cell_of(forged(0)), nullptr);
}

// Keys are free: the players of one address block hold four players' shares
// of each table a client grows here, while another address still has room.
TEST(AddressBlockShares, OneAddressHoldsFourPlayersSharesOfEachTable) {
    const AddressBlock home = address_block("203.0.113.7");
    const AddressBlock elsewhere = address_block("2001:db8:1:2::1");
    const auto created = [](std::uint64_t id) {
        return protocol::ReferenceIdentity::server_created(protocol::ServerRefId{id}, sync_workshop,
                                                           SyncFormId{"Base.esm", 0x55});
    };
    WorldObjectStore store;
    CellAuthorityStore cells;
    cells.learn_sync_cell(sync_cellar, cellar);
    fill_block_share_of_moves(store, cells, home);
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{5}, home), MovedReference::BlockShareFull);
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{6}, elsewhere), MovedReference::Moved);
    store.forget_reference(forged(0));  // gives its block's place back
    EXPECT_EQ(store.move_to_cell(cells, bench, sync_cellar, PlayerId{5}, home), MovedReference::Moved);

    std::uint64_t id = 1;
    for (std::uint64_t player = 1; player <= players_per_address_block; ++player) {
        for (std::size_t n = 0; n < max_created_actors_per_player; ++n) {
            ASSERT_EQ(store.room_for_actor(PlayerId{player}, home), CreationRoom::Room);
            store.add_server_actor(created(id++), PlayerId{player}, home);
        }
    }
    EXPECT_EQ(store.room_for_actor(PlayerId{1}, elsewhere), CreationRoom::PlayerShareFull);
    EXPECT_EQ(store.room_for_actor(PlayerId{5}, home), CreationRoom::BlockShareFull);
    EXPECT_EQ(store.room_for_actor(PlayerId{5}, elsewhere), CreationRoom::Room);
}

// Co-users of one /24: one address holding the network's four shares of
// moved references makes room for another address of it, holding nothing,
// and only trades its own.
TEST(MovedReferences, ANetworksFullShareMakesRoomFromWhoeverInItHoldsTheMost) {
    const AddressBlock heavy = address_block("198.51.100.1");
    const AddressBlock co_user = address_block("198.51.100.2");
    WorldObjectStore store;
    CellAuthorityStore cells;
    cells.learn_sync_cell(sync_cellar, cellar);
    fill_block_share_of_moves(store, cells, heavy);
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{5}, heavy), MovedReference::BlockShareFull);
    EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{6}, co_user), MovedReference::MovedMakingRoom);
    EXPECT_EQ(store.moved_cell_of(forged(0)), nullptr);  // the heavy address's oldest
    EXPECT_NE(store.moved_cell_of(crate), nullptr);
    EXPECT_EQ(store.moved_reference_count(), players_per_address_block * max_moved_references_per_player);
}

// After a restart from a file that does not name who moved the heavy
// address's references, they may be any of its keys', so a new key behind
// that very address is refused rather than given their room. Where the file
// names the movers, a key holding two shares there gives its oldest up, as
// before the restart.
TEST(MovedReferences, RestoredEntriesOfAFullAddressGiveRoomOnlyFromANamedKeyOverItsShare) {
    const AddressBlock nat = address_block("198.51.100.1");
    CellAuthorityStore cells;
    cells.learn_sync_cell(sync_cellar, cellar);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "movers named" : "movers not named");
        std::vector<MovedReferenceRecord> saved;
        for (std::uint32_t n = 0; n < players_per_address_block * max_moved_references_per_player; ++n) {
            const std::uint64_t mover = 10 + n / (2 * max_moved_references_per_player);  // two shares each
            saved.push_back(MovedReferenceRecord{forged(n), sync_cellar, nat, PlayerId{named ? mover : 0}});
        }
        WorldObjectStore store;
        store.restore_moved_references(saved);
        EXPECT_EQ(store.move_to_cell(cells, crate, sync_cellar, PlayerId{6}, nat),
                  named ? MovedReference::MovedMakingRoom : MovedReference::BlockShareFull);
        EXPECT_EQ(store.moved_cell_of(forged(0)) == nullptr, named);  // the first key's oldest
        EXPECT_EQ(store.moved_cell_of(crate) != nullptr, named);
        // A named mover is held to its share again.
        EXPECT_EQ(store.move_to_cell(cells, forged(1'000'000), sync_cellar, PlayerId{11}, address_block("192.0.2.1")),
                  named ? MovedReference::ShareFull : MovedReference::Moved);
    }
}

// Actors restored from the save count against nobody and are never
// forgotten: once the table is full, a new actor is refused and every
// restored one keeps its place and its save record.
TEST(CreatedActors, AFullTableRefusesNewActorsAndKeepsEveryRestoredOne) {
    WorldObjectStore store;
    std::vector<protocol::ReferenceIdentity> saved;
    for (std::uint64_t id = 1; id <= max_created_actors; ++id) {
        saved.push_back(protocol::ReferenceIdentity::server_created(protocol::ServerRefId{id}, sync_workshop,
                                                                    SyncFormId{"Base.esm", 0x55}));
    }
    store.restore_server_references(WorldMutationStore{}, protocol::ServerRefId{max_created_actors + 1});
    store.restore_server_actors(saved, true);
    ASSERT_EQ(store.created_actor_count(), max_created_actors);
    EXPECT_TRUE(store.knows_earlier_actors());
    EXPECT_EQ(store.room_for_actor(PlayerId{1}, {}), CreationRoom::TableFull);
    EXPECT_TRUE(store.is_server_actor(protocol::ServerRefId{1}));
    EXPECT_TRUE(store.is_server_actor(protocol::ServerRefId{max_created_actors}));
    EXPECT_EQ(store.actor_records().size, max_created_actors);
}

// World objects are bounded by their records: a creation past the
// creator's share of the world-mutation records is refused with that bound
// and takes no id, and another player still creates.
TEST_F(WorldObjectBoundsTest, WorldObjectsPastTheCreatorsShareOfTheRecordsAreRefused) {
    protocol::CreateWorldReferenceRequest drop;
    drop.base = SyncFormId{"Base.esm", 0x77};
    drop.cell = sync_workshop;
    drop.count = 1;
    // Four objects fill a share.
    ASSERT_TRUE(create_world_reference(session, PlayerId{2}, drop).has_value());
    session.world_mutations.set_cost_bound(16 * 4 * session.world_mutations.cost_of(PlayerId{2}));
    std::size_t created = 1;
    for (drop.operation_id = 1; create_world_reference(session, PlayerId{2}, drop).has_value(); ++drop.operation_id)
        ++created;
    EXPECT_EQ(created, 4u);
    const std::uint64_t next_id = session.world_objects.next_server_ref_id();
    EXPECT_EQ(create_world_reference(session, PlayerId{2}, drop).error(),
              SessionError{E::WorldMutationBoundReached{WorldMutationBound::Player}});
    EXPECT_EQ(session.world_objects.next_server_ref_id(), next_id);
    EXPECT_TRUE(create_world_reference(session, PlayerId{1}, drop).has_value());
}

// ---- Owned objects ---------------------------------------------------------------

// Beyond its 64 objects in flight, a thrower's release leaves the object to
// the cell's simulator.
TEST_F(WorldObjectBoundsTest, APlayerOwnsAtMostItsBoundOfThrownObjects) {
    for (std::uint32_t n = 0; n < max_owned_objects_per_player; ++n) carry(2, placed(0x2000 + n));
    ASSERT_EQ(session.world_objects.owned_count(PlayerId{2}), max_owned_objects_per_player);

    const protocol::ReferenceIdentity last = placed(0x3000);
    carry(2, last);
    EXPECT_EQ(session.world_objects.owner_of(last), std::nullopt);
    const auto transform = [&](std::uint64_t sender) {
        protocol::ObjectTransform t;
        t.authority = PlayerId{sender};
        t.reference = last;
        t.cell = sync_workshop;
        return update_object_transform(session, t.authority, t);
    };
    EXPECT_THAT(ok(transform(2)), IsEmpty());
    EXPECT_EQ(describe(ok(transform(1))), "2:datagram 4:datagram");

    // An object that comes to rest frees a place.
    protocol::ObjectTransform rest;
    rest.authority = PlayerId{2};
    rest.reference = placed(0x2000);
    rest.cell = sync_workshop;
    rest.at_rest = true;
    ok(update_object_transform(session, rest.authority, rest));
    EXPECT_EQ(session.world_objects.owned_count(PlayerId{2}), max_owned_objects_per_player - 1);
    carry(2, last);
    EXPECT_EQ(session.world_objects.owner_of(last), PlayerId{2});
}

// ---- Created actors ----------------------------------------------------------------

protocol::CreateWorldReferenceRequest actor_request(std::uint64_t operation_id, const SyncCellId& cell) {
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = operation_id;
    r.base = SyncFormId{"Base.esm", 0x55};
    r.cell = cell;
    return r;
}

TEST_F(WorldObjectBoundsTest, EachSimulatorCreatesItsShareOfActorsAndTheServerItsBound) {
    // Player 1 simulates the workshop and creates its share.
    for (std::uint64_t op = 1; op <= max_created_actors_per_player; ++op) {
        ASSERT_TRUE(create_actor_reference(session, PlayerId{1}, actor_request(op, sync_workshop)).has_value());
    }
    const std::uint64_t next_id = session.world_objects.next_server_ref_id();
    log::Capture capture("warn");
    const auto refused = create_actor_reference(session, PlayerId{1}, actor_request(0, sync_workshop));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError{E::CreationBoundReached{CreationRoom::PlayerShareFull}});
    EXPECT_EQ(session.world_objects.next_server_ref_id(), next_id);  // no id taken
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith("WARN vyr_server: actor reference create rejected: the "
                                                        "creator has created as many actors as it may "
                                                        "player_id=1")));
    // An answered operation the player's latest answers still hold is
    // answered again.
    const auto replayed =
        create_actor_reference(session, PlayerId{1}, actor_request(max_created_actors_per_player, sync_workshop));
    ASSERT_TRUE(replayed.has_value());
    EXPECT_TRUE(replayed->replayed);

    // Player 3 simulates the cellar and is not locked out; simulators of
    // their own cells fill the rest of the table.
    ASSERT_TRUE(create_actor_reference(session, PlayerId{3}, actor_request(1, sync_cellar)).has_value());
    constexpr std::uint64_t shares = max_created_actors / max_created_actors_per_player;
    for (std::uint64_t player = 10; player < 10 + shares - 1; ++player) {
        admit(player);
        const auto cell = static_cast<std::uint32_t>(0x1000 + player);
        ok(enter_cell_as(session, PlayerId{player}, interior(cell), sync_interior(cell)));
        const std::uint64_t quota = player == 10 ? max_created_actors_per_player - 1 : max_created_actors_per_player;
        for (std::uint64_t op = 1; op <= quota; ++op) {
            ASSERT_TRUE(create_actor_reference(session, PlayerId{player}, actor_request(op, sync_interior(cell))));
        }
    }
    EXPECT_EQ(session.world_objects.created_actor_count(), max_created_actors);
    // Players of no known network: nothing to make room from, and the
    // refusal says the table is full.
    const auto full = create_actor_reference(session, PlayerId{3}, actor_request(2, sync_cellar));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), SessionError{E::CreationBoundReached{CreationRoom::TableFull}});
}

// Griefers with four keys on each of four addresses, each in a /24 of its
// own, fill the actor table; an honest simulator from another network still
// creates actors, each in the place of the oldest actor of the network
// holding the most, and the griefers' own creations then only trade their
// own networks' actors. 16 networks holding one share each are not made to
// give anything up.
class CreatedActorRoomTest : public WorldObjectBoundsTest {
protected:
    // Player `player` from `address`, simulating an interior of its own.
    SyncCellId simulator(std::uint64_t player, const std::string& address) {
        ok(connect_player(session, PlayerId{player},
                          PlayerIdentity{fmt::format("p{}", player), "", address_block(address)}));
        const auto form = static_cast<std::uint32_t>(0x4000 + player);
        ok(enter_cell_as(session, PlayerId{player}, interior(form), sync_interior(form)));
        return sync_interior(form);
    }
    std::vector<protocol::ReferenceIdentity> create_share(std::uint64_t player, const SyncCellId& cell,
                                                          std::uint64_t count, std::uint64_t first_op = 1) {
        std::vector<protocol::ReferenceIdentity> made;
        for (std::uint64_t op = first_op; op < first_op + count; ++op) {
            const auto created = create_actor_reference(session, PlayerId{player}, actor_request(op, cell));
            EXPECT_TRUE(created.has_value()) << player << " " << op;
            if (created) made.push_back(created->reference);
        }
        return made;
    }
};

TEST_F(CreatedActorRoomTest, AFullTableMakesRoomFromTheNetworkHoldingTheMost) {
    for (std::uint64_t net = 0; net < 4; ++net) {
        for (std::uint64_t key = 0; key < 4; ++key) {
            const std::uint64_t player = 10 + net * 4 + key;
            const SyncCellId cell = simulator(player, fmt::format("198.51.{}.{}", 100 + net, 1 + key));
            create_share(player, cell, max_created_actors_per_player);
        }
        // A fifth address of the same /24 holds nothing more: the /24 holds
        // four players' shares.
        const std::uint64_t fifth = 100 + net;
        const SyncCellId cell = simulator(fifth, fmt::format("198.51.{}.9", 100 + net));
        const auto refused = create_actor_reference(session, PlayerId{fifth}, actor_request(1, cell));
        if (net < 3) {
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), SessionError{E::CreationBoundReached{CreationRoom::BlockShareFull}});
        }
    }
    ASSERT_EQ(session.world_objects.created_actor_count(), max_created_actors);

    // The honest simulator, from a network of its own: the oldest actor
    // (of the first griefer network, all holding as many) goes.
    const SyncCellId home = simulator(200, "203.0.113.7");
    const auto oldest = ServerRefId{1};
    ASSERT_TRUE(session.world_objects.is_server_actor(oldest));
    const std::vector<protocol::ReferenceIdentity> honest = create_share(200, home, 100);
    ASSERT_EQ(honest.size(), 100u);
    EXPECT_EQ(session.world_objects.created_actor_count(), max_created_actors);
    EXPECT_FALSE(session.world_objects.is_server_actor(oldest));

    // The griefers, creating on as their room comes back, only trade their
    // own networks' actors: each of the honest one's stays.
    for (std::uint64_t player = 10; player < 26; ++player) {
        for (std::uint64_t op = 0; op < 50; ++op) {
            (void)create_actor_reference(session, PlayerId{player},
                                         actor_request(1'000'000 + op, sync_interior(0x4000 + player)));
        }
    }
    EXPECT_EQ(session.world_objects.created_actor_count(), max_created_actors);
    for (const auto& actor : honest) EXPECT_TRUE(session.world_objects.is_registered_actor(actor));
}

// A full table whose network holding the most is the creator's own, tied
// with an older one: its co-users there fill three shares, as do three keys
// of another network first, and ten more networks one share each. The
// creator, on another address of that /24 and holding nothing, is not
// refused for what its co-users hold: each actor takes the place of the
// heaviest co-user address's oldest, and every other network keeps its own.
TEST_F(CreatedActorRoomTest, AFullTableHeaviestInTheCreatorsOwnNetworkMakesRoomFromItsCoUsers) {
    std::vector<protocol::ReferenceIdentity> others;
    const auto fill = [&](std::uint64_t player, const std::string& address) {
        const auto made = create_share(player, simulator(player, address), max_created_actors_per_player);
        others.insert(others.end(), made.begin(), made.end());
    };
    for (std::uint64_t key = 0; key < 3; ++key) fill(100 + key, fmt::format("198.18.0.{}", 1 + key));
    for (std::uint64_t net = 1; net <= 10; ++net) fill(110 + net, fmt::format("198.18.{}.1", net));
    for (std::uint64_t key = 0; key < 3; ++key) {
        const std::uint64_t player = 10 + key;
        create_share(player, simulator(player, "198.51.100.1"), max_created_actors_per_player);
    }
    ASSERT_EQ(session.world_objects.created_actor_count(), max_created_actors);

    const SyncCellId home = simulator(200, "198.51.100.2");
    const std::vector<protocol::ReferenceIdentity> honest = create_share(200, home, max_created_actors_per_player);
    ASSERT_EQ(honest.size(), max_created_actors_per_player);
    EXPECT_EQ(session.world_objects.created_actor_count(), max_created_actors);
    for (const auto& actor : others) EXPECT_TRUE(session.world_objects.is_registered_actor(actor));
    for (const auto& actor : honest) EXPECT_TRUE(session.world_objects.is_registered_actor(actor));
}

// Co-users of one /24: four keys of one address fill the network's four
// shares; a simulator of another address there, holding nothing, still
// creates its share, each actor in the place of the heaviest address's
// oldest, while the heavy address's own keys only trade their own.
TEST_F(CreatedActorRoomTest, ANetworksCoUsersDoNotLockOutAPlayerWithinItsShare) {
    for (std::uint64_t key = 0; key < 4; ++key) {
        const std::uint64_t player = 10 + key;
        create_share(player, simulator(player, "198.51.100.1"), max_created_actors_per_player);
    }
    const SyncCellId home = simulator(200, "198.51.100.2");
    const std::vector<protocol::ReferenceIdentity> honest = create_share(200, home, max_created_actors_per_player);
    ASSERT_EQ(honest.size(), max_created_actors_per_player);
    EXPECT_FALSE(session.world_objects.is_server_actor(ServerRefId{1}));
    EXPECT_EQ(session.world_objects.created_actor_count(), 4 * max_created_actors_per_player);
    const auto past_share = create_actor_reference(session, PlayerId{200}, actor_request(1'000'000, home));
    ASSERT_FALSE(past_share.has_value());
    EXPECT_EQ(past_share.error(), SessionError{E::CreationBoundReached{CreationRoom::PlayerShareFull}});

    // A fifth key of the heavy address is refused; a second key of the
    // honest address takes from the heavy one.
    const auto heavy = create_actor_reference(session, PlayerId{14}, actor_request(1, simulator(14, "198.51.100.1")));
    ASSERT_FALSE(heavy.has_value());
    EXPECT_EQ(heavy.error(), SessionError{E::CreationBoundReached{CreationRoom::BlockShareFull}});
    create_share(201, simulator(201, "198.51.100.2"), 10);
    for (const auto& actor : honest) EXPECT_TRUE(session.world_objects.is_registered_actor(actor));
}

TEST_F(CreatedActorRoomTest, SixteenNetworksWithinOneShareEachKeepTheirActors) {
    for (std::uint64_t net = 0; net < 16; ++net) {
        const std::uint64_t player = 10 + net;
        create_share(player, simulator(player, fmt::format("198.51.{}.1", 100 + net)), max_created_actors_per_player);
    }
    ASSERT_EQ(session.world_objects.created_actor_count(), max_created_actors);
    const SyncCellId home = simulator(200, "203.0.113.7");
    const auto refused = create_actor_reference(session, PlayerId{200}, actor_request(1, home));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SessionError{E::CreationBoundReached{CreationRoom::TableFull}});
    EXPECT_TRUE(session.world_objects.is_server_actor(ServerRefId{1}));
}

// Restored actors count against the networks that made them: a save of four
// griefer networks' actors still gives an honest network room after a
// restart, and a griefer network's fifth address room from its heaviest
// address. The save names no actor's maker, so a key of a full address
// gets no room from its restored actors. Actors of a file that carried no
// blocks are kept whole.
TEST(CreatedActorsRestored, CountAgainstTheNetworkThatMadeThem) {
    std::vector<protocol::ReferenceIdentity> saved;
    std::vector<AddressBlock> blocks;
    for (std::uint64_t id = 1; id <= max_created_actors; ++id) {
        saved.push_back(
            protocol::ReferenceIdentity::server_created(ServerRefId{id}, sync_cellar, SyncFormId{"Base.esm", 0x55}));
        blocks.push_back(address_block(fmt::format("198.51.{}.1", 100 + (id - 1) % 4)));
    }
    const AddressBlock honest = address_block("203.0.113.7");
    for (const bool with_blocks : {true, false}) {
        SCOPED_TRACE(with_blocks ? "blocks saved" : "a file without blocks");
        WorldObjectStore store;
        store.restore_server_references(WorldMutationStore{}, ServerRefId{max_created_actors + 1});
        store.restore_server_actors(saved, true, with_blocks ? blocks : std::vector<AddressBlock>{});
        ASSERT_EQ(store.created_actor_count(), max_created_actors);
        const auto room = store.room_for_actor(PlayerId{7}, honest);
        EXPECT_EQ(store.room_for_actor(PlayerId{8}, address_block("198.51.100.9")),
                  with_blocks ? CreationRoom::Room : CreationRoom::TableFull);
        EXPECT_EQ(store.room_for_actor(PlayerId{8}, address_block("198.51.100.1")),
                  with_blocks ? CreationRoom::BlockShareFull : CreationRoom::TableFull);
        if (!with_blocks) {
            EXPECT_EQ(room, CreationRoom::TableFull);
            EXPECT_EQ(store.make_room_for_actor(PlayerId{7}, honest), std::nullopt);
            continue;
        }
        ASSERT_EQ(room, CreationRoom::Room);
        const auto forgotten = store.make_room_for_actor(PlayerId{7}, honest);
        ASSERT_TRUE(forgotten.has_value());
        EXPECT_EQ(*forgotten, saved.front());  // the oldest of the heaviest
        const auto id = store.take_server_ref_id().value();
        store.add_server_actor(
            protocol::ReferenceIdentity::server_created(id, sync_cellar, SyncFormId{"Base.esm", 0x55}), PlayerId{7},
            honest);
        EXPECT_EQ(store.created_actor_count(), max_created_actors);
        EXPECT_EQ(store.actor_records().size, max_created_actors);
    }
}

}  // namespace
}  // namespace vyr::server::testing
