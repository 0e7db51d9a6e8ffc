// Cost of the session's interest refresh and of one cell entry with 8, 64 and
// 512 connected players spread over nearby exterior cells; and of one player
// snapshot in a cell of 16, 64 and 256 players.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "session/operations.hpp"

namespace {

using namespace vyr;
using protocol::CellId;
using protocol::PlayerId;

constexpr protocol::FormId worldspace{0x3C};

// Players on a square of cells around the origin, each with a snapshot, all
// interests settled.
std::unique_ptr<server::Session> populated(std::int64_t player_count) {
    auto session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
    for (std::int64_t i = 1; i <= player_count; ++i) {
        const PlayerId id{static_cast<std::uint64_t>(i)};
        const auto x = static_cast<std::int16_t>(i % 8 - 4);
        const auto y = static_cast<std::int16_t>(i / 8 % 8 - 4);
        const CellId cell = CellId::exterior(worldspace, x, y);
        (void)connect_player(*session, id, server::PlayerIdentity{fmt::format("p{}", i), ""});
        (void)enter_cell(*session, id, {.player_id = id, .cell_id = cell, .sync_cell_id = std::nullopt});
        protocol::PlayerSnapshot snapshot;
        snapshot.player_id = id;
        snapshot.cell_id = cell;
        snapshot.movement.position = {x * 4096.0f + static_cast<float>(i % 7) * 100.0f, y * 4096.0f, 0.0f};
        session->players.store_snapshot(id, snapshot);
    }
    for (std::int64_t i = 1; i <= player_count; ++i)
        refresh_interest(*session, PlayerId{static_cast<std::uint64_t>(i)});
    return session;
}

// A refresh in which nothing changes: the steady-state cost per snapshot.
void BM_RefreshInterestSteady(benchmark::State& state) {
    auto session = populated(state.range(0));
    const PlayerId subject{1};
    for (auto _ : state) benchmark::DoNotOptimize(refresh_interest(*session, subject));
}
BENCHMARK(BM_RefreshInterestSteady)->Arg(8)->Arg(64)->Arg(512);

// A refresh that moves the subject across the worldspace and back, so every
// pair it had leaves interest and comes back.
void BM_RefreshInterestMoving(benchmark::State& state) {
    auto session = populated(state.range(0));
    const PlayerId subject{1};
    protocol::PlayerSnapshot snapshot = *session->players.find(subject)->latest_snapshot;
    const protocol::Vec3 home = snapshot.movement.position;
    bool away = false;
    for (auto _ : state) {
        away = !away;
        snapshot.movement.position = away ? protocol::Vec3{1e7f, 1e7f, 0} : home;
        session->players.store_snapshot(subject, snapshot);
        benchmark::DoNotOptimize(refresh_interest(*session, subject));
    }
}
BENCHMARK(BM_RefreshInterestMoving)->Arg(8)->Arg(64)->Arg(512);

// One cell entry (a transition into a neighbouring cell and back), with its
// membership events, simulation load and interest refresh.
void BM_EnterCell(benchmark::State& state) {
    auto session = populated(state.range(0));
    const PlayerId subject{1};
    const CellId home = *session->players.find(subject)->cell;
    const CellId next = CellId::exterior(worldspace, home.grid_x, static_cast<std::int16_t>(home.grid_y + 1));
    bool there = false;
    for (auto _ : state) {
        there = !there;
        benchmark::DoNotOptimize(enter_cell(
            *session, subject, {.player_id = subject, .cell_id = there ? next : home, .sync_cell_id = std::nullopt}));
    }
}
BENCHMARK(BM_EnterCell)->Arg(8)->Arg(64)->Arg(512);

// Players spread over one exterior cell (4,096 units a side, all within the
// default radius of each other), each with a snapshot, all interests settled
// the way the session settles them.
std::unique_ptr<server::Session> one_cell(std::int64_t player_count) {
    auto session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
    const CellId cell = CellId::exterior(worldspace, 0, 0);
    for (std::int64_t i = 1; i <= player_count; ++i) {
        const PlayerId id{static_cast<std::uint64_t>(i)};
        (void)connect_player(*session, id, server::PlayerIdentity{fmt::format("p{}", i), ""});
        (void)enter_cell(*session, id, {.player_id = id, .cell_id = cell, .sync_cell_id = std::nullopt});
        protocol::PlayerSnapshot snapshot;
        snapshot.player_id = id;
        snapshot.cell_id = cell;
        snapshot.movement.sequence.value = 1;
        snapshot.movement.position = {static_cast<float>(i % 16) * 256.0f, static_cast<float>(i / 16) * 256.0f, 0.0f};
        (void)update_player_snapshot(*session, id, snapshot);
    }
    return session;
}

// The next snapshot of a player walking to and fro by a metre.
protocol::PlayerSnapshot next_step(protocol::PlayerSnapshot snapshot, bool forth) {
    ++snapshot.movement.sequence.value;
    snapshot.movement.position.x += forth ? 70.0f : -70.0f;
    return snapshot;
}

// Player 1 of a cell of state.range(0) players steps back and forth; `take`
// is what each step costs.
template <class Take>
void step_back_and_forth(benchmark::State& state, Take take) {
    auto session = one_cell(state.range(0));
    const PlayerId subject{1};
    protocol::PlayerSnapshot snapshot = *session->players.find(subject)->latest_snapshot;
    bool forth = false;
    for (auto _ : state) {
        forth = !forth;
        snapshot = next_step(snapshot, forth);
        take(*session, subject, snapshot);
    }
}

// One accepted snapshot, the whole operation: interest, then the relay to
// every other player of the cell.
void BM_PlayerSnapshotInCell(benchmark::State& state) {
    step_back_and_forth(state,
                        [](server::Session& session, PlayerId subject, const protocol::PlayerSnapshot& snapshot) {
                            benchmark::DoNotOptimize(update_player_snapshot(session, subject, snapshot));
                        });
}
BENCHMARK(BM_PlayerSnapshotInCell)->Arg(16)->Arg(64)->Arg(256);

// The interest part of that snapshot as it was: a walk over every player.
void BM_SnapshotInterestFullWalk(benchmark::State& state) {
    step_back_and_forth(state,
                        [](server::Session& session, PlayerId subject, const protocol::PlayerSnapshot& snapshot) {
                            session.players.store_snapshot(subject, snapshot);
                            benchmark::DoNotOptimize(refresh_interest(session, subject));
                        });
}
BENCHMARK(BM_SnapshotInterestFullWalk)->Arg(16)->Arg(64)->Arg(256);

// The same interest part as it is now: only the pairs the move may change.
void BM_SnapshotInterestAfterMove(benchmark::State& state) {
    step_back_and_forth(state,
                        [](server::Session& session, PlayerId subject, const protocol::PlayerSnapshot& snapshot) {
                            session.players.store_snapshot(subject, snapshot);
                            benchmark::DoNotOptimize(refresh_interest_after_move(session, subject));
                        });
}
BENCHMARK(BM_SnapshotInterestAfterMove)->Arg(16)->Arg(64)->Arg(256);

}  // namespace
