#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "persistence/server_save_game.hpp"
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

    // Re-enabling took the removal's place on the existence axis.
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::Existence)->sequence, 3u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::OpenState)->sequence, 2u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::LockState), nullptr);
    EXPECT_EQ(store.next_sequence(), 4u);
}

// The sequences of the records `store` holds in the fixture's cell.
std::vector<std::uint64_t> sequences_in_cell(const WorldMutationStore& store) {
    std::vector<std::uint64_t> out;
    store.for_each_in_cell(interior(), [&out](const protocol::WorldMutationRecord& r) { out.push_back(r.sequence); });
    return out;
}

// A created object keeps its creation through every later removal and
// re-enabling, which follow it as the object's existence state; only a newer
// creation takes the place of both.
TEST(WorldMutationStore, ACreationStaysBesideTheExistenceStateThatFollowsIt) {
    using protocol::ReferenceRemovalReason;
    WorldMutationStore store;
    kind::ReferenceCreated made;
    made.position = {10, 20, 30};
    made.count = 100;
    store.record(mutation(created(5), made), PlayerId{1}, 0, 10);
    store.record(mutation(created(5), kind::ReferenceRemoved{ReferenceRemovalReason::Disabled}), PlayerId{2}, 0, 11);
    store.record(mutation(created(5), kind::ReferenceEnabled{}), PlayerId{3}, 0, 12);
    EXPECT_EQ(sequences_in_cell(store), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(store.latest_for_reference(created(5), WorldMutationAxis::Existence)->sequence, 3u);
    EXPECT_EQ(store.records()[0].mutation.kind, WorldMutationKind{made});
    EXPECT_EQ(store.cell_size_of(interior(), PlayerId{2}), 0u);  // the disable's share went with it

    // A pick-up that respawns leaves the creation as the existence state.
    store.record(mutation(placed(), kind::ReferenceCreated{}), PlayerId{1}, 0, 20);
    store.record(mutation(placed(), kind::ReferenceRemoved{ReferenceRemovalReason::PickedUp}), PlayerId{1}, 0, 21);
    EXPECT_EQ(store.drop_respawned(1'000, 60, 10), 1u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::Existence)->sequence, 4u);

    // The remover creating the reference anew supersedes its removal: no
    // record of the removal is left to answer or to win a conflict.
    store.record(mutation(created(6), kind::ReferenceRemoved{ReferenceRemovalReason::Scrapped}), PlayerId{2}, 0, 30);
    store.record(mutation(created(6), kind::ReferenceCreated{}), PlayerId{2}, 0, 31);
    EXPECT_EQ(sequences_in_cell(store), (std::vector<std::uint64_t>{1, 3, 4, 7}));
    EXPECT_EQ(store.latest_for_reference(created(6), WorldMutationAxis::Existence)->sequence, 7u);
    // Recording the creation again (a disabled object re-created) replaces
    // the creation and its state at once, and charges only the new record.
    store.record(mutation(created(5), made), PlayerId{4}, 0, 40);
    EXPECT_EQ(sequences_in_cell(store), (std::vector<std::uint64_t>{4, 7, 8}));
    EXPECT_EQ(store.cell_size_of(interior(), PlayerId{3}), 0u);
    EXPECT_EQ(store.cell_size_of(interior(), PlayerId{4}), 1u);
}

// A file may hold the whole history of a reference (one written before
// superseded records were dropped) or its records in an order other than
// recorded (slots move when respawned records are taken out): what is kept
// is what a live store would keep.
TEST(WorldMutationStore, FromRecordsKeepsACreationAndOnlyTheExistenceStateNewerThanIt) {
    using protocol::ReferenceRemovalReason;
    const auto disabled = kind::ReferenceRemoved{ReferenceRemovalReason::Disabled};
    const WorldMutationStore history = WorldMutationStore::from_records({
        record(1, mutation(created(5), kind::ReferenceCreated{{10, 20, 30}, {}, 100, {}})),
        record(2, mutation(created(5), disabled)),
        record(3, mutation(created(5), kind::ReferenceEnabled{})),
    });
    EXPECT_EQ(sequences_in_cell(history), (std::vector<std::uint64_t>{1, 3}));

    const WorldMutationStore moved = WorldMutationStore::from_records({
        record(9, mutation(created(5), disabled)), record(4, mutation(created(5), kind::ReferenceCreated{})),
        record(2, mutation(created(6), disabled)),  // older than its creation after it
        record(6, mutation(created(6), kind::ReferenceCreated{})),
        record(7, mutation(created(7), kind::ReferenceCreated{})),
        record(3, mutation(created(7), kind::ReferenceEnabled{})),  // older than its creation before it
    });
    EXPECT_EQ(sequences_in_cell(moved), (std::vector<std::uint64_t>{4, 6, 7, 9}));
    EXPECT_EQ(moved.latest_for_reference(created(5), WorldMutationAxis::Existence)->sequence, 9u);
    EXPECT_EQ(moved.latest_for_reference(created(6), WorldMutationAxis::Existence)->sequence, 6u);
    EXPECT_EQ(moved.next_sequence(), 10u);
}

TEST(WorldMutationStore, PlacedAndCreatedReferencesAreDistinctKeys) {
    WorldMutationStore store;
    store.record(mutation(placed(), kind::OpenStateChanged{true}), PlayerId{1}, 0, 0);
    EXPECT_EQ(store.latest_for_reference(created(0x20), WorldMutationAxis::OpenState), nullptr);
    EXPECT_EQ(store.latest_for_reference(placed(0x21), WorldMutationAxis::OpenState), nullptr);
}

TEST(WorldMutationStore, FromRecordsKeepsTheLastOfEachKeyAndContinuesAfterTheHighestSequence) {
    // A save written before superseded records were dropped holds both of
    // the door's records: the later one in the list takes the first one's
    // place, whatever its sequence.
    const WorldMutationStore store =
        WorldMutationStore::from_records({open_record(9), open_record(5, 0x21), open_record(3)});
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store.records()[0].sequence, 3u);
    EXPECT_EQ(store.records()[1].sequence, 5u);
    EXPECT_EQ(store.latest_for_reference(placed(), WorldMutationAxis::OpenState)->sequence, 3u);
    EXPECT_EQ(store.next_sequence(), 10u);

    EXPECT_EQ(WorldMutationStore::from_records({}).next_sequence(), 1u);
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    WorldMutationStore full = WorldMutationStore::from_records({open_record(top)});
    EXPECT_EQ(full.next_sequence(), top);
}

// Records restored from a save count against the server-wide cost and
// their reporter's share, past them too: nothing restored is dropped, and a
// reporter restored past its share records nothing new until it is under.
TEST(WorldMutationStore, RestoredRecordsCountAgainstTheBoundsAndTheirReportersShare) {
    kind::ReferenceCreated big;
    big.mods.assign(3000, protocol::ObjectMod{form(0x77), 1, 2, false});
    std::vector<protocol::WorldMutationRecord> saved;
    std::uint64_t cost = 0;
    for (std::uint32_t i = 0; cost <= max_world_mutation_cost_per_player; ++i) {
        saved.push_back(record(i + 1, mutation(placed(0x1000 + i), big)));
        protocol::Bytes encoded;
        protocol::write_world_mutation_record(encoded, saved.back());
        cost += world_mutation_cost(encoded.size());
    }
    const std::size_t restored = saved.size();
    const WorldMutationStore store = WorldMutationStore::from_records(std::move(saved));
    EXPECT_EQ(store.size(), restored);
    EXPECT_EQ(store.cost(), cost);
    EXPECT_EQ(store.cost_of(PlayerId{3}), cost);  // the fixture's records name player 3

    // A door in another cell: the restored cell may be past what its answer carries.
    const auto other_cell = protocol::SyncCellId::interior(form(0x11));
    const std::vector<protocol::WorldMutation> door{
        {other_cell, protocol::ReferenceIdentity::static_placed(form(0x30), other_cell), kind::OpenStateChanged{true}}};
    EXPECT_EQ(store.refusal(door, PlayerId{3}, {}), WorldMutationBound::Player);
    EXPECT_EQ(store.refusal(door, PlayerId{4}, {}), std::nullopt);
    // Taking the place of one of its own records with a smaller one frees
    // part of the share, so it is not refused.
    const std::vector<protocol::WorldMutation> smaller{mutation(placed(0x1000), kind::ReferenceCreated{})};
    EXPECT_EQ(store.refusal(smaller, PlayerId{3}, {}), std::nullopt);
}

// Restored records are charged to their reporter's share of their cell as
// live ones are.
TEST(WorldMutationStore, RestoredRecordsCountAgainstTheirReportersShareOfTheCell) {
    std::vector<protocol::WorldMutationRecord> saved;
    for (std::uint32_t i = 0; i < max_world_mutations_per_cell_per_player; ++i) {
        saved.push_back(open_record(i + 1, 0x1000 + i));
    }
    const WorldMutationStore store = WorldMutationStore::from_records(std::move(saved));
    EXPECT_EQ(store.cell_size_of(interior(), PlayerId{3}), max_world_mutations_per_cell_per_player);
    const std::vector<protocol::WorldMutation> door{mutation(placed(0x30), kind::OpenStateChanged{true})};
    EXPECT_EQ(store.refusal(door, PlayerId{3}, {}), WorldMutationBound::CellPlayer);
    EXPECT_EQ(store.refusal(door, PlayerId{4}, {}), std::nullopt);
}

// Which records visitors made is saved, so visitors who fill a cell's half,
// wait for a restart and fill it again only trade their own records: after
// two restarts the cell's simulator still has room. (Restored as the
// simulator's, the first round's records would never go, the second round
// would fill the other half, and the simulator would be refused for good.)
TEST(WorldMutationStore, VisitorsRecordsStayVisitorsAcrossRestarts) {
    const CellRecordBounds bounds{.records = 16};  // visitors 8, a network 4
    std::map<PlayerId, AddressBlock> blocks;
    const auto block_of = [&blocks](PlayerId p) { return blocks.contains(p) ? blocks.at(p) : AddressBlock{}; };
    const auto visiting = [](const protocol::SyncCellId&) { return false; };
    const auto simulating = [](const protocol::SyncCellId&) { return true; };
    std::uint32_t next_reference = 0x1000;
    const auto report = [&](WorldMutationStore& store, PlayerId reporter, const WorldMutationStore::Simulates& sim) {
        const std::vector<protocol::WorldMutation> door{
            mutation(placed(next_reference++), kind::OpenStateChanged{true})};
        if (store.refusal(door, reporter, block_of(reporter), sim)) return false;
        (void)store.make_room(door, reporter, block_of(reporter), sim);
        store.record(door.front(), reporter, 0, 100, block_of(reporter), !sim(door.front().cell));
        return true;
    };
    // Two new /24s, one key each, report until refused.
    std::uint64_t next_visitor = 10;
    const auto visitors_fill = [&](WorldMutationStore& store) {
        for (int net = 0; net < 2; ++net) {
            const PlayerId visitor{next_visitor};
            blocks[visitor] = address_block(fmt::format("198.51.{}.1", next_visitor++));
            for (int n = 0; n < 20 && report(store, visitor, visiting); ++n) {
            }
        }
    };
    const auto restart = [&](const WorldMutationStore& store) {
        SaveGameSource source;
        source.world_mutations = store.chunks();
        ServerSaveGame save = decode_server_save_game(encode_server_save_game(source).value()).value();
        WorldMutationStore restored =
            WorldMutationStore::from_records(std::move(save.world_mutations), block_of, save.visitor_records);
        restored.set_cell_bounds(bounds);
        return restored;
    };

    WorldMutationStore store;
    store.set_cell_bounds(bounds);
    visitors_fill(store);
    ASSERT_EQ(store.cell_loader_size(interior()), 8u);
    store = restart(store);
    EXPECT_EQ(store.cell_loader_size(interior()), 8u);
    visitors_fill(store);
    EXPECT_EQ(store.cell_loader_size(interior()), 8u);
    store = restart(store);
    const PlayerId simulator{3};
    blocks[simulator] = address_block("203.0.113.7");
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(report(store, simulator, simulating)) << n;
}

// A full store makes room from the network holding the most cost, oldest
// record first, and only while that network holds more than one player's
// share: three /24s of griefers fill it (trading among themselves once it is
// full), after which an honest builder from a fourth is never refused within
// its share, and its records are never given up for griefers from new
// networks.
TEST(WorldMutationStore, AFullStoreMakesRoomFromTheNetworkHoldingTheMost) {
    std::map<PlayerId, AddressBlock> blocks;
    const auto block_of = [&blocks](PlayerId p) { return blocks.contains(p) ? blocks.at(p) : AddressBlock{}; };
    std::uint32_t next_reference = 0x1000;
    const auto door = [&next_reference] {
        return std::vector<protocol::WorldMutation>{mutation(placed(next_reference++), kind::OpenStateChanged{true})};
    };
    // Every door record here costs the same; a share holds 8 of them.
    WorldMutationStore probe;
    probe.record(door().front(), PlayerId{1}, 0, 100, address_block("192.0.2.1"));
    const std::uint64_t share_cost = probe.cost_of(address_block("192.0.2.1"));
    ASSERT_EQ(probe.cost(), share_cost + world_mutation_grouped_cost);
    const std::uint64_t bound = 16 * 8 * share_cost;

    WorldMutationStore store;
    store.set_cost_bound(bound);
    WorldMutationStore::GivenUp last;
    const auto report = [&](PlayerId reporter) -> std::optional<WorldMutationBound> {
        const auto mutations = door();
        if (auto refused = store.refusal(mutations, reporter, block_of(reporter))) return refused;
        last = store.make_room(mutations, reporter, block_of(reporter));
        store.record(mutations.front(), reporter, 0, 100, block_of(reporter));
        return std::nullopt;
    };
    // Three /24s, four keys on four addresses each, report until refused.
    std::uint64_t next_player = 10;
    for (int net = 0; net < 3; ++net) {
        for (int key = 0; key < 4; ++key) {
            const PlayerId griefer{next_player++};
            blocks[griefer] = address_block(fmt::format("198.51.{}.{}", net, key + 1));
            while (!report(griefer)) {
            }
        }
    }
    ASSERT_GT(store.cost() + share_cost + world_mutation_grouped_cost, bound);
    const std::uint64_t first_key = store.cost_of(address_block("198.51.0.1"));
    // The groups are rebuilt from a restart's records.
    WorldMutationStore restored = WorldMutationStore::from_records(store.records(), block_of);
    restored.set_cost_bound(bound);
    store = std::move(restored);

    // The builder reports its share: each record takes the place of the
    // oldest of the network holding the most.
    const PlayerId builder{3};
    blocks[builder] = address_block("203.0.113.7");
    for (int n = 0; n < 8; ++n) {
        ASSERT_EQ(report(builder), std::nullopt) << n;
        ASSERT_FALSE(last.for_server.empty()) << n;
        EXPECT_NE(block_of(last.for_server.front().reporter), blocks[builder]);
    }
    EXPECT_LT(store.cost_of(address_block("198.51.0.1")), first_key);
    EXPECT_EQ(report(builder), WorldMutationBound::Player);

    // Griefers from ever new /24s take room from the griefers' networks
    // until each holds one share, never from the builder's.
    const auto builders_records = [&] { return store.cost_of(blocks[builder]) / share_cost; };
    for (int net = 3; net < 40; ++net) {
        const PlayerId griefer{next_player++};
        blocks[griefer] = address_block(fmt::format("198.51.{}.1", net));
        while (!report(griefer)) {
        }
        ASSERT_EQ(builders_records(), 8u) << net;
    }
    EXPECT_LE(store.cost(), bound);
}

// Room for a batch comes from the heaviest network however thinly its records
// are spread: rented /24s holding one record on each address give a builder's
// three-door batch the room that no single address of theirs holds.
TEST(WorldMutationStore, ABatchTakesRoomFromManyBlocksOfTheHeaviestNetwork) {
    std::uint32_t next_reference = 0x1000;
    const auto doors = [&next_reference](std::size_t n) {
        std::vector<protocol::WorldMutation> batch;
        for (std::size_t i = 0; i < n; ++i)
            batch.push_back(mutation(placed(next_reference++), kind::OpenStateChanged{true}));
        return batch;
    };
    WorldMutationStore probe;
    probe.record(doors(1).front(), PlayerId{1}, 0, 100, address_block("192.0.2.1"));
    const std::uint64_t share_cost = probe.cost_of(address_block("192.0.2.1"));
    const std::uint64_t bound = 16 * 8 * share_cost;  // 128 door records less their grouping

    WorldMutationStore store;
    store.set_cost_bound(bound);
    const auto report = [&](PlayerId reporter, const AddressBlock& block, std::size_t n) {
        const auto batch = doors(n);
        if (auto refused = store.refusal(batch, reporter, block)) return std::optional<WorldMutationBound>(refused);
        const WorldMutationStore::GivenUp given_up = store.make_room(batch, reporter, block);
        for (const protocol::WorldMutationRecord& r : given_up.for_server) {
            EXPECT_TRUE(r.reporter.value >= 10) << "an honest record was given up";
        }
        for (const protocol::WorldMutation& m : batch) store.record(m, reporter, 0, 100, block);
        return std::optional<WorldMutationBound>();
    };
    std::uint64_t next_player = 10;
    for (int net = 0; net < 5; ++net) {
        for (int host = 1; host <= 28; ++host) {
            (void)report(PlayerId{next_player++}, address_block(fmt::format("198.51.{}.{}", net, host)), 1);
        }
    }
    ASSERT_GT(store.cost() + 3 * (share_cost + world_mutation_grouped_cost), bound);

    const AddressBlock builder = address_block("203.0.113.7");
    for (int n = 0; n < 2; ++n) EXPECT_EQ(report(PlayerId{3}, builder, 3), std::nullopt) << n;
    EXPECT_EQ(store.cost_of(builder), 6 * share_cost);
    EXPECT_LE(store.cost(), bound);
}

// Door records reported as the session reports them (refusal, room made,
// recorded), each costing one door's cost against the shares. A player's
// share is 8 doors unless lowered, so an address and each network it sits
// in hold 32.
class NetworkShareTest : public ::testing::Test {
protected:
    NetworkShareTest() { set_share(8); }

    static std::uint64_t door_cost() {
        WorldMutationStore probe;
        probe.record(mutation(placed(0x30), kind::OpenStateChanged{true}), PlayerId{1}, 0, 100,
                     address_block("192.0.2.1"));
        return probe.cost_of(PlayerId{1});
    }
    void set_share(std::uint64_t doors) { store.set_cost_bound(16 * doors * door_cost()); }

    // `key` reports from `address` from now on.
    void at(std::uint64_t key, const char* address) { blocks[key] = address_block(address); }
    protocol::WorldMutation new_door() { return mutation(placed(next_door++), kind::OpenStateChanged{true}); }
    // The same door closed: it takes the place of `record`.
    static protocol::WorldMutation closing(const protocol::WorldMutationRecord& record) {
        return mutation(record.mutation.reference, kind::OpenStateChanged{false});
    }

    std::optional<WorldMutationBound> report(std::uint64_t key, const std::vector<protocol::WorldMutation>& batch) {
        const PlayerId reporter{key};
        const AddressBlock& block = blocks.at(key);
        if (const auto refused = store.refusal(batch, reporter, block)) return refused;
        given_up = store.make_room(batch, reporter, block);
        for (const protocol::WorldMutation& m : batch) {
            const protocol::WorldMutationRecord& r = store.record(m, reporter, 0, 100, block);
            firsts.try_emplace(key, r);
        }
        // Room was made for all of it.
        const std::uint64_t limit = 4 * store.cost_share();
        EXPECT_LE(store.cost_of(block), limit);
        EXPECT_LE(store.cost_of_network(block), limit);
        return std::nullopt;
    }
    void open(std::uint64_t key, std::uint64_t doors) {
        for (std::uint64_t n = 0; n < doors; ++n) ASSERT_EQ(report(key, {new_door()}), std::nullopt) << key;
    }
    std::uint64_t doors_of(std::uint64_t key) const { return store.cost_of(PlayerId{key}) / door_cost(); }
    std::vector<std::uint64_t> reporters_given_up() const {
        std::vector<std::uint64_t> out;
        for (const protocol::WorldMutationRecord& r : given_up.for_server) out.push_back(r.reporter.value);
        return out;
    }

    WorldMutationStore store;
    std::map<std::uint64_t, AddressBlock> blocks;
    std::map<std::uint64_t, protocol::WorldMutationRecord> firsts;  // each key's first record
    WorldMutationStore::GivenUp given_up;
    std::uint32_t next_door = 0x1000;
};

// Three addresses of one network: keys 10 (6 doors) and 11 (8) on the first,
// 12 (7) and 13 (8) on the second, 14 (3) on the third fill its 32.
struct FullNetworkCase {
    const char* name;
    std::array<const char*, 3> addresses;
    const char* newcomer;  // another address of the network
};

void PrintTo(const FullNetworkCase& c, std::ostream* os) { *os << c.name; }

class FullNetworkTest : public NetworkShareTest, public ::testing::WithParamInterface<FullNetworkCase> {};

// A player on another address of the full network, holding nothing, is
// never refused within its share: its records take the place of the oldest
// of the heaviest address's heaviest key (in the /48, of the heaviest /56's
// heaviest /64), chosen afresh after each. A record its batch replaces
// gives no room when it goes, so a three-record batch replacing 13's first
// gives up three. 14, on the lightest address, keeps its three.
TEST_P(FullNetworkTest, APlayerHoldingNothingTakesFromTheHeaviestAddressAndKey) {
    const FullNetworkCase& c = GetParam();
    const std::array<std::pair<std::uint64_t, std::uint64_t>, 5> held{{{10, 6}, {11, 8}, {12, 7}, {13, 8}, {14, 3}}};
    for (const auto& [key, doors] : held) {
        at(key, c.addresses[(key - 10) / 2]);
        open(key, doors);
    }
    ASSERT_EQ(store.cost_of_network(blocks[10]), 4 * store.cost_share());

    constexpr std::uint64_t newcomer = 20;
    at(newcomer, c.newcomer);
    ASSERT_EQ(report(newcomer, {closing(firsts.at(13)), new_door(), new_door()}), std::nullopt);
    ASSERT_EQ(given_up.for_server.size(), 3u);
    EXPECT_EQ(given_up.for_server.front().sequence, firsts.at(13).sequence);
    EXPECT_THAT(reporters_given_up(), ::testing::Each(::testing::AnyOf(11, 12, 13)));
    open(newcomer, 5);
    EXPECT_EQ(report(newcomer, {new_door()}), WorldMutationBound::Player);
    EXPECT_EQ(doors_of(newcomer), 8u);
    EXPECT_EQ(doors_of(14), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullNetworkTest,
    ::testing::Values(
        FullNetworkCase{"IPv4Slash24", {"198.51.100.1", "198.51.100.2", "198.51.100.3"}, "198.51.100.4"},
        FullNetworkCase{"IPv6Slash56", {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:3::1"}, "2001:db8:0:4::1"},
        FullNetworkCase{"IPv6Slash48", {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:3::1"}, "2001:db8:0:100::1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Keys 10 on behind one address hold `co_users` doors each, and player 20,
// whose first door it opened from another network, `own` there; then the
// share is lowered to `share`. Player 20 closes its first door from that
// address: its own share does not grow, the address's does.
struct CoUsersCase {
    const char* name;
    std::vector<std::uint64_t> co_users;
    std::uint64_t own;
    std::uint64_t share;
    std::optional<std::uint64_t> victim;  // none: refused
};

void PrintTo(const CoUsersCase& c, std::ostream* os) { *os << c.name; }

class CoUsersTest : public NetworkShareTest, public ::testing::WithParamInterface<CoUsersCase> {};

TEST_P(CoUsersTest, APlayerWithinItsShareTakesFromAHeavierCoUserOverItsShare) {
    const CoUsersCase& c = GetParam();
    constexpr std::uint64_t player = 20;
    at(player, "203.0.113.9");
    open(player, 1);
    at(player, "198.51.100.7");
    open(player, c.own);
    for (std::uint64_t key = 10; key < 10 + c.co_users.size(); ++key) {
        at(key, "198.51.100.7");
        open(key, c.co_users[key - 10]);
    }
    set_share(c.share);
    const std::uint64_t cost = store.cost();

    const auto refused = report(player, {closing(firsts.at(player))});
    if (!c.victim) {
        EXPECT_EQ(refused, WorldMutationBound::AddressBlock);
        EXPECT_EQ(store.cost(), cost);
        return;
    }
    ASSERT_EQ(refused, std::nullopt);
    ASSERT_EQ(given_up.for_server.size(), 1u);
    EXPECT_EQ(given_up.for_server.front().sequence, firsts.at(*c.victim).sequence);
    for (std::uint64_t key = 10; key < 10 + c.co_users.size(); ++key) {
        EXPECT_EQ(doors_of(key), c.co_users[key - 10] - (key == *c.victim ? 1 : 0)) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CoUsersTest,
                         ::testing::Values(
                             // The address's 24 are full; 11 is the heaviest (older than 12), not
                             // 10, whose records are the oldest.
                             CoUsersCase{"CoUsersOverTheirSharesGiveWayFromTheHeaviest", {7, 8, 8, 1}, 0, 6, 11},
                             // 10, 11 and 12 each hold one over a share; 10's first is the
                             // oldest. What player 20 replaces lies outside the network, so
                             // that one is room enough.
                             CoUsersCase{"OneOverAShareIsRoomForOne", {7, 7, 7, 3}, 0, 6, 10},
                             // Nobody holds more than a share: everyone keeps what it holds.
                             CoUsersCase{"FourKeysAtTheirSharesKeepIt", {8, 8, 8, 8}, 0, 8, std::nullopt},
                             // Player 20 holds 7 there, over the lowered share of 6: it only
                             // trades its own, though 10 holds more.
                             CoUsersCase{"AKeyOverItsShareTakesFromNobody", {8, 8, 8}, 7, 6, std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Taking respawned records out moves the last records into their slots: every
// index must follow, a save taken before must still read what it took, and
// what is not respawnable, or was recorded at time 0, stays.
TEST(WorldMutationStore, DroppingRespawnedRecordsKeepsTheRestWhole) {
    WorldMutationStore store;
    const auto reference = [](std::uint32_t i) { return placed(0x1000 + i); };
    const auto kind_of = [](std::uint32_t i) -> WorldMutationKind {
        switch (i % 4) {
        case 0: return kind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp};
        case 1: return kind::ActorKilled{};
        case 2: return kind::ReferenceRemoved{protocol::ReferenceRemovalReason::Scrapped};
        default: return kind::OpenStateChanged{true};
        }
    };
    // 3,000 records over three chunks; those of i % 8 == 4 at time 0.
    constexpr std::uint32_t count = 3000;
    for (std::uint32_t i = 0; i < count; ++i) {
        store.record(mutation(reference(i), kind_of(i)), PlayerId{1 + i % 5}, 0, i % 8 == 4 ? 0 : 100 + i);
    }
    const WorldMutationChunks before = store.chunks();
    const std::vector<protocol::WorldMutationRecord> saved = store.records();

    EXPECT_EQ(store.drop_respawned(10'000, 0, count), 0u);  // interval 0: nothing respawns
    // At 1,100 with an interval of 1,000 only the pick-up made at 100 (i = 0)
    // has respawned; the kill made at 101 has a second to go.
    EXPECT_EQ(store.drop_respawned(1'100, 1'000, count), 1u);
    EXPECT_EQ(store.drop_respawned(1'000'000, 1'000, 100), 100u);  // a batch at most
    while (store.drop_respawned(1'000'000, 1'000, 100) != 0) {
    }

    std::size_t kept = 0;
    std::uint64_t cost = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool stays = i % 4 >= 2 || i % 8 == 4;
        const WorldMutationAxis axis = world_mutation_axis(kind_of(i));
        const protocol::WorldMutationRecord* latest = store.latest_for_reference(reference(i), axis);
        ASSERT_EQ(latest != nullptr, stays) << i;
        if (!stays) continue;
        ++kept;
        EXPECT_EQ(latest->sequence, i + 1u);
        protocol::Bytes encoded;
        protocol::write_world_mutation_record(encoded, *latest);
        cost += world_mutation_cost(encoded.size());
    }
    ASSERT_EQ(store.size(), kept);
    EXPECT_EQ(store.cost(), cost);
    std::vector<std::uint64_t> in_cell;
    store.for_each_in_cell(interior(), [&](const protocol::WorldMutationRecord& r) { in_cell.push_back(r.sequence); });
    EXPECT_EQ(in_cell.size(), kept);
    EXPECT_TRUE(std::ranges::is_sorted(in_cell));
    std::size_t shares = 0;
    for (std::uint64_t player = 1; player <= 5; ++player) shares += store.cell_size_of(interior(), PlayerId{player});
    EXPECT_EQ(shares, kept);
    // The save taken before still reads every record it took.
    ASSERT_EQ(before.size, saved.size());
    std::size_t i = 0;
    for (const protocol::WorldMutationRecord& r : records_of(before)) EXPECT_EQ(r.sequence, saved[i++].sequence);
    EXPECT_EQ(i, saved.size());
    // Recording goes on, into the freed room.
    EXPECT_EQ(store.record(mutation(reference(0), kind_of(0)), PlayerId{1}, 0, 2'000'000).sequence, count + 1u);
    EXPECT_EQ(store.size(), kept + 1);
    EXPECT_EQ(store.drop_respawned(2'000'999, 1'000, count), 0u);
    EXPECT_EQ(store.drop_respawned(2'001'000, 1'000, count), 1u);
    EXPECT_EQ(store.cell_size(interior()), kept);
}

// The restarted server issues ids above every server-created id its save
// names; a pick-up may be the only record naming one, so it stays.
TEST(WorldMutationStore, AServerCreatedReferencesPickUpIsNeverDropped) {
    WorldMutationStore store;
    const auto created = protocol::ReferenceIdentity::server_created(protocol::ServerRefId{7}, interior(),
                                                                     protocol::SyncFormId{"Base.esm", 0x55});
    store.record(mutation(created, kind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp}), PlayerId{1}, 0,
                 100);
    EXPECT_EQ(store.drop_respawned(1'000'000, 1'000, 10), 0u);
    const protocol::WorldMutationRecord* removal = store.latest_for_reference(created, WorldMutationAxis::Existence);
    ASSERT_NE(removal, nullptr);
    // Nor does it read as worn off: the game never puts the object back, so
    // a cell answer that left the removal out would show a second copy.
    EXPECT_FALSE(world_mutation_respawned(*removal, 1'000'000, 1'000));
}

}  // namespace
}  // namespace vyr::server
