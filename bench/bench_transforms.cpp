// Cost of the high-rate world-object relays in a cell of 64 players (player
// 1 simulates it): one actor transform from the simulator, one object
// transform from it, and one held-object transform from a holder, each
// relayed to the 63 others. The player snapshot relay of the same cell is
// the yardstick: all four fan one shared payload out, one message per peer.
//
// Two more show that a message costs the same whatever clients have named
// before it: a held-object transform with 4 or 200,000 cells named, and a
// seat claim with 2,000 or 20,000 seat changes in the last few seconds.
#include <map>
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

const protocol::CellId cell = protocol::CellId::interior(protocol::FormId{0x100});
const SyncCellId sync_cell = SyncCellId::interior(SyncFormId{"Base.esm", 0x100});

ReferenceIdentity reference(std::uint32_t form) {
    return ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, sync_cell);
}

std::unique_ptr<server::Session> cell_of_64() {
    auto session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
    for (std::uint64_t i = 1; i <= 64; ++i) {
        (void)connect_player(*session, PlayerId{i}, server::PlayerIdentity{fmt::format("p{}", i), ""});
        (void)enter_cell(*session, PlayerId{i}, {.player_id = PlayerId{i}, .cell_id = cell, .sync_cell_id = sync_cell});
    }
    return session;
}

void expect_relayed(benchmark::State& state, const server::SessionResult& result) {
    if (!result || result->size() != 63) state.SkipWithError("the transform was not relayed to the cell");
}

// 16 actors in turn, as a simulator sends them.
void BM_ActorTransform(benchmark::State& state) {
    auto session = cell_of_64();
    std::vector<protocol::ActorTransform> actors(16);
    for (std::uint32_t i = 0; i < actors.size(); ++i) {
        actors[i].authority = PlayerId{1};
        actors[i].cell = sync_cell;
        actors[i].reference = reference(0xA000 + i);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        protocol::ActorTransform& t = actors[next++ % actors.size()];
        ++t.sequence;
        auto result = update_actor_transform(*session, t.authority, t);
        expect_relayed(state, result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ActorTransform);

void BM_ObjectTransform(benchmark::State& state) {
    auto session = cell_of_64();
    protocol::ObjectTransform t;
    t.authority = PlayerId{1};
    t.reference = reference(0xC0);
    t.cell = sync_cell;
    for (auto _ : state) {
        ++t.sequence;
        auto result = update_object_transform(*session, t.authority, t);
        expect_relayed(state, result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ObjectTransform);

void BM_HeldObjectTransform(benchmark::State& state) {
    auto session = cell_of_64();
    protocol::HeldObjectTransform t{PlayerId{2}, reference(0xC0)};
    (void)report_held_object_grabbed(*session, PlayerId{2}, {.grab = protocol::HeldObjectGrab{t.reference, {}, {}}});
    for (auto _ : state) {
        ++t.sequence;
        auto result = update_held_object_transform(*session, t.holder, t);
        expect_relayed(state, result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_HeldObjectTransform);

// The yardstick: a player snapshot relayed to the same 63 peers.
void BM_PlayerSnapshot(benchmark::State& state) {
    auto session = cell_of_64();
    protocol::PlayerSnapshot s;
    s.player_id = PlayerId{2};
    s.cell_id = cell;
    // The first snapshot also places the player and tells its map position.
    s.movement.sequence.value = 1;
    (void)update_player_snapshot(*session, PlayerId{2}, s);
    for (auto _ : state) {
        ++s.movement.sequence.value;
        auto result = update_player_snapshot(*session, PlayerId{2}, s);
        expect_relayed(state, result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PlayerSnapshot);

// One held-object datagram in a cell of two players, after clients have
// named `state.range(0)` cells in all (the holder's cell among them).
void BM_HeldObjectTransformNamedCells(benchmark::State& state) {
    auto session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
    for (std::uint64_t i = 1; i <= 2; ++i) {
        (void)connect_player(*session, PlayerId{i}, server::PlayerIdentity{fmt::format("p{}", i), ""});
        (void)enter_cell(*session, PlayerId{i}, {.player_id = PlayerId{i}, .cell_id = cell, .sync_cell_id = sync_cell});
    }
    for (std::int64_t i = 1; i < state.range(0); ++i) {
        const auto form = static_cast<std::uint32_t>(0x10000 + i);
        session->cells.learn_sync_cell(SyncCellId::interior(SyncFormId{"Base.esm", form}),
                                       protocol::CellId::interior(protocol::FormId{form}));
    }
    protocol::HeldObjectTransform t{PlayerId{2}, reference(0xC0)};
    (void)report_held_object_grabbed(*session, PlayerId{2}, {.grab = protocol::HeldObjectGrab{t.reference, {}, {}}});
    for (auto _ : state) {
        ++t.sequence;
        auto result = update_held_object_transform(*session, t.holder, t);
        if (!result || result->size() != 1) state.SkipWithError("the transform was not relayed to the peer");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_HeldObjectTransformNamedCells)->Arg(4)->Arg(200'000);

// A player moving between two seats, while `state.range(0)` other pieces of
// furniture changed within the last 5 seconds (the clock stands still, so
// none ages out). The session is built once per size: filling it is the
// slow part on a server that walks every recent change per claim.
void BM_SeatClaimRecentChanges(benchmark::State& state) {
    static std::map<std::int64_t, std::unique_ptr<server::Session>> built;
    auto& session = built[state.range(0)];
    if (!session) {
        session = std::make_unique<server::Session>([] { return std::uint64_t{1000}; });
        for (std::uint64_t i = 1; i <= 2; ++i) {
            (void)connect_player(*session, PlayerId{i}, server::PlayerIdentity{fmt::format("p{}", i), ""});
        }
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            (void)claim_furniture(
                *session, PlayerId{2},
                {.claim = protocol::FurnitureClaim{reference(0x20000 + static_cast<std::uint32_t>(i)), 0}});
        }
    }
    const protocol::FurnitureClaim seats[2] = {{reference(0xF0), 0}, {reference(0xF1), 0}};
    std::size_t next = 0;
    for (auto _ : state) {
        auto result = claim_furniture(*session, PlayerId{1}, {.claim = seats[next++ % 2]});
        if (!result) state.SkipWithError("the claim failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SeatClaimRecentChanges)->Arg(2'000)->Arg(20'000);

}  // namespace
