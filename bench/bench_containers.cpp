// Cost of one accepted container seeding of 30 and of 3,000 stacks (about
// the most one request carries, ~60 KiB), as the store takes it under the
// runtime lock: the bounds checked, the state built and its save record
// encoded; the container is then dropped again so that every seeding finds
// the store as the first did. What a seeding costs should grow with its
// stacks once, not with copies of them.
#include <cstdint>

#include <benchmark/benchmark.h>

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

}  // namespace
