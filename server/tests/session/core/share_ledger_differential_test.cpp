// The share ledger against the pair it replaces (BlockGroups and BlockShares
// with the room rules of block_shares.hpp, driven as the quest and roster
// stores drove them): random adds, removes and room requests from a few
// crowded networks must find the same victims in the same order, and refuse
// by the same bound (for the world-object tables, named in their order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/address_key.hpp"
#include "session/core/block_groups.hpp"
#include "session/core/block_shares.hpp"
#include "session/core/object_table_ledger.hpp"
#include "session/core/share_ledger.hpp"

namespace vyr::server::testing {
namespace {

// Blocks from a few networks, so that networks, blocks and holders collide.
AddressBlock random_block(std::mt19937_64& rng) {
    // Draws from 0 to n - 1, so n must be at least 1; pick(0) would wrap the upper end round to
    // the largest value.
    const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    switch (pick(10)) {
    // One draw in ten has no address, which keeps the unlimited, ungrouped path in play beside the
    // crowded ones.
    case 0: return AddressBlock{};
    case 1:
    case 2:
    case 3:
    case 4: return AddressBlock{(std::uint64_t{10} << 24) | (pick(3) << 8) | pick(4), 4};
    // Half the draws are IPv6 blocks keyed by their /64: the low byte varies within a /56, the
    // next byte within a /48, and the part above bit 16 picks one of two /48s. That makes 2 * 3 *
    // 3 = 18 blocks, nested so that both network sizes can fill.
    default: return AddressBlock{((pick(2) + 1) << 16) | (pick(3) << 8) | pick(3), 6};
    }
}

// What one made entry holds. drive keeps it under the entry's order, because a removal must give
// back the same block, holder and cost that were charged.
struct Held {
    AddressBlock block;
    std::uint64_t holder = 0;
    std::uint64_t cost = 0;
};

// What both sides answer for one request: the victims in order, or the
// bound (and dimension) that refused it.
struct Answer {
    // Orders of the entries to give up. Empty with no refusal means the request fits as things
    // stand.
    std::vector<std::uint64_t> victims;
    std::optional<ShareFull> refused;
    // Compares the victims as a sequence and the refusal with all its fields, so the same victims
    // in another order, or another network level, count as a difference.
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Counted over a test's seeds, and printed by it: operations, and the
// answers of each kind, so that a test fails when a path is never reached.
std::size_t operations_run = 0;
struct Reached {
    std::size_t one_victim = 0, several_victims = 0;
    // print reads these by position as player, network and table, so it relies on the enumerators
    // having the values 0, 1 and 2 in that order.
    std::array<std::size_t, 3> refused{};  // by ShareFull::Bound
    // An answer that fits without giving anything up is counted nowhere here; it shows only in
    // operations_run.
    void count(const Answer& answer) {
        if (answer.refused) ++refused[static_cast<std::size_t>(answer.refused->bound)];
        if (answer.victims.size() == 1) ++one_victim;
        if (answer.victims.size() > 1) ++several_victims;
    }
    void print(const char* name) const {
        std::printf("%s: %zu operations; room from one entry %zu, from several %zu; refused by player %zu, "
                    "network %zu, table %zu\n",
                    name, operations_run, one_victim, several_victims, refused[0], refused[1], refused[2]);
    }
};
Reached reached;

// ---- One dimension, one entry for one (the quest store) --------------------

struct OldQuests {
    std::uint64_t share = 0;
    std::uint64_t table = 0;
    BlockShares shares{1};
    BlockGroups<std::uint64_t> groups;
    std::unordered_map<std::uint64_t, std::uint64_t> players;
    std::uint64_t total = 0;

    OldQuests(std::uint64_t s, std::uint64_t t) : share(s), table(t), shares(s) {}
    // The order serves as the key too, and each entry weighs 1, so a group's weight is simply its
    // number of entries.
    void add(std::uint64_t order, const Held& h) {
        shares.charge(h.block);
        groups.add(h.block, order, order, 1, h.holder);
        ++players[h.holder];
        ++total;
    }
    void remove(std::uint64_t order, const Held& h) {
        shares.release(h.block);
        groups.remove(h.block, order);
        // A holder is dropped at zero, so the map lists only holders with something in the table.
        if (--players[h.holder] == 0) players.erase(h.holder);
        --total;
    }
    // Checks the player's share, then the networks, then the table, and stops at the first that
    // can make no room. It changes nothing; drive gives the victim up afterwards.
    Answer ask(const AddressBlock& block, std::uint64_t holder) const {
        if (players.contains(holder) && players.at(holder) >= share)
            return {{}, ShareFull{ShareFull::Bound::Player, 0, 0}};
        std::optional<BlockGroups<std::uint64_t>::Entry> victim;
        if (!shares.allows(block)) {
            victim = room_within_network(groups, shares, block, holder, share);
            if (!victim) return {{}, ShareFull{ShareFull::Bound::Network, 0, *shares.narrowest_full(block)}};
        }
        // A victim already found within the network also settles a full table: one entry goes and
        // one comes, so the total does not grow. Looking again would give up two for one.
        if (total >= table && !victim) {
            // Where the groups would not give room to this block, only its own network is
            // searched, with the share as the limit.
            victim = groups.gives_room_to(block) ? groups.first_of_heaviest()
                                                 : room_within_own_network(groups, block, holder, share);
            if (!victim) return {{}, ShareFull{ShareFull::Bound::Table, 0, 0}};
        }
        if (!victim) return {};
        return {{victim->order}, std::nullopt};
    }
};

// ---- One for one, a full table named first (the world-object tables) -------

// As the created-actor and moved-reference tables asked the pair: a full
// table that can make no room refuses before the player's share, where the
// entry's networks have room.
struct OldObjects {
    std::uint64_t share = 0;
    std::uint64_t table = 0;
    BlockShares shares{1};
    BlockGroups<std::uint64_t> groups;
    std::unordered_map<std::uint64_t, std::uint64_t> players;
    std::uint64_t total = 0;

    OldObjects(std::uint64_t s, std::uint64_t t) : share(s), table(t), shares(s) {}
    void add(std::uint64_t order, const Held& h) {
        shares.charge(h.block);
        groups.add(h.block, order, order, 1, h.holder);
        ++players[h.holder];
        ++total;
    }
    void remove(std::uint64_t order, const Held& h) {
        shares.release(h.block);
        groups.remove(h.block, order);
        if (--players[h.holder] == 0) players.erase(h.holder);
        --total;
    }
    Answer ask(const AddressBlock& block, std::uint64_t holder) const {
        const bool network_full = !shares.allows(block);
        std::optional<BlockGroups<std::uint64_t>::Entry> table_victim;
        // Asked only while the networks have room. The victim is held back rather than returned,
        // since the player's share may still refuse the request below.
        if (total >= table && !network_full) {
            table_victim = room_in_full_table(groups, shares, block, holder, share);
            if (!table_victim) return {{}, ShareFull{ShareFull::Bound::Table, 0, 0}};
        }
        if (players.contains(holder) && players.at(holder) >= share)
            return {{}, ShareFull{ShareFull::Bound::Player, 0, 0}};
        // With a full network the table is not consulted at all: the victim found here frees the
        // one place needed in both.
        if (network_full) {
            const auto victim = room_within_network(groups, shares, block, holder, share);
            // The level is left at 0 whichever network is full, because the refusal that
            // object_table_room gives carries none to compare it with.
            if (!victim) return {{}, ShareFull{ShareFull::Bound::Network, 0, 0}};
            return {{victim->order}, std::nullopt};
        }
        if (table_victim) return {{table_victim->order}, std::nullopt};
        return {};
    }
};

// The ledger as those stores ask it (object_table_ledger.hpp). Counts the
// refusals where the ledger alone would name the player's share first.
std::size_t table_before_share = 0;
// Gives object_table_room the same add, remove and room_for that ShareLedger has, so that drive
// can run either one unchanged.
struct ObjectLedger {
    using Ledger = ShareLedger<std::uint64_t, 1>;
    using Amounts = Ledger::Amounts;
    Ledger ledger;

    void add(const AddressBlock& block, std::uint64_t order, std::uint64_t key, const Amounts& amounts,
             std::uint64_t holder) {
        ledger.add(block, order, key, amounts, holder);
    }
    void remove(const AddressBlock& block, std::uint64_t order, const Amounts& amounts, std::uint64_t holder) {
        ledger.remove(block, order, amounts, holder);
    }
    std::expected<std::vector<Ledger::Entry>, ShareFull> room_for(const Ledger::Request& request) {
        auto room = object_table_room(ledger, request);
        if (room) return std::move(*room);
        switch (room.error()) {
        case ObjectTableRefusal::Table:
            // Asks the bare ledger the same question only to count the disagreement; the answer
            // returned stays Table either way.
            if (const auto alone = ledger.room_for(request); !alone && alone.error().bound == ShareFull::Bound::Player)
                ++table_before_share;
            return std::unexpected(ShareFull{ShareFull::Bound::Table, 0, 0});
        case ObjectTableRefusal::Player: return std::unexpected(ShareFull{ShareFull::Bound::Player, 0, 0});
        case ObjectTableRefusal::Network: break;
        }
        return std::unexpected(ShareFull{ShareFull::Bound::Network, 0, 0});
    }
};

// ---- Four dimensions, room until it fits (the roster store) ----------------

struct OldRoster {
    std::uint64_t entries_share = 0, cost_share = 0, entries_bound = 0, cost_bound = 0, grouped = 0;
    BlockShares block_entries{1}, block_cost{1};
    BlockGroups<std::uint64_t> groups;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> players;
    std::uint64_t entries = 0, cost = 0;

    // A cheap entry weighs at least an average entry of a full share, so many small ones still
    // count as heavy. With a cost share of 41 and an entries share of 4 the least weight is 41 / 4
    // = 10: cost 3 weighs 10, cost 25 weighs 25. entries_share must be set above zero first.
    std::uint64_t weight_of(std::uint64_t c) const { return std::max(c, cost_share / entries_share); }
    // The table is charged `grouped` more for an entry with a known block; the holder and the
    // networks are charged the bare cost.
    std::uint64_t server_cost(const Held& h) const { return h.cost + (h.block.known() ? grouped : 0); }
    bool full_for(std::uint64_t c) const {
        // The min keeps the unsigned subtraction from wrapping once cost is past its bound. With a
        // bound of 410 and 400 held, a cost of 10 still fits and 11 does not.
        return entries >= entries_bound || c > cost_bound - std::min(cost, cost_bound);
    }

    void add(std::uint64_t order, const Held& h) {
        block_entries.charge(h.block);
        block_cost.charge(h.block, h.cost);
        groups.add(h.block, order, order, weight_of(h.cost), h.holder);
        auto& p = players[h.holder];
        ++p.first;
        p.second += h.cost;
        ++entries;
        cost += server_cost(h);
    }
    void remove(std::uint64_t order, const Held& h) {
        block_entries.release(h.block);
        block_cost.release(h.block, h.cost);
        groups.remove(h.block, order);
        auto& p = players[h.holder];
        --p.first;
        p.second -= h.cost;
        if (p.first == 0) players.erase(h.holder);
        --entries;
        cost -= server_cost(h);
    }
    // Two tries: first by what the networks hold in cost, then the first entry of the heaviest
    // group, which goes only if its network holds more entries than one share.
    std::optional<BlockGroups<std::uint64_t>::Entry> table_victim(const AddressBlock& block,
                                                                  std::uint64_t holder) const {
        if (const auto v = room_in_full_table(groups, block_cost, block, holder, cost_share)) return v;
        if (!groups.gives_room_to(block)) return std::nullopt;
        const auto v = groups.first_of_heaviest();
        if (!v || block_entries.held_by_network(v->block) <= entries_share) return std::nullopt;
        return v;
    }
    // Gives the victims up as it finds them, as the store did; `held` says
    // what each order held, so that a refusal can put them back.
    Answer ask(const Held& h, std::map<std::uint64_t, Held>& held) {
        // The search really removes each victim, so that the next choice sees the counts without
        // it. Every return after the first take must therefore go through put_back, or the old
        // side would drift from the ledger.
        Answer answer;
        const auto put_back = [&] {
            for (const std::uint64_t order : answer.victims) add(order, held.at(order));
        };
        // Records the order before removing it, so put_back covers it. `held` itself is left
        // alone, as put_back reads the entry from there.
        const auto take = [&](std::uint64_t order) {
            answer.victims.push_back(order);
            remove(order, held.at(order));
        };
        const auto p = players.contains(h.holder) ? players.at(h.holder) : std::pair<std::uint64_t, std::uint64_t>{};
        // The dimension numbers follow the ledger's amounts in the test below: 0 weight, 1
        // entries, 2 cost, 3 server cost.
        if (p.first >= entries_share) return {{}, ShareFull{ShareFull::Bound::Player, 1, 0}};
        if (h.cost > cost_share - std::min(p.second, cost_share))
            return {{}, ShareFull{ShareFull::Bound::Player, 2, 0}};
        // Each pass gives up one entry until both the entry count and the cost fit the networks.
        // When both are full, entries are dealt with, and named, first.
        for (;;) {
            const bool entries_full = !block_entries.allows(h.block);
            if (!entries_full && block_cost.allows(h.block, h.cost)) break;
            // Read before a victim is taken, while the network is still full, so the level is
            // there to report on refusal.
            const auto level =
                entries_full ? block_entries.narrowest_full(h.block) : block_cost.narrowest_full(h.block, h.cost);
            const auto victim = entries_full
                                    ? room_within_network(groups, block_entries, h.block, h.holder, cost_share)
                                    : room_within_network(groups, block_cost, h.block, h.holder, cost_share, h.cost);
            if (!victim) {
                put_back();
                return {{}, ShareFull{ShareFull::Bound::Network, entries_full ? 1u : 2u, *level}};
            }
            take(victim->order);
        }
        // Runs on the counts left by the network's victims, so room they already made in the table
        // is not asked for twice.
        while (full_for(server_cost(h))) {
            const auto victim = table_victim(h.block, h.holder);
            if (!victim) {
                // Must be read before put_back, which raises `entries` again. With a bound of 31
                // and 31 held, one victim leaves 30: if cost still refuses, the answer is 3, but
                // after putting back it would read 1.
                const std::size_t d = entries >= entries_bound ? 1 : 3;
                put_back();
                return {{}, ShareFull{ShareFull::Bound::Table, d, 0}};
            }
            take(victim->order);
        }
        // Restored on success too, because drive removes the victims from both sides itself.
        put_back();
        return answer;
    }
};

// D appears only inside a nested type, so it cannot be deduced and the caller has to name it.
template <std::size_t D>
Answer answer_of(const std::expected<std::vector<typename ShareLedger<std::uint64_t, D>::Entry>, ShareFull>& room) {
    if (!room) return {{}, room.error()};
    Answer answer;
    for (const auto& entry : *room) answer.victims.push_back(entry.order);
    return answer;
}

// Drives both sides with one seed's operations: a request that may be
// made is then made, its victims given up on both sides first.
template <class Old, class New, class AmountsOf>
void drive(std::uint64_t seed, Old& old, New& ledger, AmountsOf amounts_of, std::uint64_t max_cost, int steps) {
    std::mt19937_64 rng(seed);
    std::map<std::uint64_t, Held> held;
    std::uint64_t order = 0;
    for (int step = 0; step < steps; ++step, ++operations_run) {
        const Held h{random_block(rng), std::uniform_int_distribution<std::uint64_t>(1, 60)(rng),
                     std::uniform_int_distribution<std::uint64_t>(1, max_cost)(rng)};
        // About one step in five removes a random entry when there is one; the request drawn above
        // is then unused.
        if (!held.empty() && std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
            auto it = std::next(held.begin(), std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(rng));
            old.remove(it->first, it->second);
            ledger.remove(it->second.block, it->first, amounts_of(it->second), it->second.holder);
            held.erase(it);
            continue;
        }
        Answer expected;
        // The roster's ask takes entries out and puts them back, so it needs what they held; the
        // other two only read.
        if constexpr (std::is_same_v<Old, OldRoster>) {
            expected = old.ask(h, held);
        } else {
            expected = old.ask(h.block, h.holder);
        }
        constexpr std::size_t dims = std::tuple_size_v<typename New::Amounts>;
        const Answer got = answer_of<dims>(ledger.room_for({h.block, h.holder, amounts_of(h)}));
        // A failed ASSERT leaves only drive, so the test goes on with the next seed; the message
        // names the seed and step to replay.
        ASSERT_EQ(got, expected) << "seed " << seed << " step " << step;
        reached.count(got);
        // A refusal must leave both sides as they were, so nothing is applied.
        if (got.refused) continue;
        for (const std::uint64_t victim : got.victims) {
            old.remove(victim, held.at(victim));
            ledger.remove(held.at(victim).block, victim, amounts_of(held.at(victim)), held.at(victim).holder);
            // Erased last, as both removals above still read the entry through held.at.
            held.erase(victim);
        }
        // The order rises only when an entry is made, so orders are unique and a lower one is
        // always older.
        old.add(++order, h);
        ledger.add(h.block, order, order, amounts_of(h), h.holder);
        held.emplace(order, h);
    }
}

TEST(ShareLedgerDifferential, OneForOneTableFindsTheVictimsThePairFound) {
    operations_run = 0;
    reached = {};
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        // Shares run from 2 to 6 and tables from 20 to 59. Seed 1 gives a share of 3 and a table
        // of 21, small enough for 3,000 steps to fill.
        const std::uint64_t share = 2 + seed % 5;
        const std::uint64_t table = 20 + seed % 40;
        OldQuests old(share, table);
        ShareLedger<std::uint64_t, 1>::Policy policy;
        policy.player = {share};
        policy.network = ShareLedger<std::uint64_t, 1>::networks_of(policy.player);
        policy.table = {table};
        policy.floor = share;
        policy.table_room = {std::nullopt, std::nullopt};
        // One entry at most, as OldQuests::ask never names more than one victim.
        policy.most = 1;
        ShareLedger<std::uint64_t, 1> ledger(policy);
        drive(
            seed, old, ledger, [](const Held&) { return std::array<std::uint64_t, 1>{1}; }, 1, 3'000);
    }
    reached.print("one for one");
    EXPECT_GT(reached.one_victim, 0u);
    // Agreement proves little about a bound that never refused, so each of the three must have
    // done so at least once.
    for (const std::size_t refused : reached.refused) EXPECT_GT(refused, 0u);
}

TEST(ShareLedgerDifferential, WeighedTableFindsTheVictimsThePairFound) {
    operations_run = 0;
    reached = {};
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        OldRoster old;
        old.entries_share = 3 + seed % 4;
        old.cost_share = 40 + seed % 30;
        old.entries_bound = 30 + seed % 50;
        old.cost_bound = 400 + 10 * (seed % 40);
        old.grouped = seed % 3;
        // BlockShares keeps its own share, built as 1 above, so it has to be set along with the
        // fields.
        old.block_entries.set_share(old.entries_share);
        old.block_cost.set_share(old.cost_share);
        using Ledger = ShareLedger<std::uint64_t, 4>;
        Ledger::Policy policy;
        policy.player = {Ledger::unbounded, old.entries_share, old.cost_share, Ledger::unbounded};
        policy.network = Ledger::networks_of(policy.player);
        // Only entries and server cost are bounded for the table, the same two that full_for
        // checks.
        policy.table = {Ledger::unbounded, old.entries_bound, Ledger::unbounded, old.cost_bound};
        policy.floor = old.cost_share;
        // Cost, then entries, by dimension number: the order in which table_victim consults
        // block_cost and block_entries.
        policy.table_room = {2, 1};
        Ledger ledger(policy);
        // Weight, entries, cost and server cost. They depend only on the entry and on settings
        // fixed before the run, so a removal gives back exactly what was added.
        const auto amounts_of = [&old](const Held& h) {
            return Ledger::Amounts{old.weight_of(h.cost), 1, h.cost, old.server_cost(h)};
        };
        // Costs stay within 30, below the smallest cost share of 40, so a holder with nothing is
        // not refused for cost.
        drive(seed, old, ledger, amounts_of, 30, 3'000);
    }
    reached.print("weighed");
    EXPECT_GT(reached.several_victims, 0u);
    for (const std::size_t refused : reached.refused) EXPECT_GT(refused, 0u);
}

TEST(ShareLedgerDifferential, ObjectTablesFindTheVictimsThePairFoundAndNameAFullTableFirst) {
    operations_run = 0;
    reached = {};
    table_before_share = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        const std::uint64_t share = 2 + seed % 5;
        const std::uint64_t table = 20 + seed % 40;
        OldObjects old(share, table);
        // The policy takes the table first and the share second, the reverse of OldObjects above.
        ObjectLedger ledger{ShareLedger<std::uint64_t, 1>(object_table_policy<std::uint64_t>(table, share))};
        drive(
            seed, old, ledger, [](const Held&) { return std::array<std::uint64_t, 1>{1}; }, 1, 3'000);
    }
    reached.print("world objects");
    std::printf("world objects: a full table named before a full share %zu times\n", table_before_share);
    EXPECT_GT(reached.one_victim, 0u);
    for (const std::size_t refused : reached.refused) EXPECT_GT(refused, 0u);
    // Without such a case the run could not tell this order of refusals from the ledger's own.
    EXPECT_GT(table_before_share, 0u);
}

}  // namespace
}  // namespace vyr::server::testing
