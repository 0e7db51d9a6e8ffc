// Cost of one accepted world-mutation report, relayed to the 63 other players
// of a 64-player cell, with 100 and with 100,000 records already in the
// store. The checks before the record are lookups in the store's
// (reference, axis) index, so the two sizes should cost the same; what a
// report costs is its relay.
//
// Cost of one answer to `WorldMutationsForCell` for a cell of 100 records,
// with no other records and with 100,000 records in other cells: the answer
// reads the store's per-cell index, so the two should cost the same.
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "session/operations.hpp"

namespace {

using namespace vyr;
using protocol::PlayerId;
using protocol::ReferenceIdentity;
using protocol::SyncCellId;
using protocol::SyncFormId;
using protocol::WorldMutation;
using K = protocol::WorldMutationKind;

const protocol::CellId cell = protocol::CellId::interior(protocol::FormId{0x100});
const SyncCellId sync_cell = SyncCellId::interior(SyncFormId{"Base.esm", 0x100});

ReferenceIdentity reference(std::uint32_t form) {
    return ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, sync_cell);
}

// 64 players in one cell (player 1 simulates it), and `records` earlier
// changes, each on a reference of its own, spread over the existence and
// open-state axes: the first 100 in the cell, the rest in other cells, 1,000
// a cell. A cell holds at most what one answer carries (65,535 records), so
// 100,000 in the one cell would leave no room for the report measured.
std::unique_ptr<server::Session> cell_with_history(std::int64_t records) {
    auto session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
    for (std::uint64_t i = 1; i <= 64; ++i) {
        (void)connect_player(*session, PlayerId{i}, server::PlayerIdentity{fmt::format("p{}", i), ""});
        (void)enter_cell(*session, PlayerId{i}, {.player_id = PlayerId{i}, .cell_id = cell, .sync_cell_id = sync_cell});
    }
    for (std::int64_t i = 0; i < records; ++i) {
        const auto form = static_cast<std::uint32_t>(0x10000 + i);
        const K kind = i % 2 == 0 ? K{K::OpenStateChanged{true}} : K{K::ReferenceRemoved{}};
        const SyncCellId in =
            i < 100 ? sync_cell
                    : SyncCellId::interior(SyncFormId{"Base.esm", static_cast<std::uint32_t>(0x200 + i / 1000)});
        session->world_mutations.record(WorldMutation{in, reference(form), kind}, PlayerId{2}, 1, 900);
    }
    return session;
}

// Player 3 opens and closes one door: no authority check, the existence
// lookup finds nothing, and every report is recorded and relayed.
void BM_ReportWorldMutation(benchmark::State& state) {
    auto session = cell_with_history(state.range(0));
    const ReferenceIdentity door = reference(0xD00);
    bool open = false;
    for (auto _ : state) {
        open = !open;
        auto result = report_world_mutation(
            *session, PlayerId{3},
            {.mutation = WorldMutation{sync_cell, door, K::OpenStateChanged{open}}, .authority_generation = 0});
        if (!result || result->size() != 63) state.SkipWithError("the report was not relayed to the cell");
        benchmark::DoNotOptimize(result);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReportWorldMutation)->Arg(100)->Arg(100'000);

void BM_WorldMutationsForCell(benchmark::State& state) {
    auto session = cell_with_history(100);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // 1,000 other cells of 100 records each.
        const SyncCellId other =
            SyncCellId::interior(SyncFormId{"Base.esm", 0x1000 + static_cast<std::uint32_t>(i / 100)});
        const auto form = static_cast<std::uint32_t>(0x100000 + i);
        session->world_mutations.record(
            WorldMutation{other, ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, other),
                          K::OpenStateChanged{true}},
            PlayerId{2}, 1, 900);
    }
    for (auto _ : state) {
        auto answer = answer_world_mutations_for_cell(*session, PlayerId{3}, {.cell = sync_cell});
        if (answer.response_count != 100) state.SkipWithError("the answer did not hold the cell's records");
        benchmark::DoNotOptimize(answer);
    }
    state.counters["other_records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WorldMutationsForCell)->Arg(0)->Arg(100'000);

}  // namespace
