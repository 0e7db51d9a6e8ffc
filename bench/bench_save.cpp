// Cost of encoding a whole save file (and the legacy snapshot) holding
// 1,000, 10,000 and 100,000 world-mutation records, with the file's size;
// and what one save costs the server: the time it holds the runtime lock
// (taking the save source) and the whole save (lock, encode, synced atomic
// write of a real file). Also how many saves a steady stream of accepted
// reports costs when every report waits for its save, as the stream road
// does (saves coalesce: one write at a time, one pending).
// With the container table and the remembered answers full, the time one
// save holds the runtime lock right after a container changed; the same
// with 32 and 128 identities at their quest bound, right after a quest moved.
// The records mix the common kinds: an opened door, a moved object and a
// created reference with two mods, spread over 64 interior cells.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "frontend/game_road.hpp"
#include "frontend/saving.hpp"

#include "log/log.hpp"
#include "persistence/save_files.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace vyr;
using protocol::SyncFormId;
using protocol::WorldMutationKind;

// A directory of this process's own under the temporary directory, so that
// two benchmark runs on one machine never write the same save file; removed
// with everything in it when the benchmark ends.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-bench-save-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("making the benchmark's save directory");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

protocol::WorldMutationRecord sample_record(std::uint64_t n) {
    const auto cell = protocol::SyncCellId::interior(SyncFormId{"Base.esm", static_cast<std::uint32_t>(n % 64)});
    const auto reference = protocol::ReferenceIdentity::static_placed(
        SyncFormId{"Base.esm", static_cast<std::uint32_t>(0x1000 + n)}, cell);
    WorldMutationKind kind;
    switch (n % 3) {
    case 0: kind = WorldMutationKind::OpenStateChanged{true}; break;
    case 1: kind = WorldMutationKind::ReferenceMoved{{1.0f, 2.0f, 3.0f}, {0.0f, 0.5f, 0.0f}}; break;
    default:
        kind = WorldMutationKind::ReferenceCreated{
            {4.0f, 5.0f, 6.0f},
            {},
            1,
            {{SyncFormId{"Mods.esp", 7}, 0, 1, false}, {SyncFormId{"Mods.esp", 8}, 1, 1, false}}};
        break;
    }
    return {n + 1, {cell, reference, kind}, protocol::PlayerId{n % 8 + 1}, 3, 1'700'000'000 + n};
}

server::ServerSaveGame save_of(std::int64_t records) {
    server::ServerSaveGame save;
    save.world_mutations.reserve(static_cast<std::size_t>(records));
    for (std::int64_t i = 0; i < records; ++i)
        save.world_mutations.push_back(sample_record(static_cast<std::uint64_t>(i)));
    save.next_player_id = 9;
    return save;
}

void BM_EncodeServerSaveGame(benchmark::State& state) {
    const server::ServerSaveGame save = save_of(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = server::encode_server_save_game(save);
        bytes = encoded->size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeServerSaveGame)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_DecodeServerSaveGame(benchmark::State& state) {
    const protocol::Bytes file = *server::encode_server_save_game(save_of(state.range(0)));
    for (auto _ : state) {
        auto decoded = server::decode_server_save_game(file);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_DecodeServerSaveGame)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_EncodeWorldMutationSnapshot(benchmark::State& state) {
    const server::ServerSaveGame save = save_of(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = server::encode_world_mutation_snapshot(save.world_mutations);
        bytes = encoded->size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeWorldMutationSnapshot)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A running server restored from a save of `records` records, with 64
// known identities.
server::SessionRuntime runtime_of(std::int64_t records) {
    server::ServerSaveGame save = save_of(records);
    for (std::uint8_t i = 0; i < 64; ++i) {
        protocol::PublicKey key{};
        key[0] = i;
        save.identity_sessions.push_back({protocol::PlayerId{i + 1u}, server::IdentityKey::local(key)});
    }
    save.next_player_id = 65;
    return server::SessionRuntime::with_interest_radius_and_save_game(250.0f, std::move(save));
}

// What a save does under the runtime lock.
void BM_SaveRuntimeLockHeld(benchmark::State& state) {
    const server::SessionRuntime runtime = runtime_of(state.range(0));
    for (auto _ : state) {
        auto source = runtime.save_game_source();
        benchmark::DoNotOptimize(source);
    }
}
BENCHMARK(BM_SaveRuntimeLockHeld)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// One whole save: the source under the lock, the encoding, then the write
// through a temporary file flushed to disk and renamed.
void BM_SaveFull(benchmark::State& state) {
    const server::SessionRuntime runtime = runtime_of(state.range(0));
    const ScratchDir dir;
    const std::string path = (dir.path() / "server-save.vyrg").string();
    server::log::Capture quiet("error");  // no INFO line per save
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto source = runtime.save_game_source();
        const auto encoded = server::encode_server_save_game(source);
        bytes = encoded->size();
        if (!server::write_server_save_game(path, *encoded)) state.SkipWithError("write failed");
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveFull)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One client's accepted world-mutation reports, 1,000 a second for two
// seconds, into a world of `records` records. Each report is ticked, then
// awaits its save, as the stream road does before it acknowledges. Counters:
// the saves begun and written per second, and how long a report waited for
// its save (median and worst).
void BM_SavesUnderSteadyReports(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using M = protocol::ReliableClientMessage;
    constexpr int reports_per_second = 1000;
    constexpr int seconds = 2;
    constexpr int reports = reports_per_second * seconds;
    const ScratchDir scratch;
    const std::filesystem::path& dir = scratch.path();
    server::log::Capture quiet("error");
    for (auto _ : state) {
        std::filesystem::remove(dir / "server-save.vyrg");
        asio::io_context io;
        server::net::WorkerPool pool(2);
        server::SessionRuntime runtime = runtime_of(state.range(0));
        protocol::PublicKey key{};
        key[0] = 0xEE;
        const protocol::PlayerId reporter =
            runtime.connect_player_with_identity(server::IdentityKey::local(key), {"reporter", ""})->player_id;
        const auto cell = protocol::CellId::interior(protocol::FormId{0x100});
        const auto sync_cell = protocol::SyncCellId::interior(SyncFormId{"Base.esm", 0x100});
        runtime.queue(server::client_command(reporter, M::EnterCell{reporter, cell, sync_cell}));
        (void)runtime.tick();
        server::TransportSettings settings;
        settings.save_game_path = dir / "server-save.vyrg";
        settings.worker_pool = &pool;
        auto shared =
            std::make_shared<server::TransportState>(io.get_executor(), std::move(runtime), std::move(settings));

        std::vector<double> waits_ms;
        waits_ms.reserve(reports);
        int refused = 0;
        const auto report = [&](int n) -> asio::awaitable<void> {
            const auto asked = Clock::now();
            const auto reference = protocol::ReferenceIdentity::static_placed(
                SyncFormId{"Base.esm", static_cast<std::uint32_t>(0x800000 + n)}, sync_cell);
            server::RuntimeCommand command{server::client_command(
                reporter,
                M::ReportWorldMutation{{sync_cell, reference, WorldMutationKind::OpenStateChanged{true}}, 0})};
            const auto result = co_await server::queue_and_tick(*shared, std::move(command));
            if (!result.errors.empty()) ++refused;
            co_await server::save_as(*shared, server::SaveAfter::SaveFileOrLegacySnapshot);
            waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        };
        const auto start = Clock::now();
        // Named: a coroutine lambda must outlive its frame.
        const auto pace_reports = [&]() -> asio::awaitable<void> {
            asio::steady_timer pace(io);
            for (int n = 0; n < reports; ++n) {
                pace.expires_at(start + std::chrono::microseconds(n * 1'000'000 / reports_per_second));
                co_await pace.async_wait(asio::use_awaitable);
                asio::co_spawn(io, report(n), asio::detached);
            }
        };
        asio::co_spawn(io, pace_reports(), asio::detached);
        io.run();
        const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (refused > 0 || waits_ms.size() != static_cast<std::size_t>(reports)) {
            state.SkipWithError("a report was refused or never resumed");
            break;
        }
        std::ranges::sort(waits_ms);
        const auto saves = static_cast<double>(shared->save_commits.writes_started());
        state.counters["reports_per_s"] = reports / elapsed_s;
        state.counters["saves"] = saves;
        state.counters["saves_per_s"] = saves / elapsed_s;
        state.counters["wait_p50_ms"] = waits_ms[waits_ms.size() / 2];
        state.counters["wait_max_ms"] = waits_ms.back();
    }
}
BENCHMARK(BM_SavesUnderSteadyReports)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A server restored with `containers` containers (one stack each) and
// `players` players holding 1,000 remembered answers each, as many as the
// container table and the answer budgets allow at their bounds.
server::SessionRuntime runtime_with_containers(std::int64_t containers, std::int64_t players) {
    using protocol::ContainerIdentity;
    server::ServerSaveGame save = save_of(1'000);
    const auto runtime_container = [](std::uint64_t n) {
        return ContainerIdentity{ContainerIdentity::RuntimeReference{protocol::ServerRefId{n + 1}}};
    };
    const auto one_stack = [](std::uint64_t n) {
        return std::vector<protocol::ContainerEntry>{
            {protocol::ContainerStackIdentity{SyncFormId{"Base.esm", static_cast<std::uint32_t>(0x100 + n % 512)}, {}},
             static_cast<std::uint32_t>(n % 50 + 1)}};
    };
    for (std::int64_t i = 0; i < containers; ++i) {
        const auto n = static_cast<std::uint64_t>(i);
        save.containers.push_back(protocol::ContainerSnapshot{runtime_container(n), n % 20 + 1, one_stack(n)});
    }
    for (std::int64_t p = 0; p < players; ++p) {
        for (std::uint64_t op = 1; op <= 1'000; ++op) {
            const std::uint64_t n = static_cast<std::uint64_t>(p) * 1'000 + op;
            save.container_operations.push_back(
                {protocol::PlayerId{static_cast<std::uint64_t>(p) + 1},
                 protocol::ContainerTransactionResult{
                     protocol::ContainerSnapshot{runtime_container(n % static_cast<std::uint64_t>(containers)), 2,
                                                 one_stack(n)},
                     op, protocol::ContainerTransactionStatus::Committed}});
        }
    }
    return server::SessionRuntime::with_interest_radius_and_save_game(250.0f, std::move(save));
}

// One committed put into a container, then the save's share of the runtime
// lock (taking the save source), which is what is timed.
void BM_SaveRuntimeLockHeldAfterContainerChange(benchmark::State& state) {
    server::SessionRuntime runtime = runtime_with_containers(state.range(0), state.range(1));
    server::log::Capture quiet("error");  // no INFO line per transaction
    const protocol::PlayerId player{9'999};
    std::uint64_t op = 0;
    for (auto _ : state) {
        ++op;
        const protocol::ContainerIdentity container{
            protocol::ContainerIdentity::RuntimeReference{protocol::ServerRefId{op % 64 + 1}}};
        // Through the runtime's request entry point, as a client's put goes.
        using R = protocol::ClientRequest;
        const auto current = runtime.answer_request(player, R{R::ContainerSnapshot{container}});
        const std::uint64_t revision =
            current.response.get_if<protocol::ServerResponse::ContainerSnapshot>()->snapshot.revision;
        runtime.answer_request(
            player, R{R::ContainerTransaction{protocol::ContainerTransaction{op,
                                                                             container,
                                                                             revision,
                                                                             protocol::ContainerTransferDirection::Put,
                                                                             {SyncFormId{"Base.esm", 0x100}, {}},
                                                                             1}}});
        const auto start = std::chrono::steady_clock::now();
        auto source = runtime.save_game_source();
        const auto held = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(source);
        state.SetIterationTime(std::chrono::duration<double>(held).count());
    }
}
BENCHMARK(BM_SaveRuntimeLockHeldAfterContainerChange)
    ->Args({1'000, 1})
    ->Args({262'144, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A running server restored with `identities` known identities holding
// `quests` quests each, the first identity connected.
server::SessionRuntime runtime_with_quests(std::int64_t identities, std::int64_t quests) {
    server::ServerSaveGame save;
    std::uint64_t sequence = 0;
    for (std::int64_t i = 0; i < identities; ++i) {
        protocol::PublicKey key{};
        key[0] = static_cast<std::uint8_t>(i);
        key[1] = static_cast<std::uint8_t>(i >> 8);
        const protocol::PlayerId player{static_cast<std::uint64_t>(i + 1)};
        save.identity_sessions.push_back({player, server::IdentityKey::local(key)});
        for (std::int64_t q = 0; q < quests; ++q) {
            protocol::QuestProgress progress;
            progress.quest = SyncFormId{"Base.esm", static_cast<std::uint32_t>(0x1000 + q)};
            progress.editor_id = "MQ" + std::to_string(q);
            progress.name = "Main quest";
            progress.stage = 10;
            progress.quest_type = 1;
            save.quests.push_back({{player, progress, ++sequence}, {5, 10}});
        }
    }
    save.next_player_id = static_cast<std::uint64_t>(identities + 1);
    server::SessionRuntime runtime =
        server::SessionRuntime::with_interest_radius_and_save_game(250.0f, std::move(save));
    runtime.connect_player_with_identity(server::IdentityKey::local(protocol::PublicKey{}), {"bench", "", {}}).value();
    return runtime;
}

// With `identities` identities at `quests` quests each, one quest of the
// connected player moves to its next stage, then the save's share of the
// runtime lock (taking the save source) is timed.
void BM_SaveRuntimeLockHeldAfterQuestChange(benchmark::State& state) {
    server::SessionRuntime runtime = runtime_with_quests(state.range(0), state.range(1));
    server::log::Capture quiet("error");
    const protocol::PlayerId player{1};
    std::uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        protocol::QuestProgress progress;
        progress.quest = SyncFormId{"Base.esm", 0x1000 + n % static_cast<std::uint32_t>(state.range(1))};
        progress.editor_id = "MQ";
        progress.stage = static_cast<std::uint16_t>(20 + n % 1000);
        progress.quest_type = 1;
        progress.local_sequence = n;
        runtime.queue(
            server::client_command(player, protocol::ReliableClientMessage::ReportQuestProgress{std::move(progress)}));
        if (!runtime.tick().errors.empty()) state.SkipWithError("quest report refused");
        const auto start = std::chrono::steady_clock::now();
        auto source = runtime.save_game_source();
        const auto held = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(source);
        state.SetIterationTime(std::chrono::duration<double>(held).count());
    }
}
BENCHMARK(BM_SaveRuntimeLockHeldAfterQuestChange)
    ->Args({32, 2'048})
    ->Args({128, 2'048})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
