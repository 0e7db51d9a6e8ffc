// Cost of one accepted container seeding of 30 and of 3,000 stacks (about
// the most one request carries, ~60 KiB), as the store takes it under the
// runtime lock: the bounds checked, the state built and its save record
// encoded; the container is then dropped again so that every seeding finds
// the store as the first did. What a seeding costs should grow with its
// stacks once, not with copies of them.
#include <malloc.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "session/core/share_ledger.hpp"
#include "session/world/container_store.hpp"

namespace {

using namespace vyr;
using protocol::ContainerIdentity;

protocol::ContainerSnapshot seeding(std::size_t stacks) {
    const ContainerIdentity chest{ContainerIdentity::StaticReference{protocol::ReferenceIdentity::static_placed(
        protocol::SyncFormId{"Base.esm", 0x100000}, protocol::SyncCellId::interior({"Base.esm", 0x7C00}))}};
    protocol::ContainerSnapshot snapshot{chest, 0, {}};
    for (std::size_t k = 0; k < stacks; ++k) {
        snapshot.entries.push_back(protocol::ContainerEntry{
            {protocol::SyncFormId{"Base.esm", 0x10000 + static_cast<std::uint32_t>(k)}, {}}, 5});
    }
    return snapshot;
}

void BM_SeedContainer(benchmark::State& state) {
    const protocol::ContainerSnapshot offered = seeding(static_cast<std::size_t>(state.range(0)));
    server::ContainerStateStore store;
    std::uint64_t now = 0;
    for (auto _ : state) {
        state.PauseTiming();
        protocol::ContainerSnapshot snapshot = offered;  // the request's own copy
        state.ResumeTiming();
        auto outcome = store.seed_snapshot_if_absent(std::move(snapshot), protocol::PlayerId{1}, ++now);
        if (outcome.result.status != protocol::ContainerSeedStatus::Accepted) state.SkipWithError("seeding refused");
        benchmark::DoNotOptimize(outcome);
        store.reset_for_new_corpse(offered.container);
    }
    state.counters["stacks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SeedContainer)->Arg(30)->Arg(3000);

// Memory per container of what counts the store's shares: the two share
// ledgers (by count and cost; by weight and charged cost) and a creator's
// rate entry. 131,072 containers, each of a creator of its own, in an IPv4
// /24 of its own, in an IPv6 /48 of its own, or all in one /48. From the
// allocator's own count (mallinfo2), so with the heap's rounding.
constexpr std::uint32_t memory_containers = 131'072;

server::AddressBlock block_of(int layout, std::uint32_t n) {
    switch (layout) {
    case 0: return {std::uint64_t{0x0A000000} + (std::uint64_t{n} << 8), 4};
    case 1: return {(std::uint64_t{0x20010000} + n) << 16, 6};
    default: return {(std::uint64_t{0x20010db8} << 32) + (n & 0xFFFF), 6};
    }
}

struct Rate {
    std::uint64_t credit = 0;
    std::uint64_t at = 0;
};

struct ContainerLedgers {
    server::ShareLedger<const void*, 2> count, cost;
    struct Creator {
        Rate rate;
        server::AddressBlock block;
    };
    std::unordered_map<std::uint64_t, Creator> creators;
    void add(const server::AddressBlock& block, std::uint32_t n) {
        count.add(block, n + 1, nullptr, {1, 2'400}, n + 1);
        count.charge({}, {0, 128}, std::nullopt);
        cost.add(block, n + 1, nullptr, {2'400, 2'400}, n + 1);
        cost.charge(block, {0, 128}, std::nullopt);
        creators[n + 1] = Creator{{}, block};
    }
};

template <class Table>
double bytes_per_container(int layout) {
    const std::size_t before = mallinfo2().uordblks;
    auto table = std::make_unique<Table>();
    for (std::uint32_t n = 0; n < memory_containers; ++n) table->add(block_of(layout, n), n);
    const std::size_t held = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(table);
    return static_cast<double>(held) / memory_containers;
}

void BM_ContainerShareMemory(benchmark::State& state) {
    const int layout = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.counters["ledgers"] = bytes_per_container<ContainerLedgers>(layout);
    }
}
BENCHMARK(BM_ContainerShareMemory)
    ->ArgName("layout")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
