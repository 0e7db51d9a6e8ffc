// Memory of a share ledger (session/core/share_ledger.hpp) per entry, beside
// the block groups and block shares it replaces, counted as the actor rosters
// count (four dimensions: weight, entries, cost, server-wide cost; the pair:
// groups by weight, shares of entries and of cost, a per-player map) and as
// the quests count (one dimension), and as the world-mutation store counts
// its records' shares of the server-wide cost (two dimensions: share cost,
// server-wide cost; the pair: groups by share cost keyed by slot, shares of
// cost, a per-reporter map). 131,072 entries, each of a holder of its
// own, laid out as bench_rosters lays them: each block in an IPv4 /24 of its
// own, in an IPv6 /48 of its own, all in one /48 (two to a /64), and two
// holders to each /48. The figure is from the allocator's own count
// (mallinfo2), so it includes the heap's rounding and headers.
#include <malloc.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "session/core/block_groups.hpp"
#include "session/core/block_shares.hpp"
#include "session/core/share_ledger.hpp"

namespace {

using namespace vyr::server;

constexpr std::uint32_t entries = 131'072;

enum class Layout { Ipv4Own24, Ipv6Own48, Ipv6One48, Ipv6TwoTo48 };

AddressBlock block_of(Layout layout, std::uint32_t n) {
    switch (layout) {
    case Layout::Ipv4Own24: return {std::uint64_t{0x0A000000} + (std::uint64_t{n} << 8), 4};
    case Layout::Ipv6Own48: return {(std::uint64_t{0x20010000} + n) << 16, 6};
    case Layout::Ipv6One48: return {(std::uint64_t{0x20010db8} << 32) + (n & 0xFFFF), 6};
    case Layout::Ipv6TwoTo48: return {(std::uint64_t{0x20010000} + n / 2) << 16, 6};
    }
    return {};
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

// Two pointers, as the rosters' key.
struct Slot {
    const void* roster = nullptr;
    const void* reference = nullptr;
};

struct OldPair {
    BlockGroups<Slot> groups;
    BlockShares entries{1}, cost{1};
    std::unordered_map<std::uint64_t, std::array<std::uint64_t, 2>> players;
    void add(const AddressBlock& block, std::uint32_t n) {
        groups.add(block, n + 1, Slot{}, 1'024, n + 1);
        entries.charge(block);
        cost.charge(block, 1'024);
        auto& player = players[n + 1];
        ++player[0];
        player[1] += 1'024;
    }
};

struct OldMutationPair {
    BlockGroups<std::size_t> groups;
    BlockShares shares{1};
    std::unordered_map<std::uint64_t, std::uint64_t> players;
    void add(const AddressBlock& block, std::uint32_t n) {
        groups.add(block, n + 1, n, 1'760, n + 1);
        shares.charge(block, 1'760);
        players[n + 1] += 1'760;
    }
};

struct OldQuestPair {
    BlockGroups<std::pair<std::uint64_t, std::uint64_t>> groups;
    BlockShares shares{1};
    void add(const AddressBlock& block, std::uint32_t n) {
        groups.add(block, n + 1, {n + 1, n}, 1, n + 1);
        shares.charge(block);
    }
};

template <class Table, class Add>
double bytes_per_entry(Layout layout, Add add) {
    const std::size_t before = heap_bytes();
    auto table = std::make_unique<Table>();
    for (std::uint32_t n = 0; n < entries; ++n) add(*table, block_of(layout, n), n);
    const std::size_t held = heap_bytes() - before;
    benchmark::DoNotOptimize(table);
    return static_cast<double>(held) / entries;
}

void BM_ShareLedgerMemory(benchmark::State& state) {
    const auto layout = static_cast<Layout>(state.range(0));
    using Roster = ShareLedger<Slot, 4>;
    using Quests = ShareLedger<std::pair<std::uint64_t, std::uint64_t>, 1>;
    using Mutations = ShareLedger<const void*, 2>;
    for (auto _ : state) {
        state.counters["roster_ledger"] = bytes_per_entry<Roster>(layout, [](Roster& l, auto block, std::uint32_t n) {
            l.add(block, n + 1, Slot{}, {1'024, 1, 1'024, 2'112}, n + 1);
        });
        state.counters["roster_pair"] =
            bytes_per_entry<OldPair>(layout, [](OldPair& p, auto block, std::uint32_t n) { p.add(block, n); });
        state.counters["mutation_ledger"] =
            bytes_per_entry<Mutations>(layout, [](Mutations& l, auto block, std::uint32_t n) {
                l.add(block, n + 1, nullptr, {1'760, 2'528}, n + 1);
            });
        state.counters["mutation_pair"] = bytes_per_entry<OldMutationPair>(
            layout, [](OldMutationPair& p, auto block, std::uint32_t n) { p.add(block, n); });
        state.counters["quest_ledger"] = bytes_per_entry<Quests>(layout, [](Quests& l, auto block, std::uint32_t n) {
            l.add(block, n + 1, {n + 1, n}, {1}, n + 1);
        });
        state.counters["quest_pair"] = bytes_per_entry<OldQuestPair>(
            layout, [](OldQuestPair& p, auto block, std::uint32_t n) { p.add(block, n); });
    }
}
BENCHMARK(BM_ShareLedgerMemory)
    ->ArgName("layout")
    ->Arg(static_cast<int>(Layout::Ipv4Own24))
    ->Arg(static_cast<int>(Layout::Ipv6Own48))
    ->Arg(static_cast<int>(Layout::Ipv6One48))
    ->Arg(static_cast<int>(Layout::Ipv6TwoTo48))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
