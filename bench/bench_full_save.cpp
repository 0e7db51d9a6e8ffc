// The save with every saved table at its bound, filled through the runtime
// by attackers spread over address blocks (full_save_filler.cpp): the
// file's size, the time to encode it and to write and sync it (what a
// durable change's answer waits for, since the group commit answers once
// the save is synced), one container change answered through the runtime
// after its save, the start-up load of the file, and the resident memory
// with the tables full. The fill runs once per process (about a minute in
// a release build); every benchmark here reads the same server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "frontend/game_road.hpp"
#include "frontend/saving.hpp"
#include "full_save_filler.hpp"
#include "log/log.hpp"
#include "persistence/save_files.hpp"
#include "persistence/server_save_game.hpp"
#include "session/core/durable_state.hpp"

namespace {

using namespace vyr;

struct FullServer {
    bench::FillCounts counts;
    std::size_t resident_full = 0;                // after the fill
    std::optional<bench::FullSaveFiller> filler;  // reset once the server moved
    std::filesystem::path dir;
    std::string path;  // the last save written
};

// Where the saves go, once the fill made it; removed at exit.
std::filesystem::path save_dir;

FullServer& full_server() {
    static FullServer server = [] {
        FullServer s;
        const server::log::Capture quiet("error");  // no INFO line per operation
        s.filler.emplace();
        s.counts = s.filler->fill();
        s.resident_full = bench::resident_bytes();
        s.dir = std::filesystem::temp_directory_path() / fmt::format("vyr-bench-full-save-{}", ::getpid());
        std::filesystem::create_directories(s.dir);
        save_dir = s.dir;
        s.path = (s.dir / "server-save.vyrg").string();
        return s;
    }();
    return server;
}

// Removes the save directory when the process ends.
struct DirectoryCleanup {
    ~DirectoryCleanup() {
        std::error_code ignored;
        if (!save_dir.empty()) std::filesystem::remove_all(save_dir, ignored);
    }
};

// What the filled server holds, read from its stores, and what the fill did.
void report_fill(benchmark::State& state, const FullServer& s) {
    const server::Session& session = s.filler->runtime().session();
    const auto n = [](std::size_t v) { return static_cast<double>(v); };
    const auto mib = [](std::size_t v) { return static_cast<double>(v) / (1 << 20); };
    state.counters["identities"] = n(session.players.identity_count());
    state.counters["new_identities"] = n(session.players.new_identity_window().size());
    state.counters["world_mutations"] = n(session.world_mutations.size());
    state.counters["world_mutation_MiB"] = mib(session.world_mutations.cost());
    state.counters["created_actors"] = n(session.world_objects.created_actor_count());
    state.counters["containers"] = n(session.containers.container_count());
    state.counters["container_MiB"] = mib(session.containers.container_cost());
    state.counters["answer_MiB"] = mib(session.containers.answer_cost());
    state.counters["quests"] = n(session.quests.size());
    state.counters["quest_reports"] = n(s.counts.quest_stage_reports);
    state.counters["globals"] = n(session.global_variables.size());
    state.counters["scopes"] = n(session.environment.snapshot_count());
    state.counters["refused"] = n(s.counts.refusals);
    state.counters["fill_s"] = s.counts.fill_seconds;
    state.counters["fill_quests_s"] = s.counts.quest_seconds;
    state.counters["rss_full_MiB"] = mib(s.resident_full);
}

const server::SessionRuntime& filled_runtime(FullServer& s) { return s.filler->runtime(); }

// Taking the save under the lock and encoding it.
void BM_FullSaveEncode(benchmark::State& state) {
    FullServer& s = full_server();
    if (!s.filler) return state.SkipWithError("the server was moved already");
    std::size_t bytes = 0;
    double source_s = 0;  // the part under the runtime lock
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const server::SaveGameSource source = filled_runtime(s).save_game_source();
        source_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto encoded = server::encode_server_save_game(source);
        if (!encoded) {
            state.SkipWithError(fmt::format("encoding refused: {}", encoded.error()).c_str());
            return;
        }
        bytes = encoded->size();
    }
    // The first source after the fill encodes what no save took yet; a
    // later one what changed since the last.
    const auto again = std::chrono::steady_clock::now();
    const server::SaveGameSource source = filled_runtime(s).save_game_source();
    const double again_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
    report_fill(state, s);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["lock_held_ms"] = 1e3 * source_s / static_cast<double>(state.iterations());
    state.counters["lock_held_again_ms"] = 1e3 * again_s;
}
BENCHMARK(BM_FullSaveEncode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole save as the group commit writes it: the source, the encoding,
// then the write through a temporary file, flushed, renamed and the
// directory flushed.
void BM_FullSaveWriteSynced(benchmark::State& state) {
    FullServer& s = full_server();
    if (!s.filler) return state.SkipWithError("the server was moved already");
    const server::log::Capture quiet("error");
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto encoded = server::encode_server_save_game(filled_runtime(s).save_game_source());
        if (!encoded || !server::write_server_save_game(s.path, *encoded)) {
            state.SkipWithError("save failed");
            return;
        }
        bytes = encoded->size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(s.path));
}
BENCHMARK(BM_FullSaveWriteSynced)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of two servers' saves that hold different state, by name; empty
// when they hold the same. Environment snapshots are listed in hash-table
// order, so they are compared sorted.
std::string differing_parts(const server::Session& a, const server::Session& b) {
    auto x = std::make_optional(server::save_game(a));
    auto y = std::make_optional(server::save_game(b));
    std::ranges::sort(x->environments, {}, &protocol::EnvironmentSnapshot::scope);
    std::ranges::sort(y->environments, {}, &protocol::EnvironmentSnapshot::scope);
    std::string parts;
    const auto part = [&](const char* name, bool same, std::size_t left, std::size_t right) {
        if (!same) parts += fmt::format(" {} ({} and {})", name, left, right);
    };
    part("world_mutations", x->world_mutations == y->world_mutations, x->world_mutations.size(),
         y->world_mutations.size());
    part("containers", x->containers == y->containers, x->containers.size(), y->containers.size());
    part("container_operations", x->container_operations == y->container_operations, x->container_operations.size(),
         y->container_operations.size());
    part("environments", x->environments == y->environments, x->environments.size(), y->environments.size());
    part("quests", x->quests == y->quests, x->quests.size(), y->quests.size());
    part("globals", x->globals == y->globals, x->globals.size(), y->globals.size());
    part("identity_sessions", x->identity_sessions == y->identity_sessions, x->identity_sessions.size(),
         y->identity_sessions.size());
    part("created_actors", x->created_actors == y->created_actors, x->created_actors.size(), y->created_actors.size());
    part("player_blocks", x->player_blocks == y->player_blocks, x->player_blocks.size(), y->player_blocks.size());
    part("container_payers", x->container_payers == y->container_payers, x->container_payers.size(),
         y->container_payers.size());
    part("new_identities", x->new_identities == y->new_identities, x->new_identities.size(), y->new_identities.size());
    part("next_player_id", x->next_player_id == y->next_player_id, x->next_player_id, y->next_player_id);
    part("next_quest_sequence", x->next_quest_sequence == y->next_quest_sequence, x->next_quest_sequence,
         y->next_quest_sequence);
    part("next_world_mutation_sequence", x->next_world_mutation_sequence == y->next_world_mutation_sequence,
         x->next_world_mutation_sequence, y->next_world_mutation_sequence);
    return parts;
}

// What each part of the full save weighs in the file, in MB: each encoded
// alone, less the empty file's bytes.
void BM_FullSaveSections(benchmark::State& state) {
    FullServer& s = full_server();
    if (!s.filler) return state.SkipWithError("the server was moved already");
    server::ServerSaveGame save;
    for (auto _ : state) save = server::save_game(filled_runtime(s).session());
    const std::size_t empty = server::encode_server_save_game(server::ServerSaveGame{})->size();
    const auto weigh = [&](const char* name, auto member) {
        server::ServerSaveGame part;
        part.*member = save.*member;
        state.counters[name] = static_cast<double>(server::encode_server_save_game(part)->size() - empty) / 1e6;
    };
    using G = server::ServerSaveGame;
    weigh("world_mutations_MB", &G::world_mutations);
    weigh("containers_MB", &G::containers);
    weigh("answers_MB", &G::container_operations);
    weigh("payers_MB", &G::container_payers);
    weigh("quests_MB", &G::quests);
    weigh("identities_MB", &G::identity_sessions);
    weigh("player_blocks_MB", &G::player_blocks);
    weigh("new_identities_MB", &G::new_identities);
    weigh("actors_MB", &G::created_actors);
    weigh("environments_MB", &G::environments);
    weigh("globals_MB", &G::globals);
}
BENCHMARK(BM_FullSaveSections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up with the full save: reading and decoding the file, then
// rebuilding the server from it. The first load is checked: the rebuilt
// server holds the state the filled one saved.
void BM_FullSaveLoad(benchmark::State& state) {
    FullServer& s = full_server();
    if (!s.filler) return state.SkipWithError("the server was moved already");
    const server::log::Capture quiet("error");
    const auto written = server::encode_server_save_game(filled_runtime(s).save_game_source());
    if (!written || !server::write_server_save_game(s.path, *written)) {
        state.SkipWithError("save failed");
        return;
    }
    bool checked = false;
    double decode_s = 0;
    double rebuild_s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto loaded = server::load_server_save_game(s.path);
        if (!loaded) {
            state.SkipWithError(fmt::format("load failed: {}", loaded.error()).c_str());
            return;
        }
        const auto read = std::chrono::steady_clock::now();
        const auto runtime = server::SessionRuntime::with_interest_radius_and_save_game(
            250.0f, std::move(*loaded), bench::FullSaveFiller::policies());
        decode_s += std::chrono::duration<double>(read - start).count();
        rebuild_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - read).count();
        state.PauseTiming();
        if (!checked) {
            state.counters["rss_loaded_MiB"] = static_cast<double>(bench::resident_bytes()) / (1 << 20);
            const std::string differing = differing_parts(filled_runtime(s).session(), runtime.session());
            if (!differing.empty()) {
                state.SkipWithError(("the loaded server saves other" + differing).c_str());
                return;
            }
            checked = true;
        }
        state.ResumeTiming();
    }
    // Reading and decoding the file, and rebuilding the stores from it.
    state.counters["read_decode_ms"] = 1e3 * decode_s / static_cast<double>(state.iterations());
    state.counters["rebuild_ms"] = 1e3 * rebuild_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullSaveLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A durable change end to end through the front end's road: a container
// put or take answered by the runtime under its lock, then the save it
// waits for (the group commit's synced write) before its answer goes out.
// Runs last: the server moves into the front end's state.
void BM_FullSaveDurableChange(benchmark::State& state) {
    FullServer& s = full_server();
    const server::log::Capture quiet("error");
    if (!s.filler) {
        state.SkipWithError("the server was moved already");
        return;
    }
    const bench::Attacker trader = s.filler->trader();
    const protocol::ContainerIdentity container = s.filler->trade_container();
    const protocol::ContainerStackIdentity stack = s.filler->trade_stack();
    asio::io_context io;
    server::net::WorkerPool pool(2);
    server::TransportSettings settings;
    settings.save_game_path = s.path;
    settings.worker_pool = &pool;
    auto shared =
        std::make_shared<server::TransportState>(io.get_executor(), s.filler->take_runtime(), std::move(settings));
    s.filler.reset();
    using R = protocol::ClientRequest;
    std::uint64_t operation = 1'000'000;
    bool failed = false;
    for (auto _ : state) {
        const bool put = operation % 2 == 0;
        const auto change = [&]() -> asio::awaitable<void> {
            std::uint64_t revision = 0;
            {
                auto runtime = co_await shared->runtime.lock();
                const auto current = runtime->answer_request(trader.id, R{R::ContainerSnapshot{container}});
                revision = current.response.get_if<protocol::ServerResponse::ContainerSnapshot>()->snapshot.revision;
            }
            const auto asked = std::chrono::steady_clock::now();
            server::RequestAnswer answer;
            {
                auto runtime = co_await shared->runtime.lock();
                answer = server::answer_request_locked(
                    *runtime, trader.id,
                    R{R::ContainerTransaction{protocol::ContainerTransaction{
                        ++operation, container, revision,
                        put ? protocol::ContainerTransferDirection::Put : protocol::ContainerTransferDirection::Take,
                        stack, 1}}});
            }
            const auto* result = answer.response.get_if<protocol::ServerResponse::ContainerTransaction>();
            const bool committed = result != nullptr &&
                                   result->result.status == protocol::ContainerTransactionStatus::Committed &&
                                   answer.save;
            // Awaited in a statement with no && or || (docs/architecture.md, "Coroutines").
            const bool saved = committed ? co_await server::save_server_save_game(*shared) : false;
            if (!saved) failed = true;
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        };
        asio::co_spawn(io, change(), asio::detached);
        io.restart();
        io.run();
        if (failed) {
            state.SkipWithError("the change was refused or its save failed");
            break;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(s.path));
}
BENCHMARK(BM_FullSaveDurableChange)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

const DirectoryCleanup cleanup;

}  // namespace
