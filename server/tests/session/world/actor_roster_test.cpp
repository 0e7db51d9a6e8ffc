// Actor rosters: the store's upsert rule, its order and generations, and the
// session operations that seed, change and relay a cell's roster.
//
// The world for the session tests: players 1, 2 and 3 stand in the workshop
// (1 entered first and simulates it), player 4 stands in the cellar.
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using protocol::ActorRosterChange;
using protocol::ActorRosterEntry;
using protocol::ContainerIdentity;
using protocol::ContainerSnapshot;
using protocol::ReferenceIdentity;
using protocol::ServerRefId;
namespace E = session_errors;

const CellId workshop = interior(0x100);
const SyncCellId sync_workshop = sync_interior(0x100);
const CellId cellar = interior(0x200);
const SyncCellId sync_cellar = sync_interior(0x200);

constexpr std::uint8_t alive = 0;
constexpr std::uint8_t dead = 1;

ReferenceIdentity placed(std::string plugin, std::uint32_t form) {
    return ReferenceIdentity::static_placed(SyncFormId{std::move(plugin), form}, sync_workshop);
}
ReferenceIdentity created(std::uint64_t id) {
    return ReferenceIdentity::server_created(ServerRefId{id}, sync_workshop, SyncFormId{"Base.esm", 0x55});
}
ActorRosterEntry actor(const ReferenceIdentity& reference, std::uint8_t life_state, std::uint32_t limbs = 0,
                       std::optional<SyncFormId> traits = std::nullopt) {
    ActorRosterEntry e;
    e.reference = reference;
    e.base = SyncFormId{"Base.esm", 0x55};
    e.life_state = life_state;
    e.dismembered_limbs = limbs;
    e.roll_traits = std::move(traits);
    return e;
}
ActorRosterChange upserted(ActorRosterEntry e) { return ActorRosterChange::Upserted{std::move(e)}; }
ActorRosterChange removed(const ReferenceIdentity& r) { return ActorRosterChange::Removed{r}; }

const ReferenceIdentity raider = placed("Base.esm", 0xA1);

// ---- The store ------------------------------------------------------------------

TEST(ActorRosterStore, LifeStates) {
    for (std::uint8_t code = 0; code < 10; ++code) {
        EXPECT_EQ(is_dead_life_state(code), code == 1 || code == 2 || code == 5) << int(code);
    }
}

TEST(ActorRosterStore, ASeedIsTakenOnceAndMergesRepeatedActors) {
    ActorRosterStore store;
    const SyncFormId first_traits{"Base.esm", 0x7A};
    const auto seeded = store.seed_if_absent(
        sync_workshop,
        {actor(raider, alive, 0b01, first_traits), actor(raider, alive, 0b10, SyncFormId{"Base.esm", 0x7B})}, 3);
    EXPECT_EQ(seeded.status, ActorRosterSeedStatus::Accepted);
    EXPECT_EQ(seeded.snapshot.revision, 1u);
    EXPECT_THAT(seeded.snapshot.entries, ElementsAre(actor(raider, alive, 0b11, first_traits)));

    const auto again = store.seed_if_absent(sync_workshop, {actor(placed("Base.esm", 0xA2), alive)}, 9);
    EXPECT_EQ(again.status, ActorRosterSeedStatus::AlreadyExists);
    EXPECT_EQ(again.snapshot, seeded.snapshot);
    EXPECT_EQ(store.find(sync_workshop)->generation, 3u);

    // A dead first entry outlives a living second one.
    ActorRosterStore other;
    EXPECT_THAT(other.seed_if_absent(sync_workshop, {actor(raider, dead), actor(raider, alive)}, 1).snapshot.entries,
                ElementsAre(actor(raider, dead)));
}

TEST(ActorRosterStore, DeadActorsStayDead) {
    ActorRosterStore store;
    store.seed_if_absent(sync_workshop, {actor(raider, 5, 0b100)}, 1);

    const auto revived = store.apply_change(sync_workshop, upserted(actor(raider, alive)), 1);
    ASSERT_TRUE(revived.has_value());
    EXPECT_FALSE(revived->changed);
    EXPECT_EQ(revived->revision, 1u);
    EXPECT_EQ(revived->change, upserted(actor(raider, 5, 0b100)));

    const auto removed_dead = store.apply_change(sync_workshop, removed(raider), 1);
    EXPECT_FALSE(removed_dead->changed);
    EXPECT_EQ(removed_dead->change, upserted(actor(raider, 5, 0b100)));
    EXPECT_TRUE(store.reference_is_dead(sync_workshop, raider));

    // Dead replaces dead, keeping the lost limbs.
    const auto redead = store.apply_change(sync_workshop, upserted(actor(raider, 2, 0b001)), 1);
    EXPECT_TRUE(redead->changed);
    EXPECT_EQ(redead->revision, 2u);
    EXPECT_EQ(redead->change, upserted(actor(raider, 2, 0b101)));
}

TEST(ActorRosterStore, ChangesCountAndKeepToTheNewestGeneration) {
    ActorRosterStore store;
    // A change before any seed creates the roster at revision 0, so a seed
    // comes too late.
    const auto first = store.apply_change(sync_workshop, removed(raider), 4);
    EXPECT_TRUE(first->changed);  // even with nothing to remove
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(store.seed_if_absent(sync_workshop, {}, 4).status, ActorRosterSeedStatus::AlreadyExists);

    EXPECT_EQ(store.apply_change(sync_workshop, upserted(actor(raider, alive)), 3).error(),
              (ActorRosterError{actor_roster_errors::StaleAuthority{4, 3}}));
    EXPECT_TRUE(store.apply_change(sync_workshop, upserted(actor(raider, alive)), 4).has_value());
    EXPECT_TRUE(store.apply_change(sync_workshop, upserted(actor(raider, alive)), 6).has_value());
    EXPECT_EQ(store.find(sync_workshop)->generation, 6u);
    EXPECT_EQ(store.snapshot_for(sync_workshop).revision, 3u);

    EXPECT_TRUE(store.clear_cell(sync_workshop));
    EXPECT_EQ(store.snapshot_for(sync_workshop), (protocol::ActorRosterSnapshot{sync_workshop, 0, {}}));
}

// A roster holds as many actors as a snapshot can list; a new actor beyond
// that is refused, while the actors it holds still change and leave.
TEST(ActorRosterStore, AFullRosterRefusesOnlyNewActors) {
    ActorRosterStore store;
    std::vector<ActorRosterEntry> entries;
    entries.reserve(ActorRosterStore::max_entries_per_cell);
    for (std::uint64_t id = 1; id <= ActorRosterStore::max_entries_per_cell; ++id) {
        entries.push_back(actor(created(id), alive));
    }
    store.seed_if_absent(sync_workshop, entries, 1);
    ASSERT_EQ(store.find(sync_workshop)->entries.size(), ActorRosterStore::max_entries_per_cell);

    EXPECT_EQ(store.apply_change(sync_workshop, upserted(actor(raider, alive)), 1).error(),
              (ActorRosterError{actor_roster_errors::RosterFull{ActorRosterStore::max_entries_per_cell}}));
    EXPECT_EQ(store.find(sync_workshop)->revision, 1u);
    EXPECT_TRUE(store.apply_change(sync_workshop, upserted(actor(created(1), 2)), 1)->changed);
    EXPECT_TRUE(store.apply_change(sync_workshop, removed(created(2)), 1)->changed);
    EXPECT_TRUE(store.apply_change(sync_workshop, upserted(actor(raider, alive)), 1).has_value());
    EXPECT_EQ(store.snapshot_for(sync_workshop).entries.size(), ActorRosterStore::max_entries_per_cell);
}

// Entries are charged to the simulator that stored them and to its address
// block; a block holds four players' shares, and everything given back when
// an entry or its roster goes.
TEST(ActorRosterStore, EntriesAreChargedToTheSimulatorAndItsAddressBlock) {
    ActorRosterStore store(
        RosterBounds{.entries = 40, .cost = 1u << 30, .entries_per_player = 3, .cost_per_player = 1u << 30});
    const AddressBlock home = address_block("203.0.113.7");
    const auto as = [&](std::uint64_t player, const AddressBlock& block = address_block("203.0.113.7")) {
        return std::optional<RosterCharge>(RosterCharge{PlayerId{player}, block});
    };
    const auto add = [&](std::uint64_t player, std::uint64_t id, const AddressBlock& block) {
        return store.apply_change(sync_workshop, upserted(actor(created(id), alive)), 1, as(player, block));
    };
    const auto reached = [](ActorRosterBound bound) {
        return ActorRosterError{actor_roster_errors::BoundReached{bound}};
    };

    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(add(1, id, home).has_value());
    EXPECT_EQ(add(1, 4, home).error(), reached(ActorRosterBound::PlayerEntries));
    EXPECT_TRUE(add(1, 2, home).has_value());  // its own actor changes
    for (std::uint64_t player = 2; player <= 4; ++player) {
        for (std::uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(add(player, 10 * player + n, home).has_value());
    }
    EXPECT_EQ(store.entries_of_block(home), 12u);
    EXPECT_EQ(add(5, 50, home).error(), reached(ActorRosterBound::BlockEntries));
    EXPECT_TRUE(add(6, 60, address_block("198.51.100.1")).has_value());
    EXPECT_EQ(store.find(sync_workshop)->revision, 14u);  // refusals change nothing

    // A removed entry is given back; a cleared roster gives back everything.
    ASSERT_TRUE(store.apply_change(sync_workshop, removed(created(20)), 1, as(2)).has_value());
    EXPECT_EQ(store.entries_of(PlayerId{2}), 2u);
    EXPECT_TRUE(add(5, 50, home).has_value());
    // A seed past the share leaves the rest out.
    const auto seeded = store.seed_if_absent(
        sync_cellar, {actor(created(70), alive), actor(created(71), alive), actor(created(72), alive)}, 1, as(7));
    EXPECT_EQ(seeded.snapshot.entries.size(), 0u);
    EXPECT_EQ(seeded.refused, 3u);
    EXPECT_EQ(seeded.refused_by, ActorRosterBound::BlockEntries);
    EXPECT_TRUE(store.clear_cell(sync_workshop));
    EXPECT_EQ(store.entry_count(), 0u);
    EXPECT_EQ(store.entries_of_block(home), 0u);
    EXPECT_EQ(store.cost(), 0u);

    // The cost: an actor with a large equipment list takes more of it.
    ActorRosterStore costly(
        RosterBounds{.entries = 40, .cost = 1u << 30, .entries_per_player = 40, .cost_per_player = 8'192});
    ActorRosterEntry geared = actor(created(1), alive);
    geared.equipment = protocol::EquipmentSet{1, std::vector<protocol::EquippedItem>(256)};
    EXPECT_EQ(costly.apply_change(sync_workshop, upserted(geared), 1, as(1)).error(),
              reached(ActorRosterBound::PlayerCost));
    EXPECT_TRUE(costly.apply_change(sync_workshop, upserted(actor(created(1), alive)), 1, as(1)).has_value());
}

// Full rosters make room for a new entry from the network holding the most,
// never from one within a player's share: three /24s filling every roster
// keep no honest simulator's actors out, and griefers from ever more
// networks never take an honest entry.
TEST(ActorRosterStore, FullRostersMakeRoomFromTheNetworkHoldingTheMost) {
    // A player's share is 2 entries, a network's 8; three networks fill 24.
    ActorRosterStore store(
        RosterBounds{.entries = 24, .cost = 1u << 30, .entries_per_player = 2, .cost_per_player = 1u << 30});
    std::uint64_t next_id = 1;
    std::uint64_t next_player = 1;
    // A new player at `address` seeds a cell of its own with two actors;
    // the cell and the seed's result.
    const auto seed_two = [&](const std::string& address) {
        const SyncCellId own = sync_interior(0x1000 + static_cast<std::uint32_t>(next_player));
        const RosterCharge charge{PlayerId{next_player++}, address_block(address)};
        const std::uint64_t first = next_id;
        next_id += 2;
        return std::pair{own, store.seed_if_absent(
                                  own, {actor(created(first), alive), actor(created(first + 1), alive)}, 1, charge)};
    };
    std::vector<SyncCellId> griefer_cells;
    for (const std::string net : {"203.0.113.", "198.51.100.", "192.0.2."}) {
        for (int host = 1; host <= 4; ++host) {
            const auto [cell, seeded] = seed_two(net + std::to_string(host));
            ASSERT_EQ(seeded.snapshot.entries.size(), 2u);
            griefer_cells.push_back(cell);
        }
    }
    ASSERT_EQ(store.entry_count(), 24u);

    // Two honest simulators of other networks: each seed takes the place of
    // the oldest two entries of the heaviest network.
    const auto [home, honest] = seed_two("10.0.0.1");
    EXPECT_EQ(honest.snapshot.entries.size(), 2u);
    EXPECT_EQ(store.last_given_up(), 2u);
    // The oldest of the first network, then of the second, the heaviest then.
    EXPECT_EQ(store.snapshot_for(griefer_cells[0]).entries.size(), 1u);
    EXPECT_EQ(store.find(griefer_cells[0])->revision, 2u);
    EXPECT_EQ(store.snapshot_for(griefer_cells[4]).entries.size(), 1u);
    const auto [yard, other] = seed_two("10.1.0.1");
    EXPECT_EQ(other.snapshot.entries.size(), 2u);
    EXPECT_EQ(store.entry_count(), 24u);

    // Griefers from new networks, a player each, take room only while some
    // network holds more than a share; then they are refused.
    std::size_t refused = 0;
    for (int net = 1; net <= 30; ++net) {
        const auto [cell, seeded] = seed_two(fmt::format("100.64.{}.1", net));
        refused += seeded.refused;
        if (seeded.refused != 0) {
            EXPECT_EQ(seeded.refused_by, ActorRosterBound::Entries);
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(store.snapshot_for(home).entries.size(), 2u);
    EXPECT_EQ(store.snapshot_for(yard).entries.size(), 2u);
    EXPECT_LE(store.entry_count(), 24u);

    // The cost bound makes room the same way: two networks of four players
    // at their shares fill it.
    ActorRosterStore costly(
        RosterBounds{.entries = 1'000, .cost = 12'000, .entries_per_player = 1'000, .cost_per_player = 2'000});
    const std::size_t each = roster_entry_cost(actor(created(1), alive));
    std::uint64_t id = 100;
    for (const std::string address : {"203.0.113.9", "198.51.100.9"}) {
        while (costly.apply_change(
            sync_workshop, upserted(actor(created(id), alive)), 1,
            RosterCharge{PlayerId{1 + id % 4 + (address[0] == '1' ? 4 : 0)}, address_block(address)})) {
            ++id;
        }
    }
    ASSERT_GT(costly.cost() + each, 12'000u);
    const auto room = costly.apply_change(sync_cellar, upserted(actor(created(1), alive)), 1,
                                          RosterCharge{PlayerId{9}, address_block("10.0.0.1")});
    ASSERT_TRUE(room.has_value());
    EXPECT_GE(costly.last_given_up(), 1u);
}

// ---- A network's full share ------------------------------------------------------

// Entries stored, in this order, by one player from one address.
struct Holding {
    std::uint64_t player = 0;
    std::string address;
    std::size_t entries = 0;
};

struct FullNetworkCase {
    std::string name;
    std::size_t share = 2;          // a player's entries while the network fills
    std::size_t lowered_share = 0;  // then, where not 0
    std::vector<Holding> held;
    Holding newcomer;                         // stores one entry
    std::optional<ActorRosterBound> refused;  // none: accepted
    std::uint64_t victim = 0;                 // the player whose oldest entry goes; 0: none
};

void PrintTo(const FullNetworkCase& c, std::ostream* os) { *os << c.name; }

class ActorRosterFullNetworkTest : public ::testing::TestWithParam<FullNetworkCase> {};

// Each entry weighs a player's cost share over its entry share, 1 MiB, far
// above a plain actor's cost: the network counts entries.
RosterBounds entry_bounds(std::size_t share) {
    return RosterBounds{
        .entries = 1'000, .cost = 1u << 30, .entries_per_player = share, .cost_per_player = share << 20};
}

// When a network's share is full, a new entry takes the place of the oldest
// entry of its heaviest address block's heaviest player, while that one holds
// more than a share; players within their shares keep what they hold.
TEST_P(ActorRosterFullNetworkTest, RoomComesFromWhoeverInTheNetworkHoldsTheMost) {
    const FullNetworkCase& c = GetParam();
    ActorRosterStore store(entry_bounds(c.share));
    // Each player's entries sit in a cell of its own, oldest first.
    const auto cell_of = [](std::uint64_t player) {
        return sync_interior(0x1000 + static_cast<std::uint32_t>(player));
    };
    const auto id_of = [](std::uint64_t player, std::size_t n) { return 1'000 * player + n; };
    const auto add = [&](const Holding& h, std::size_t n) {
        return store.apply_change(cell_of(h.player), upserted(actor(created(id_of(h.player, n)), alive)), 1,
                                  RosterCharge{PlayerId{h.player}, address_block(h.address)});
    };
    std::map<std::uint64_t, std::size_t> before{{c.newcomer.player, 0}};
    for (const Holding& h : c.held) {
        for (std::size_t n = 0; n < h.entries; ++n) ASSERT_TRUE(add(h, before[h.player] + n).has_value());
        before[h.player] += h.entries;
    }
    if (c.lowered_share != 0) store.set_bounds(entry_bounds(c.lowered_share));

    const auto stored = add(c.newcomer, before[c.newcomer.player]);
    if (c.refused) {
        EXPECT_EQ(stored.error(), (ActorRosterError{actor_roster_errors::BoundReached{*c.refused}}));
    } else {
        EXPECT_TRUE(stored.has_value()) << fmt::format("{:?}", stored.error());
    }
    EXPECT_EQ(store.last_given_up(), c.victim != 0 ? 1u : 0u);
    for (const auto& [player, held] : before) {
        const std::size_t lost = player == c.victim ? 1 : 0;
        const std::size_t gained = player == c.newcomer.player && !c.refused ? 1 : 0;
        EXPECT_EQ(store.entries_of(PlayerId{player}), held - lost + gained) << "player " << player;
        if (held > 0) {
            EXPECT_EQ(store.contains_reference(cell_of(player), created(id_of(player, 0))), lost == 0)
                << "player " << player;
        }
        // The revision tells its roster's watchers that the roster changed.
        EXPECT_EQ(store.snapshot_for(cell_of(player)).revision, held + lost + gained) << "player " << player;
    }
}

// Player 4 stores first and holds as much as 2, but the heaviest address of
// the /24 (or /48) is the other one, and 2 is its heaviest player.
const std::vector<Holding> two_addresses(const std::string& a, const std::string& b) {
    return {{4, b, 2}, {1, a, 1}, {2, a, 2}, {3, a, 1}, {5, b, 1}, {6, a, 1}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActorRosterFullNetworkTest,
    ::testing::Values(
        FullNetworkCase{.name = "AnotherAddressOfAFullSlash24",
                        .held = two_addresses("203.0.113.7", "203.0.113.8"),
                        .newcomer = {7, "203.0.113.9", 1},
                        .refused = std::nullopt,
                        .victim = 2},
        FullNetworkCase{.name = "AnotherSlash56OfAFullSlash48",
                        .held = two_addresses("2001:db8:0:1::7", "2001:db8:0:2::8"),
                        .newcomer = {7, "2001:db8:0:100::1", 1},
                        .refused = std::nullopt,
                        .victim = 2},
        // Player 3 holds twice the lowered share, players 1 and 2 exactly it.
        FullNetworkCase{.name = "CoUsersOverAShareBehindItsOwnAddress",
                        .share = 4,
                        .lowered_share = 2,
                        .held = {{1, "203.0.113.7", 2}, {2, "203.0.113.7", 2}, {3, "203.0.113.7", 4}},
                        .newcomer = {4, "203.0.113.7", 1},
                        .refused = std::nullopt,
                        .victim = 3},
        FullNetworkCase{
            .name = "FourPlayersAtTheirShareBehindOneAddressKeepIt",
            .held = {{1, "203.0.113.7", 2}, {2, "203.0.113.7", 2}, {3, "203.0.113.7", 2}, {4, "203.0.113.7", 2}},
            .newcomer = {5, "203.0.113.7", 1},
            .refused = ActorRosterBound::BlockEntries},
        // Player 1 holds more than the lowered share beside a heavier
        // co-user: it is refused rather than taking from player 3.
        FullNetworkCase{.name = "APlayerOverItsShareTakesFromNobody",
                        .share = 4,
                        .lowered_share = 2,
                        .held = {{1, "203.0.113.7", 3}, {2, "203.0.113.8", 1}, {3, "203.0.113.7", 4}},
                        .newcomer = {1, "203.0.113.9", 1},
                        .refused = ActorRosterBound::PlayerEntries}),
    [](const auto& named) { return named.param.name; });

// An entry of great cost in a /24 whose cost share is full takes the place of
// as many entries of the heaviest address as it needs.
TEST(ActorRosterStore, ACostlyEntryTakesAsManyEntriesAsItNeedsFromAFullNetwork) {
    ActorRosterEntry geared = actor(created(1), alive);
    geared.equipment = protocol::EquipmentSet{1, std::vector<protocol::EquippedItem>(64)};
    const std::size_t plain = roster_entry_cost(actor(created(2), alive));
    const std::size_t costly = roster_entry_cost(geared);
    ASSERT_GE(costly, 3 * plain);
    // Entries weigh their cost; each player's share holds the costly entry.
    ActorRosterStore store(
        RosterBounds{.entries = 100'000, .cost = 1u << 30, .entries_per_player = 1'000, .cost_per_player = 2 * costly});
    const AddressBlock crowded = address_block("203.0.113.7");
    std::uint64_t id = 100;
    // Four players at their shares, and a fifth until the address is full.
    for (std::uint64_t player = 1; player <= 5; ++player) {
        while (store.apply_change(sync_workshop, upserted(actor(created(id), alive)), 1,
                                  RosterCharge{PlayerId{player}, crowded})) {
            ++id;
        }
    }
    const std::size_t held = store.entry_count();

    const auto stored =
        store.apply_change(sync_cellar, upserted(geared), 1, RosterCharge{PlayerId{9}, address_block("203.0.113.8")});
    ASSERT_TRUE(stored.has_value()) << fmt::format("{:?}", stored.error());
    EXPECT_GE(store.last_given_up(), 2u);
    EXPECT_EQ(store.entry_count(), held + 1 - store.last_given_up());
    EXPECT_EQ(store.entries_of(PlayerId{9}), 1u);
}

TEST(ActorRosterStore, SnapshotsListPlacedActorsByPluginAndFormThenCreatedOnesById) {
    ActorRosterStore store;
    store.seed_if_absent(sync_workshop,
                         {actor(created(9), alive), actor(placed("Base.esmx", 0x1), alive), actor(created(2), alive),
                          actor(placed("Base.esm", 0x20), alive), actor(placed("Base.esm", 0x3), alive),
                          actor(placed("Add.esp", 0x99), alive)},
                         1);
    std::vector<ReferenceIdentity> order;
    for (const auto& e : store.snapshot_for(sync_workshop).entries) order.push_back(e.reference);
    EXPECT_THAT(order, ElementsAre(placed("Add.esp", 0x99), placed("Base.esm", 0x3), placed("Base.esm", 0x20),
                                   placed("Base.esmx", 0x1), created(2), created(9)));
}

// ---- The session ------------------------------------------------------------------

class ActorRosterSessionTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        for (std::uint64_t id = 1; id <= 3; ++id) ok(enter_cell_as(session, PlayerId{id}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
    }

    std::expected<ActorRosterChangeReport, SessionError> change(std::uint64_t player, ActorRosterChange c) {
        return report_actor_roster_change(session, PlayerId{player}, {.cell = sync_workshop, .change = c});
    }
    // Player 4 simulates the cellar.
    std::expected<ActorRosterChangeReport, SessionError> in_cellar(ActorRosterChange c) {
        return report_actor_roster_change(session, PlayerId{4}, {.cell = sync_cellar, .change = c});
    }
    // An actor player 1 spawns in the workshop and lists alive there, with 20
    // rounds in its pockets.
    ReferenceIdentity spawn_in_workshop() {
        protocol::CreateWorldReferenceRequest request;
        request.operation_id = 1;
        request.base = SyncFormId{"Base.esm", 0x55};
        request.cell = sync_workshop;
        const auto spawned = create_actor_reference(session, PlayerId{1}, request);
        EXPECT_TRUE(spawned.has_value());
        EXPECT_TRUE(change(1, upserted(actor(spawned->reference, alive))).has_value());
        const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{spawned->reference.id};
        EXPECT_EQ(seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{pockets, 0, {rounds}})
                      .result.status,
                  protocol::ContainerSeedStatus::Accepted);
        return spawned->reference;
    }
    static protocol::ActorTransform walk(std::uint64_t sender, const SyncCellId& cell, const ReferenceIdentity& who) {
        return protocol::ActorTransform{.authority = PlayerId{sender}, .cell = cell, .reference = who};
    }
    static std::vector<protocol::ContainerEntry> pockets_of(const Session& session, const ReferenceIdentity& who) {
        return container_snapshot_for(session, ContainerIdentity::RuntimeReference{who.id}).entries;
    }

    const protocol::ContainerEntry rounds{{SyncFormId{"Base.esm", 0x5}, {}}, 20};
};

TEST_F(ActorRosterSessionTest, OnlyTheSimulatorSeedsAndReports) {
    EXPECT_EQ(seed_actor_roster(session, PlayerId{2},
                                {.snapshot = {.cell = sync_workshop, .entries = {actor(raider, alive)}}})
                  .error(),
              (SessionError{E::NotCellAuthority{PlayerId{2}, PlayerId{1}}}));
    EXPECT_EQ(session.actor_rosters.find(sync_workshop), nullptr);
    EXPECT_EQ(change(2, removed(raider)).error(), (SessionError{E::NotCellAuthority{PlayerId{2}, PlayerId{1}}}));
    EXPECT_EQ(
        seed_actor_roster(session, PlayerId{1}, {.snapshot = {.cell = sync_interior(0x999), .entries = {}}}).error(),
        (SessionError{E::UnknownCell{}}));

    const auto seeded = seed_actor_roster(session, PlayerId{1},
                                          {.snapshot = {.cell = sync_workshop, .entries = {actor(raider, alive)}}});
    ASSERT_TRUE(seeded.has_value());
    EXPECT_EQ(seeded->status, ActorRosterSeedStatus::Accepted);
    EXPECT_EQ(actor_roster_for(session, sync_workshop), seeded->snapshot);
    EXPECT_EQ(actor_roster_for(session, sync_cellar), (protocol::ActorRosterSnapshot{sync_cellar, 0, {}}));
}

TEST_F(ActorRosterSessionTest, ChangesGoToTheCellAndAnOverriddenOneBackToItsReporter) {
    ok(enter_cell_as(session, PlayerId{4}, workshop, sync_workshop));  // now watching too
    ASSERT_TRUE(seed_actor_roster(session, PlayerId{1},
                                  {.snapshot = {.cell = sync_workshop, .entries = {actor(raider, alive)}}})
                    .has_value());

    const auto killed = change(1, upserted(actor(raider, dead)));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(describe(killed->outbound), "2:ActorRosterChanged 3:ActorRosterChanged 4:ActorRosterChanged");
    const auto* event = event_as<Ev::ActorRosterChanged>(killed->outbound.front());
    EXPECT_EQ(event->revision, 2u);
    EXPECT_EQ(killed->outbound.front().event()->domain, protocol::EventDomain::of_cell(workshop));

    const auto revived = change(1, upserted(actor(raider, alive)));
    EXPECT_EQ(describe(revived->outbound),
              "2:ActorRosterChanged 3:ActorRosterChanged 4:ActorRosterChanged 1:ActorRosterChanged");
    EXPECT_EQ(event_as<Ev::ActorRosterChanged>(revived->outbound.back())->change, upserted(actor(raider, dead)));
    EXPECT_EQ(event_as<Ev::ActorRosterChanged>(revived->outbound.back())->revision, 2u);
}

TEST_F(ActorRosterSessionTest, AloneInTheCellAChangeSendsNothingUnlessOverridden) {
    for (std::uint64_t id = 2; id <= 3; ++id) ok(leave_cell(session, PlayerId{id}, {.player_id = PlayerId{id}}));
    const std::size_t logged = session.event_log.size();
    EXPECT_TRUE(change(1, upserted(actor(raider, dead)))->outbound.empty());
    EXPECT_EQ(session.event_log.size(), logged);
    EXPECT_EQ(describe(change(1, removed(raider))->outbound), "1:ActorRosterChanged");
}

// A roster lives as long as its cell has a simulator: a handover keeps it
// and its revision; a release with nobody to take the cell drops it, and the
// next seeding starts again at revision 1.
TEST_F(ActorRosterSessionTest, ARosterLivesUntilItsCellIsReleased) {
    const auto seed = [&](std::uint64_t player) {
        return seed_actor_roster(session, PlayerId{player},
                                 {.snapshot = {.cell = sync_workshop, .entries = {actor(raider, alive)}}});
    };
    ASSERT_TRUE(seed(1).has_value());
    ASSERT_TRUE(change(1, upserted(actor(raider, dead))).has_value());
    ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));  // handed over to player 2
    EXPECT_EQ(actor_roster_for(session, sync_workshop).revision, 2u);

    for (std::uint64_t id = 2; id <= 3; ++id) ok(leave_cell(session, PlayerId{id}, {.player_id = PlayerId{id}}));
    EXPECT_EQ(actor_roster_for(session, sync_workshop), (protocol::ActorRosterSnapshot{sync_workshop, 0, {}}));
    ok(enter_cell_as(session, PlayerId{4}, workshop, sync_workshop));
    const auto again = seed(4);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, ActorRosterSeedStatus::Accepted);
    EXPECT_EQ(again->snapshot.revision, 1u);
}

TEST_F(ActorRosterSessionTest, AServerCreatedActorsFirstDeathResetsItsContainer) {
    protocol::CreateWorldReferenceRequest request;
    request.operation_id = 1;
    request.base = SyncFormId{"Base.esm", 0x55};
    request.cell = sync_workshop;
    const auto spawned = create_actor_reference(session, PlayerId{1}, request);
    ASSERT_TRUE(spawned.has_value());
    const ReferenceIdentity& spawn = spawned->reference;
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{spawn.id};
    const ContainerIdentity raider_pockets = ContainerIdentity::StaticReference{raider};

    ASSERT_TRUE(seed_actor_roster(
        session, PlayerId{1},
        {.snapshot = {.cell = sync_workshop, .entries = {actor(spawn, alive), actor(raider, alive)}}}));
    seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{pockets, 0, {}});
    seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{raider_pockets, 0, {}});
    ASSERT_TRUE(session.containers.holds(pockets));

    ASSERT_TRUE(change(1, upserted(actor(spawn, dead))).has_value());
    EXPECT_FALSE(session.containers.holds(pockets));

    // A second death report, for an actor already dead, leaves the new contents.
    seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{pockets, 0, {}});
    ASSERT_TRUE(change(1, upserted(actor(spawn, dead))).has_value());
    EXPECT_TRUE(session.containers.holds(pockets));

    // A placed actor's death by roster never touches container state.
    ASSERT_TRUE(change(1, upserted(actor(raider, dead))).has_value());
    EXPECT_TRUE(session.containers.holds(raider_pockets));
}

// A simulator of another cell cannot list, kill or take over a server-created
// actor of the workshop, whatever identity it names it by, and the actor's
// container is untouched; the workshop's own simulator still lists it.
TEST_F(ActorRosterSessionTest, AnotherCellsSimulatorCannotListTheWorkshopsActors) {
    protocol::CreateWorldReferenceRequest request;
    request.operation_id = 1;
    request.base = SyncFormId{"Base.esm", 0x55};
    request.cell = sync_workshop;
    const auto spawned = create_actor_reference(session, PlayerId{1}, request);
    ASSERT_TRUE(spawned.has_value());
    const ReferenceIdentity& spawn = spawned->reference;
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{spawn.id};
    const protocol::ContainerEntry ammo{{SyncFormId{"Base.esm", 0x5}, {}}, 20};
    ASSERT_EQ(
        seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{pockets, 0, {ammo}}).result.status,
        protocol::ContainerSeedStatus::Accepted);

    // Player 4 simulates the cellar, its own cell.
    const auto in_cellar = [&](ActorRosterChange c) {
        return report_actor_roster_change(session, PlayerId{4}, {.cell = sync_cellar, .change = c});
    };
    const ReferenceIdentity moved_in =
        ReferenceIdentity::server_created(spawn.id, sync_cellar, SyncFormId{"Base.esm", 0x55});
    const ReferenceIdentity never_made =
        ReferenceIdentity::server_created(ServerRefId{99}, sync_cellar, SyncFormId{"Base.esm", 0x55});
    for (const ReferenceIdentity& named : {spawn, moved_in, never_made}) {
        SCOPED_TRACE(fmt::format("{:?}", named));
        EXPECT_EQ(in_cellar(upserted(actor(named, alive))).error(), SessionError{E::UnsupportedReferenceIdentity{}});
        EXPECT_EQ(in_cellar(upserted(actor(named, dead))).error(), SessionError{E::UnsupportedReferenceIdentity{}});
    }
    const auto seeded =
        seed_actor_roster(session, PlayerId{4},
                          {.snapshot = {.cell = sync_cellar,
                                        .entries = {actor(spawn, dead), actor(moved_in, dead), actor(raider, alive)}}});
    ASSERT_TRUE(seeded.has_value());
    EXPECT_EQ(seeded->snapshot.entries, std::vector<ActorRosterEntry>{actor(raider, alive)});
    EXPECT_EQ(container_snapshot_for(session, pockets).entries, std::vector<protocol::ContainerEntry>{ammo});
    EXPECT_EQ(*session.world_objects.server_reference(spawn.id), spawn);

    // The workshop's simulator lists it, and its death starts the container over.
    ASSERT_TRUE(change(1, upserted(actor(spawn, alive))).has_value());
    ASSERT_TRUE(change(1, upserted(actor(spawn, dead))).has_value());
    EXPECT_FALSE(session.containers.holds(pockets));
}

// How someone at the attic was at the workshop.
enum class CameOver { SimulatorWalkedIn, SimulatorLoadsIt, PlayerWalkedIn };

class ActorAdoptionTest : public ActorRosterSessionTest, public ::testing::WithParamInterface<CameOver> {
protected:
    const CellId attic = interior(0x300);
    const SyncCellId sync_attic = sync_interior(0x300);

    // Puts the attic's simulator there, with someone in the attic who was
    // at the workshop; returns the simulator.
    std::uint64_t come_over() {
        admit(5);
        switch (GetParam()) {
        case CameOver::SimulatorWalkedIn: ok(enter_cell_as(session, PlayerId{2}, attic, sync_attic)); return 2;
        case CameOver::SimulatorLoadsIt:
            ok(enter_cell_as(session, PlayerId{5}, attic, sync_attic));
            ok(load_simulation_cell(session, PlayerId{5},
                                    {.player_id = PlayerId{5}, .cell_id = workshop, .sync_cell_id = sync_workshop}));
            return 5;
        case CameOver::PlayerWalkedIn:
            ok(enter_cell_as(session, PlayerId{5}, attic, sync_attic));
            ok(enter_cell_as(session, PlayerId{2}, attic, sync_attic));
            return 5;
        }
        return 0;
    }
    std::expected<ActorRosterChangeReport, SessionError> in_attic(std::uint64_t player, ActorRosterChange c) {
        return report_actor_roster_change(session, PlayerId{player}, {.cell = sync_attic, .change = c});
    }
};

// The workshop lets its actor go (it walked into a cell no game has loaded,
// or its game disabled it). The cellar's simulator, never at the workshop,
// can neither seed, list nor kill it, nor walk it in with a transform, and
// its pockets keep their rounds. The attic's simulator lists it, since
// someone at the attic was at the workshop: the actor stands there from then
// on, and its death there starts its pockets over.
TEST_P(ActorAdoptionTest, AnActorThatLeftItsRosterIsListedOnlyWhereSomeoneCameFromItsCell) {
    const ReferenceIdentity spawn = spawn_in_workshop();
    ASSERT_TRUE(change(1, removed(spawn)).has_value());

    const auto seeded =
        seed_actor_roster(session, PlayerId{4},
                          {.snapshot = {.cell = sync_cellar, .entries = {actor(spawn, alive), actor(raider, alive)}}});
    ASSERT_TRUE(seeded.has_value());
    EXPECT_EQ(seeded->snapshot.entries, std::vector<ActorRosterEntry>{actor(raider, alive)});
    ok(update_actor_transform(session, PlayerId{4}, walk(4, sync_cellar, spawn)));
    EXPECT_EQ(in_cellar(upserted(actor(spawn, dead))).error(), SessionError{E::UnsupportedReferenceIdentity{}});
    EXPECT_EQ(pockets_of(session, spawn), std::vector<protocol::ContainerEntry>{rounds});
    EXPECT_EQ(reference_cell(session, spawn), sync_workshop);

    const std::uint64_t lister = come_over();
    ASSERT_TRUE(in_attic(lister, upserted(actor(spawn, alive))).has_value());
    EXPECT_EQ(actor_roster_for(session, sync_attic).entries, std::vector<ActorRosterEntry>{actor(spawn, alive)});
    EXPECT_EQ(reference_cell(session, spawn), sync_attic);
    // The workshop's simulator was never at the attic: the actor is no
    // longer its to list or kill.
    EXPECT_EQ(change(1, upserted(actor(spawn, dead))).error(), SessionError{E::UnsupportedReferenceIdentity{}});
    EXPECT_EQ(pockets_of(session, spawn), std::vector<protocol::ContainerEntry>{rounds});
    ASSERT_TRUE(in_attic(lister, upserted(actor(spawn, dead))).has_value());
    EXPECT_TRUE(pockets_of(session, spawn).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ActorAdoptionTest,
                         ::testing::Values(CameOver::SimulatorWalkedIn, CameOver::SimulatorLoadsIt,
                                           CameOver::PlayerWalkedIn),
                         [](const auto& way) {
                             switch (way.param) {
                             case CameOver::SimulatorWalkedIn: return "SimulatorWalkedIn";
                             case CameOver::SimulatorLoadsIt: return "SimulatorLoadsIt";
                             case CameOver::PlayerWalkedIn: return "PlayerWalkedIn";
                             }
                             return "";
                         });

// Two simulators of neighbouring exterior cells, each with the other's cell
// loaded in its grid: player 1 simulates A, player 2 simulates B. An actor
// created in A walks into B, and the two games' messages arrive in any
// order: every one is accepted, and the actor ends up listed in B alone,
// standing there (its death there starts its pockets over).
enum class Crossing { BLists, ALetsGo, AListsAgain, BMoves, AMoves };
struct CrossingOrder {
    const char* name;
    std::vector<Crossing> steps;
};

class ActorCrossingTest : public SessionTest, public ::testing::WithParamInterface<CrossingOrder> {
protected:
    const CellId a = exterior(0, 0);
    const SyncCellId sync_a = sync_exterior(0, 0);
    const CellId b = exterior(1, 0);
    const SyncCellId sync_b = sync_exterior(1, 0);
    ReferenceIdentity walker;
    const protocol::ContainerEntry rounds{{SyncFormId{"Base.esm", 0x5}, {}}, 20};

    void SetUp() override {
        admit(1);
        admit(2);
        ok(enter_cell_as(session, PlayerId{1}, a, sync_a));
        ok(enter_cell_as(session, PlayerId{2}, b, sync_b));
        ok(load_simulation_cell(session, PlayerId{1},
                                {.player_id = PlayerId{1}, .cell_id = b, .sync_cell_id = sync_b}));
        ok(load_simulation_cell(session, PlayerId{2},
                                {.player_id = PlayerId{2}, .cell_id = a, .sync_cell_id = sync_a}));
        protocol::CreateWorldReferenceRequest request;
        request.operation_id = 1;
        request.base = SyncFormId{"Base.esm", 0x55};
        request.cell = sync_a;
        const auto spawned = create_actor_reference(session, PlayerId{1}, request);
        ASSERT_TRUE(spawned.has_value());
        walker = spawned->reference;
        ASSERT_TRUE(list(1, sync_a, alive));
        seed_container_snapshot_if_absent(session, PlayerId{1}, ContainerSnapshot{pockets(), 0, {rounds}});
        ASSERT_EQ(container_snapshot_for(session, pockets()).entries, std::vector<protocol::ContainerEntry>{rounds});
    }

    ContainerIdentity pockets() const { return ContainerIdentity::RuntimeReference{walker.id}; }
    // Both simulators leave; a game that then takes B over, never at A,
    // finds the actor standing in B and lists it.
    void expect_a_new_game_of_b_lists_it() {
        ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));
        ok(leave_cell(session, PlayerId{2}, {.player_id = PlayerId{2}}));
        admit(3);
        ok(enter_cell_as(session, PlayerId{3}, b, sync_b));
        const auto seeded =
            seed_actor_roster(session, PlayerId{3}, {.snapshot = {.cell = sync_b, .entries = {actor(walker, alive)}}});
        ASSERT_TRUE(seeded.has_value());
        EXPECT_EQ(seeded->snapshot.entries, std::vector<ActorRosterEntry>{actor(walker, alive)});
    }
    bool list(std::uint64_t player, const SyncCellId& cell, std::uint8_t life_state) {
        return report_actor_roster_change(session, PlayerId{player},
                                          {.cell = cell, .change = upserted(actor(walker, life_state))})
            .has_value();
    }
    // A transform counts when it is relayed, to the other simulator, which
    // has the cell loaded.
    bool move(std::uint64_t player, const SyncCellId& cell) {
        const auto sent = update_actor_transform(
            session, PlayerId{player},
            protocol::ActorTransform{.authority = PlayerId{player}, .cell = cell, .reference = walker});
        return sent.has_value() && sent->size() == 1;
    }
    bool take(Crossing step) {
        switch (step) {
        case Crossing::BLists: return list(2, sync_b, alive);
        case Crossing::ALetsGo:
            return report_actor_roster_change(session, PlayerId{1}, {.cell = sync_a, .change = removed(walker)})
                .has_value();
        case Crossing::AListsAgain: return list(1, sync_a, alive);
        case Crossing::BMoves: return move(2, sync_b);
        case Crossing::AMoves: return move(1, sync_a);
        }
        return false;
    }
};

TEST_P(ActorCrossingTest, EveryOrderIsAcceptedAndLeavesTheActorInTheCellItWalkedInto) {
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) EXPECT_TRUE(take(GetParam().steps[i])) << "step " << i;
    EXPECT_EQ(actor_roster_for(session, sync_b).entries, std::vector<ActorRosterEntry>{actor(walker, alive)});
    EXPECT_TRUE(actor_roster_for(session, sync_a).entries.empty());
    EXPECT_TRUE(list(2, sync_b, dead));
    EXPECT_EQ(reference_cell(session, walker), sync_b);
    EXPECT_TRUE(container_snapshot_for(session, pockets()).entries.empty());
}

// B listed the actor before A let it go: it stands in B from A's letting go,
// so a game that later takes B over (B's roster gone with its simulators),
// never at A, finds it there and lists it.
TEST_F(ActorCrossingTest, AnActorListedFirstWhereItWentStandsThereOnceItsOldCellLetsItGo) {
    ASSERT_TRUE(take(Crossing::BLists));
    EXPECT_EQ(reference_cell(session, walker), sync_a);
    ASSERT_TRUE(take(Crossing::ALetsGo));
    EXPECT_EQ(reference_cell(session, walker), sync_b);

    expect_a_new_game_of_b_lists_it();
}

// B listed the actor as it walked over, then A's simulator followed it into
// B and A, loaded by nobody, was released: its roster goes as a letting go
// would, so the actor stands in B, and a game that later takes B over finds
// it there.
TEST_F(ActorCrossingTest, AnActorListedFirstWhereItWentStandsThereWhenItsOldCellIsReleased) {
    ASSERT_TRUE(take(Crossing::BLists));
    ok(unload_simulation_cell(session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = a}));
    ok(enter_cell_as(session, PlayerId{1}, b, sync_b));
    (void)unload_simulation_cell(session, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = a});
    ASSERT_EQ(session.cells.authority_of(a), nullptr);
    EXPECT_EQ(reference_cell(session, walker), sync_b);

    expect_a_new_game_of_b_lists_it();
}

using enum Crossing;
INSTANTIATE_TEST_SUITE_P(Orders, ActorCrossingTest,
                         ::testing::Values(CrossingOrder{"BListsThenALetsGo", {BLists, ALetsGo}},
                                           CrossingOrder{"ALetsGoThenBLists", {ALetsGo, BLists}},
                                           CrossingOrder{"TransformsFromBothSidesWhileBothList",
                                                         {BMoves, BLists, AMoves, AListsAgain, ALetsGo}},
                                           CrossingOrder{"TransformsFromBothSidesBeforeBLists",
                                                         {AMoves, BMoves, ALetsGo, BLists}},
                                           CrossingOrder{"ALateChangeBetweenBsListingAndItsLettingGo",
                                                         {BLists, BMoves, AListsAgain, AMoves, ALetsGo, BMoves}}),
                         [](const auto& order) { return std::string(order.param.name); });

// Another cell's simulator sends the workshop's actor into its own cell as an
// object and as an actor: the actor stays in the workshop, and the cellar
// can neither list nor kill it, nor empty its pockets.
TEST_F(ActorRosterSessionTest, NoForeignTransformTakesAnActorOutOfItsCell) {
    const ReferenceIdentity spawn = spawn_in_workshop();
    ok(update_object_transform(
        session, PlayerId{4},
        protocol::ObjectTransform{.authority = PlayerId{4}, .reference = spawn, .cell = sync_cellar}));
    ok(update_actor_transform(session, PlayerId{4}, walk(4, sync_cellar, spawn)));
    EXPECT_EQ(reference_cell(session, spawn), sync_workshop);
    EXPECT_EQ(in_cellar(upserted(actor(spawn, alive))).error(), SessionError{E::UnsupportedReferenceIdentity{}});
    EXPECT_EQ(in_cellar(upserted(actor(spawn, dead))).error(), SessionError{E::UnsupportedReferenceIdentity{}});
    EXPECT_EQ(pockets_of(session, spawn), std::vector<protocol::ContainerEntry>{rounds});
}

// The workshop's actor never moved; everyone leaves the workshop, and a
// griefer's made-up cell takes the workshop's portable id while it is out of
// use. Its roster under that id names the actor's own identity, but the actor
// was recorded in the workshop: the griefer can neither list nor kill it,
// nor seed its pockets, which keep their rounds. Back under its
// id, the workshop's simulator lists and kills it.
TEST_F(ActorRosterSessionTest, AMadeUpCellUnderTheActorsCellIdCannotListIt) {
    const ReferenceIdentity spawn = spawn_in_workshop();
    for (std::uint64_t id = 1; id <= 3; ++id) ok(leave_cell(session, PlayerId{id}, {.player_id = PlayerId{id}}));
    admit(6);
    const CellId made_up = interior(0x666);
    ok(enter_cell_as(session, PlayerId{6}, made_up, sync_workshop));
    // The workshop's id is the made-up cell's once the workshop has been out
    // of use for its grace.
    advance(default_cell_name_grace_secs);
    ok(hand_over_cell_names(session));
    ASSERT_EQ(*session.cells.cell_of(sync_workshop), made_up);

    const auto seeded =
        seed_actor_roster(session, PlayerId{6}, {.snapshot = {.cell = sync_workshop, .entries = {actor(spawn, dead)}}});
    ASSERT_TRUE(seeded.has_value());
    EXPECT_TRUE(seeded->snapshot.entries.empty());
    for (const std::uint8_t state : {alive, dead}) {
        const auto listed = change(6, upserted(actor(spawn, state)));
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error(), SessionError{E::UnsupportedReferenceIdentity{}});
    }
    ok(update_actor_transform(session, PlayerId{6}, walk(6, sync_workshop, spawn)));
    EXPECT_EQ(seed_container_snapshot_if_absent(session, PlayerId{6},
                                                ContainerSnapshot{ContainerIdentity::RuntimeReference{spawn.id}, 0, {}})
                  .result.status,
              protocol::ContainerSeedStatus::NotCellAuthority);
    EXPECT_EQ(pockets_of(session, spawn), std::vector<protocol::ContainerEntry>{rounds});

    ok(leave_cell(session, PlayerId{6}, {.player_id = PlayerId{6}}));
    ok(enter_cell_as(session, PlayerId{1}, workshop, sync_workshop));
    advance(default_cell_name_grace_secs);
    ok(hand_over_cell_names(session));
    ASSERT_TRUE(change(1, upserted(actor(spawn, alive))).has_value());
    ASSERT_TRUE(change(1, upserted(actor(spawn, dead))).has_value());
    EXPECT_TRUE(pockets_of(session, spawn).empty());
}

}  // namespace
}  // namespace vyr::server::testing
