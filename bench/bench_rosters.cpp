// Memory of the actor rosters' grouping by network: the heap the store holds
// for 131,072 entries (the server-wide bound), each stored by a simulator of
// its own, less what it holds for the same entries charged to no known
// address block, which are not grouped. The entries sit in 512 cells of 256
// and their networks are laid out as the groups' worst and best cases: each
// block in an IPv4 /24 of its own, in an IPv6 /48 of its own, and all in one
// /48 (two to a /64, so each /64 keeps its simulators apart); and two
// simulators to each /48, in one /64. The figure is per entry, from the
// allocator's own count (mallinfo2), so it includes the heap's rounding and
// headers; the store counts a fixed cost for it (actor_roster_store.hpp),
// which this checks.
#include <malloc.h>

#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "session/world/actor_roster_store.hpp"

namespace {

using namespace vyr;
using protocol::ActorRosterChange;
using protocol::ActorRosterEntry;
using protocol::PlayerId;
using protocol::ReferenceIdentity;
using protocol::SyncCellId;
using protocol::SyncFormId;

constexpr std::uint32_t entries = 131'072;
constexpr std::uint32_t per_cell = 256;

enum class Layout { None, Ipv4Own24, Ipv6Own48, Ipv6One48, Ipv6TwoTo48 };

server::AddressBlock block_of(Layout layout, std::uint32_t n) {
    switch (layout) {
    case Layout::None: return {};
    case Layout::Ipv4Own24: return {std::uint64_t{0x0A000000} + (std::uint64_t{n} << 8), 4};
    case Layout::Ipv6Own48: return {(std::uint64_t{0x20010000} + n) << 16, 6};
    case Layout::Ipv6One48: return {(std::uint64_t{0x20010db8} << 32) + (n & 0xFFFF), 6};
    case Layout::Ipv6TwoTo48: return {(std::uint64_t{0x20010000} + n / 2) << 16, 6};
    }
    return {};
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

// The heap the filled store holds.
std::size_t filled_store_heap(Layout layout) {
    const std::size_t before = heap_bytes();
    auto store =
        std::make_unique<server::ActorRosterStore>(server::RosterBounds{.entries = entries,
                                                                        .cost = std::size_t{1} << 40,
                                                                        .entries_per_player = entries,
                                                                        .cost_per_player = std::size_t{1} << 40});
    for (std::uint32_t n = 0; n < entries; ++n) {
        const SyncCellId cell = SyncCellId::interior(SyncFormId{"Base.esm", 0x10000 + n / per_cell});
        ActorRosterEntry entry;
        entry.reference = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0x200000 + n}, cell);
        entry.base = SyncFormId{"Base.esm", 0x7};
        const server::RosterCharge charge{PlayerId{n + 1}, block_of(layout, n)};
        (void)store->apply_change(cell, ActorRosterChange{ActorRosterChange::Upserted{entry}}, 1, charge);
    }
    const std::size_t held = heap_bytes() - before;
    benchmark::DoNotOptimize(store);
    return held;
}

void BM_RosterGroupingMemory(benchmark::State& state) {
    const auto layout = static_cast<Layout>(state.range(0));
    for (auto _ : state) {
        const std::size_t ungrouped = filled_store_heap(Layout::None);
        const std::size_t grouped = filled_store_heap(layout);
        state.counters["grouping_bytes_per_entry"] =
            (static_cast<double>(grouped) - static_cast<double>(ungrouped)) / entries;
        state.counters["store_bytes_per_entry"] = static_cast<double>(grouped) / entries;
    }
}
BENCHMARK(BM_RosterGroupingMemory)
    ->ArgName("layout")
    ->Arg(static_cast<int>(Layout::Ipv4Own24))
    ->Arg(static_cast<int>(Layout::Ipv6Own48))
    ->Arg(static_cast<int>(Layout::Ipv6One48))
    ->Arg(static_cast<int>(Layout::Ipv6TwoTo48))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
