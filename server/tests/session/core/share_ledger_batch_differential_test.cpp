// The share ledger's batches against the world-mutation store's rules they
// replace (BlockGroups and BlockShares with the store's own room rules for
// a report of several records, some taking the place of records it holds):
// random batches, removes and room requests from a few crowded networks must
// find the same victims in the same order, and refuse by the same bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/address_key.hpp"
#include "session/core/block_groups.hpp"
#include "session/core/block_shares.hpp"
#include "session/core/share_ledger.hpp"

namespace vyr::server::testing {
namespace {

// Draws from a deliberately small pool so that networks crowd and entries share some levels but
// not others. One draw in ten is the unknown block, four are among 12 family 4 values (three
// groups of four), and five among 18 family 6 values (two groups of three groups of three).
AddressBlock random_block(std::mt19937_64& rng) {
    const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    switch (pick(10)) {
    case 0: return AddressBlock{};
    case 1:
    case 2:
    case 3:
    case 4: return AddressBlock{(std::uint64_t{10} << 24) | (pick(3) << 8) | pick(4), 4};
    default: return AddressBlock{((pick(2) + 1) << 16) | (pick(3) << 8) | pick(3), 6};
    }
}

// What the test remembers of an entry. Removing one takes the same block, holder and cost it was
// added with, or the running sums would drift.
struct Held {
    AddressBlock block;
    std::uint64_t holder = 0;
    std::uint64_t cost = 0;  // what it weighs for the shares
};

// Either the victims or the bound that refused. Equality compares the victims in order, so the
// same set given up in another order is a mismatch.
struct Answer {
    std::vector<std::uint64_t> victims;
    std::optional<ShareFull::Bound> refused;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// An unknown block shares no network, not even with another unknown one. The level is checked
// against the family's count before it is looked up.
bool same_network(const AddressBlock& a, const AddressBlock& b, std::size_t level) {
    return a.known() && a.family == b.family && level < block_networks::levels_of(a) &&
           block_networks::at(a, level) == block_networks::at(b, level);
}

// Tests held + delta <= limit without overflow: 95 held of 100 lets 5 in but not 6. A batch that
// does not grow the sum passes even when the sum is already past the limit. Checking held first
// keeps limit - held from wrapping.
bool within(std::uint64_t held, std::int64_t delta, std::uint64_t limit) {
    if (delta <= 0) return true;
    const auto grow = static_cast<std::uint64_t>(delta);
    return held <= limit && grow <= limit - held;
}

// The store's rules as they were, over the old pair.
struct OldStore {
    std::uint64_t share = 0, bound = 0, grouped = 0;
    BlockShares shares{1};
    BlockGroups<std::uint64_t> groups;
    std::unordered_map<std::uint64_t, std::uint64_t> players;
    std::uint64_t cost = 0;

    // With grouped at 3, a cost of 10 weighs 13 on the server if the block is known and 10 if not.
    // Only this sum carries the surcharge; players and networks are charged the bare cost.
    std::uint64_t server_cost(const Held& h) const { return h.cost + (h.block.known() ? grouped : 0); }
    void add(std::uint64_t order, const Held& h) {
        cost += server_cost(h);
        players[h.holder] += h.cost;
        shares.charge(h.block, h.cost);
        groups.add(h.block, order, order, h.cost, h.holder);
    }
    void remove(std::uint64_t order, const Held& h) {
        cost -= server_cost(h);
        groups.remove(h.block, order);
        if ((players[h.holder] -= h.cost) == 0) players.erase(h.holder);
        shares.release(h.block, h.cost);
    }

    // Net change if the batch goes in and its replaced entries leave. The replaced sums are also
    // kept apart, because the room rules must not count weight that is leaving anyway as room.
    struct Delta {
        std::int64_t server = 0, player = 0;
        std::uint64_t replaced = 0;
        BlockShares::Change address{}, replaced_within{};
    };
    // Two new entries of cost 10 with grouped 2, replacing one of cost 5 from the same holder and
    // block, give server 24 - 7 = 17, player 15, and 15 at each level.
    Delta delta(const Held& h, std::size_t count, const std::vector<std::uint64_t>& replaced,
                const std::map<std::uint64_t, Held>& held) const {
        Delta d;
        const std::size_t levels = h.block.known() ? block_networks::levels_of(h.block) : 0;
        for (std::size_t i = 0; i < count; ++i) {
            d.server += static_cast<std::int64_t>(server_cost(h));
            d.player += static_cast<std::int64_t>(h.cost);
            for (std::size_t level = 0; level < levels; ++level) d.address[level] += static_cast<std::int64_t>(h.cost);
        }
        for (const std::uint64_t order : replaced) {
            const Held& old = held.at(order);
            const auto c = static_cast<std::int64_t>(old.cost);
            d.server -= static_cast<std::int64_t>(server_cost(old));
            d.replaced += old.cost;
            // A replaced entry relieves the server whoever held it, but the player's share only if
            // the holder is the same.
            if (old.holder == h.holder) d.player -= c;
            for (std::size_t level = 0; level < levels; ++level) {
                if (!same_network(old.block, h.block, level)) continue;
                d.address[level] -= c;
                d.replaced_within[level] += c;
            }
        }
        return d;
    }
    // Empty means either that the batch fits or that no network can give way; make_room tells them
    // apart by testing the bound again. With cost 1000, a change of 30 and a bound of 1020, 10 are
    // needed. If 5 are being replaced, the source must weigh at least 15 and its network hold 15
    // beyond the share, as though the replaced entries all lay there.
    std::optional<BlockGroups<std::uint64_t>::RoomSource> server_room_from(const AddressBlock& block,
                                                                           const Delta& d) const {
        if (within(cost, d.server, bound)) return std::nullopt;
        const std::uint64_t needed = cost + static_cast<std::uint64_t>(d.server) - bound;
        const auto source = groups.room_source(block);
        if (!source) return std::nullopt;
        const std::uint64_t taken = needed + d.replaced;
        if (source->weight <= source->block_weight || source->weight < taken) return std::nullopt;
        if (shares.held_by_network(source->net) < share + taken) return std::nullopt;
        return source;
    }
    std::optional<NetworkRoomSource<std::uint64_t>> share_room_from(const Held& h, const Delta& d) const {
        const auto full = shares.narrowest_full(h.block, d.address);
        if (!full) return std::nullopt;
        const auto source = network_room_source(groups, shares, h.block, d.address, h.holder, share);
        // Only entries replaced inside the full network are added, at the level that is full.
        const auto replaced = static_cast<std::uint64_t>(d.replaced_within[*full]);
        if (!source || source->spare < shares.over_by(h.block, d.address) + replaced) return std::nullopt;
        return source;
    }
    // Refuses, or gives up the victims as the store did and names them.
    Answer make_room(const Held& h, std::size_t count, std::vector<std::uint64_t> replaced,
                     std::map<std::uint64_t, Held>& held) {
        const Delta d = delta(h, count, replaced, held);
        // Both sources are settled before anything is removed, so a refusal leaves the store as it
        // was. The order of the checks decides which bound is named when several are exceeded:
        // table, player, then network.
        const auto server_victim = server_room_from(h.block, d);
        if (!within(cost, d.server, bound) && !server_victim) return {{}, ShareFull::Bound::Table};
        if (!within(players.contains(h.holder) ? players.at(h.holder) : 0, d.player, share))
            return {{}, ShareFull::Bound::Player};
        const bool network_full = !shares.allows_change(h.block, d.address);
        const auto network_victim = network_full ? share_room_from(h, d) : std::nullopt;
        if (network_full && !network_victim) return {{}, ShareFull::Bound::Network};
        Answer answer;
        const auto take = [&](std::uint64_t order) {
            answer.victims.push_back(order);
            // A victim may also be due for replacement. Its cost has now left the sums, so leaving
            // it in the list would subtract it twice in the next delta.
            std::erase(replaced, order);
            remove(order, held.at(order));
        };
        // The delta is worked out anew each round because the replaced list may have shrunk.
        // Network victims go first; they lower the server sum too, so the second loop may need
        // fewer or none.
        while (network_victim && !shares.allows_change(h.block, delta(h, count, replaced, held).address)) {
            const auto oldest = next_within_network(groups, h.block, *network_victim);
            if (!oldest) break;
            take(oldest->order);
        }
        while (server_victim && !within(cost, delta(h, count, replaced, held).server, bound)) {
            const auto oldest = groups.first_of_heaviest_within(server_victim->net, server_victim->level);
            if (!oldest) break;
            take(oldest->order);
        }
        return answer;
    }
};

using Ledger = ShareLedger<std::uint64_t, 2>;

// Each step removes one entry or proposes a batch, asks both sides, and then brings both to the
// same contents. A mismatch stops the test, since later answers would start from different states.
TEST(ShareLedgerDifferential, BatchesFindTheVictimsTheWorldMutationStoreFound) {
    std::size_t batches = 0, several = 0;
    std::array<std::size_t, 3> refused{};
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 rng(seed);
        const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
            return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
        };
        OldStore old;
        // Seed 1 gives a share of 41, a bound of 666 and a surcharge of 1. Shares run from 40 to
        // 69 while a batch can cost 80, so some batches exceed a player's share on their own.
        old.share = 40 + seed % 30;
        old.bound = 16 * old.share + 10 * (seed % 7);
        old.grouped = seed % 4;
        old.shares.set_share(old.share);
        Ledger::Policy policy;
        // The first amount is the bare cost, judged by player and network; the second is the
        // server cost, judged by the table. Each limit leaves the other amount unbounded.
        policy.player = {old.share, Ledger::unbounded};
        policy.network = Ledger::networks_of(policy.player);
        policy.table = {Ledger::unbounded, old.bound};
        policy.floor = old.share;
        Ledger ledger(policy);
        const auto amounts_of = [&](const Held& h) { return Ledger::Amounts{h.cost, old.server_cost(h)}; };

        std::map<std::uint64_t, Held> held;
        std::uint64_t order = 0;
        for (int step = 0; step < 3'000; ++step) {
            if (!held.empty() && pick(0, 4) == 0) {
                const auto it = std::next(held.begin(), static_cast<std::ptrdiff_t>(pick(0, held.size() - 1)));
                old.remove(it->first, it->second);
                ledger.remove(it->second.block, it->first, amounts_of(it->second), it->second.holder);
                held.erase(it);
                continue;
            }
            const Held h{random_block(rng), pick(1, 40), pick(1, 20)};
            const std::size_t count = pick(1, 4);
            std::vector<std::uint64_t> replaced;
            // Up to two held entries, of whatever holder or block; a repeated draw is dropped so
            // that none is replaced twice.
            for (std::uint64_t n = pick(0, 2); n > 0 && !held.empty(); --n) {
                const std::uint64_t r =
                    std::next(held.begin(), static_cast<std::ptrdiff_t>(pick(0, held.size() - 1)))->first;
                if (std::find(replaced.begin(), replaced.end(), r) == replaced.end()) replaced.push_back(r);
            }
            Ledger::Batch batch{h.block, h.holder, {}, {}};
            for (std::size_t i = 0; i < count; ++i) {
                batch.amounts[0] += amounts_of(h)[0];
                batch.amounts[1] += amounts_of(h)[1];
            }
            for (const std::uint64_t r : replaced)
                batch.replaced.push_back({held.at(r).block, r, held.at(r).holder, amounts_of(held.at(r))});

            Answer got;
            const auto room = ledger.batch_room(batch);
            if (room) {
                for (const Ledger::Entry& victim : ledger.batch_victims(batch, *room))
                    got.victims.push_back(victim.order);
            } else {
                got.refused = room.error().bound;
            }
            // This call already removes the victims from the old store, while the ledger has only
            // named its own. It works on a copy of the replaced list.
            const Answer expected = old.make_room(h, count, replaced, held);
            ASSERT_EQ(got, expected) << "seed " << seed << " step " << step;
            ++batches;
            if (got.refused) {
                ++refused[static_cast<std::size_t>(*got.refused)];
                continue;
            }
            several += got.victims.size() > 1 ? 1 : 0;
            // Only the ledger still has to drop the victims. They leave the replaced list as well,
            // or the next loop would look up entries no longer held.
            for (const std::uint64_t victim : got.victims) {
                ledger.remove(held.at(victim).block, victim, amounts_of(held.at(victim)), held.at(victim).holder);
                held.erase(victim);
                std::erase(replaced, victim);
            }
            for (const std::uint64_t r : replaced) {
                old.remove(r, held.at(r));
                ledger.remove(held.at(r).block, r, amounts_of(held.at(r)), held.at(r).holder);
                held.erase(r);
            }
            for (std::size_t i = 0; i < count; ++i) {
                old.add(++order, h);
                ledger.add(h.block, order, order, amounts_of(h), h.holder);
                held.emplace(order, h);
            }
        }
    }
    std::printf("batches: %zu; room from several %zu; refused by player %zu, network %zu, table %zu\n", batches,
                several, refused[0], refused[1], refused[2]);
    // Guards against a run that agrees because nothing happened: some batch must take several
    // victims, and each of the three bounds must refuse at least once.
    EXPECT_GT(several, 0u);
    for (const std::size_t r : refused) EXPECT_GT(r, 0u);
}

}  // namespace
}  // namespace vyr::server::testing
