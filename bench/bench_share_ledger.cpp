// Memory of a share ledger (session/core/share_ledger.hpp) per entry, counted
// as the actor rosters count (four dimensions: weight, entries, cost,
// server-wide cost), as the quests count (one dimension), and as the
// world-mutation store counts its records' shares of the server-wide cost
// (two dimensions: share cost, server-wide cost). 131,072 entries, each of a holder of its
// own, laid out as bench_rosters lays them: each block in an IPv4 /24 of its
// own, in an IPv6 /48 of its own, all in one /48 (two to a /64), and two
// holders to each /48. The figure is from the allocator's own count
// (mallinfo2), so it includes the heap's rounding and headers.
#include <malloc.h>

#include <array>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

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
        state.counters["mutation_ledger"] =
            bytes_per_entry<Mutations>(layout, [](Mutations& l, auto block, std::uint32_t n) {
                l.add(block, n + 1, nullptr, {1'760, 2'528}, n + 1);
            });
        state.counters["quest_ledger"] = bytes_per_entry<Quests>(layout, [](Quests& l, auto block, std::uint32_t n) {
            l.add(block, n + 1, {n + 1, n}, {1}, n + 1);
        });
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
