// Memory of the cells clients name: one player loads and unloads 100,000
// interior cells one after another, each under its own portable id, as a
// game walking through a large world would (or a client naming made-up
// cells). What stays is each cell's id and its event counter. The figure is
// the growth of the process's resident memory, read from /proc/self/statm,
// so it counts allocator overhead too; run it in a release build.
#include <cstdio>
#include <memory>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "session/operations.hpp"

namespace {

using namespace vyr;
using protocol::PlayerId;
using protocol::SyncCellId;
using protocol::SyncFormId;

double resident_mib() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_NamedCellsResidentMemory(benchmark::State& state) {
    const auto cells = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        const double before = resident_mib();
        auto session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
        (void)connect_player(*session, PlayerId{1}, server::PlayerIdentity{"p1", ""});
        for (std::uint32_t n = 0; n < cells; ++n) {
            const std::uint32_t form = 0x100000 + n;
            const protocol::CellId cell = protocol::CellId::interior(protocol::FormId{form});
            (void)load_simulation_cell(
                *session, PlayerId{1},
                {.player_id = PlayerId{1}, .cell_id = cell, .sync_cell_id = SyncCellId::interior({"Base.esm", form})});
            (void)unload_simulation_cell(*session, PlayerId{1}, {.player_id = PlayerId{1}, .cell_id = cell});
        }
        state.counters["known_cells"] = static_cast<double>(session->cells.known_cell_count());
        state.counters["rss_growth_mib"] = resident_mib() - before;
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_NamedCellsResidentMemory)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
