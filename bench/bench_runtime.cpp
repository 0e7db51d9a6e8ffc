// Tick cost of the most frequent command, one player snapshot, with 8, 64 and
// 256 connected players either gathered in one cell within the interest
// radius (every other player receives the datagram) or spread apart (nobody
// does); and the cost of a join and of a leave with 64 players connected.
//
// "msgs" is the number of outbound messages per tick and "ns_per_msg" the
// tick time divided by it.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace {

using namespace vyr;
using protocol::CellId;
using protocol::PlayerId;
using M = vyr::protocol::ReliableClientMessage;
using server::RuntimeCommand;

constexpr protocol::FormId worldspace{0x3C};

server::IdentityKey key_of(std::uint64_t n) {
    protocol::PublicKey key{};
    for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return server::IdentityKey::local(key);
}

CellId cell_of(std::uint64_t player, bool gathered) {
    if (gathered) return CellId::exterior(worldspace, 0, 0);
    // Cells far enough apart that nobody is within 250 m of anyone.
    return CellId::exterior(worldspace, static_cast<std::int16_t>(player * 8), 0);
}

protocol::PlayerSnapshot snapshot_at(PlayerId player, const CellId& cell, std::uint32_t sequence) {
    protocol::PlayerSnapshot s;
    s.player_id = player;
    s.cell_id = cell;
    s.movement.sequence.value = sequence;
    s.movement.position = {cell.grid_x * 4096.0f + static_cast<float>(player.value % 16) * 50.0f,
                           static_cast<float>(player.value / 16) * 50.0f, 0.0f};
    s.world_tick = sequence;
    return s;
}

// Players connected through the identity path, each in its cell with one
// accepted snapshot; the clock stands still, so throttled map positions and
// the stall sweep stay quiet after the set-up.
std::unique_ptr<server::SessionRuntime> populated(std::uint64_t player_count, bool gathered) {
    auto runtime = std::make_unique<server::SessionRuntime>([] { return std::uint64_t{1000}; });
    for (std::uint64_t i = 1; i <= player_count; ++i) {
        const auto joined = runtime->connect_player_with_identity(key_of(i), {fmt::format("p{}", i), ""});
        const PlayerId id = joined->player_id;
        const CellId cell = cell_of(i, gathered);
        runtime->queue(server::client_command(id, M::EnterCell{id, cell, std::nullopt}));
        runtime->queue(server::client_command(id, snapshot_at(id, cell, 1)));
        (void)runtime->tick();
    }
    return runtime;
}

void snapshot_tick(benchmark::State& state, bool gathered) {
    const auto player_count = static_cast<std::uint64_t>(state.range(0));
    auto runtime = populated(player_count, gathered);
    const PlayerId subject{1};
    const CellId cell = cell_of(1, gathered);
    std::uint32_t sequence = 1;
    std::size_t messages = 0;
    for (auto _ : state) {
        runtime->queue(server::client_command(subject, snapshot_at(subject, cell, ++sequence)));
        server::TickResult result = runtime->tick();
        messages += result.outbound.size();
        benchmark::DoNotOptimize(result);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["msgs"] = static_cast<double>(messages) / iterations;
    if (messages != 0) {
        state.counters["ns_per_msg"] =
            benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                               benchmark::Counter::OneK::kIs1000);
    }
}

void BM_SnapshotTickGathered(benchmark::State& state) { snapshot_tick(state, true); }
void BM_SnapshotTickSpread(benchmark::State& state) { snapshot_tick(state, false); }
BENCHMARK(BM_SnapshotTickGathered)->Arg(8)->Arg(64)->Arg(256);
BENCHMARK(BM_SnapshotTickSpread)->Arg(8)->Arg(64)->Arg(256);

// Join and leave are timed by hand around the measured call only, since the
// set-up of each iteration (the matching leave or join) is as costly.
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A new identity joining 64 gathered players.
void BM_Join(benchmark::State& state) {
    auto runtime = populated(64, true);
    std::uint64_t next = 1000;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto joined = runtime->connect_player_with_identity(key_of(++next), {"joiner", ""});
        const auto stop = Clock::now();
        benchmark::DoNotOptimize(joined);
        state.SetIterationTime(seconds_between(start, stop));
        runtime->queue(RuntimeCommand::DisconnectPlayer{joined->player_id});
        (void)runtime->tick();
    }
}
BENCHMARK(BM_Join)->UseManualTime();

// A player standing among 64 others in their cell, in everyone's interest,
// leaving through a disconnect tick.
void BM_Leave(benchmark::State& state) {
    auto runtime = populated(64, true);
    const CellId cell = cell_of(0, true);
    std::uint64_t next = 1000;
    for (auto _ : state) {
        const PlayerId id = runtime->connect_player_with_identity(key_of(++next), {"leaver", ""})->player_id;
        runtime->queue(server::client_command(id, M::EnterCell{id, cell, std::nullopt}));
        runtime->queue(server::client_command(id, snapshot_at(id, cell, 1)));
        (void)runtime->tick();
        const auto start = Clock::now();
        runtime->queue(RuntimeCommand::DisconnectPlayer{id});
        server::TickResult result = runtime->tick();
        const auto stop = Clock::now();
        benchmark::DoNotOptimize(result);
        state.SetIterationTime(seconds_between(start, stop));
    }
}
BENCHMARK(BM_Leave)->UseManualTime();

}  // namespace
