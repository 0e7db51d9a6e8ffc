// Datagram codec throughput. The player snapshot is the hottest path: every
// player sends many per second and the server relays each to its peers, so
// decoding one and encoding it into a reused buffer must not touch the heap.
// The "allocs" counter reports heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/datagrams.hpp"
#include "protocol/roster_values.hpp"

namespace {

// Runs from process start and is never reset, so a benchmark reads it before its loop and reports
// the difference. Atomic because operator new may be called from several threads at once.
std::atomic<std::size_t> allocation_count{0};

}  // namespace

// Replaced global allocation functions, counting every allocation. GCC warns
// that free() does not match operator new, not seeing that both are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Relaxed order is enough: only the total matters, and no other data is published through it.
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must return a non-null pointer even for size zero. Hence at least one byte is asked for.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Has to release with free() because the memory came from malloc() above. The library's default
// array forms forward to these, so new[] is counted as well.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vyr::protocol;

// Namespace-scope values are initialised in the order they are written, so this cell and the
// reference below must stay above the transforms that use them.
const SyncCellId cell = SyncCellId::exterior({"World.esm", 0x3C}, -4, 9);
const ReferenceIdentity reference = ReferenceIdentity::static_placed(
    {"Base.esm", 0x1234}, SyncCellId::interior({"Base.esm", 7}), SyncFormId{"Base.esm", 1});

PlayerSnapshot player_snapshot() {
    PlayerSnapshot s;
    s.player_id = PlayerId{5};
    s.cell_id = CellId::exterior(FormId{0x3C}, -1, 2);
    s.movement = {SnapshotSequence{7}, {1.0f, -2.0f, 0.5f}, {0, 90, 0}, {3, 0, 0}};
    s.animation.sequence = SnapshotSequence{8};
    s.animation.locomotion = LocomotionState::Run;
    s.animation.weapon_drawn = true;
    s.animation.aim_pitch = 0.25f;
    s.world_tick = 1234;
    return s;
}
const HeldObjectTransform held{PlayerId{3}, reference, 4, {1, 1, 1}, {0, 0, 1}};
const ObjectTransform object{PlayerId{4}, reference, cell, 17, {1, 2, 3}, {0, 0, 1}, true};
const ActorTransform actor{PlayerId{5}, cell, reference, 18, {7, 8, 9}, {0, 0, 1}, {1, 0, 0}, {1, 2, 0.5f}};

// The counter is read before the map entry for "allocs" is created, so that entry's own allocation
// is not counted. kAvgIterations divides by the iterations: 5 allocations over 1,000 iterations
// show as 0.005, and only 0 means the loop never touched the heap.
void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocation_count.load() - before), benchmark::Counter::kAvgIterations);
}

// The writer is a template argument, so the compiler sees a direct call it can inline and not one
// through a pointer.
template <class T, void (*Write)(Bytes&, const T&)>
void encode_into_reused_buffer(benchmark::State& state, const T& value) {
    Bytes out;
    // Reserved before the count starts. A value that encodes to more than 128 bytes still grows
    // the buffer inside the counted loop.
    out.reserve(128);
    const std::size_t before = allocation_count.load();
    for (auto _ : state) {
        // Each pass starts empty, so the size read after the loop is that of one encoding.
        out.clear();
        Write(out, value);
        // Exposing the pointer and then clobbering memory keeps the compiler from dropping writes
        // that nobody reads.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The caller encodes the input while passing it in, before the count is taken, so only decoding is
// measured. Destroying the decoded value falls inside each pass.
template <class Decode>
void decode(benchmark::State& state, const Bytes& bytes, Decode decode_fn) {
    const std::size_t before = allocation_count.load();
    for (auto _ : state) {
        auto value = decode_fn(bytes);
        benchmark::DoNotOptimize(value);
    }
    report_allocations(state, before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_PlayerSnapshotEncode(benchmark::State& state) {
    encode_into_reused_buffer<PlayerSnapshot, write_player_snapshot_datagram>(state, player_snapshot());
}
void BM_PlayerSnapshotDecode(benchmark::State& state) {
    decode(state, encode_player_snapshot_datagram(player_snapshot()), decode_player_snapshot_datagram);
}
void BM_HeldObjectMovedEncode(benchmark::State& state) {
    encode_into_reused_buffer<HeldObjectTransform, write_held_object_moved_datagram>(state, held);
}
void BM_HeldObjectMovedDecode(benchmark::State& state) {
    decode(state, encode_held_object_moved_datagram(held), decode_held_object_moved_datagram);
}
void BM_ObjectTransformEncode(benchmark::State& state) {
    encode_into_reused_buffer<ObjectTransform, write_object_transform_datagram>(state, object);
}
void BM_ObjectTransformDecode(benchmark::State& state) {
    decode(state, encode_object_transform_datagram(object), decode_object_transform_datagram);
}
void BM_ActorTransformEncode(benchmark::State& state) {
    encode_into_reused_buffer<ActorTransform, write_actor_transform_datagram>(state, actor);
}
void BM_ActorTransformDecode(benchmark::State& state) {
    decode(state, encode_actor_transform_datagram(actor), decode_actor_transform_datagram);
}

// One large value: a cell's roster of 200 actors, as a simulator seeds it.
ActorRosterSnapshot large_roster() {
    // With i from 0 to 199, references run from 0x10000 to 0x100C7 and bases from 0x200 to 0x2C7,
    // so no two entries are alike.
    ActorRosterSnapshot snapshot{cell, 42, {}};
    for (std::uint32_t i = 0; i < 200; ++i) {
        ActorRosterEntry e;
        e.reference = ReferenceIdentity::static_placed({"Base.esm", 0x10000 + i}, cell, SyncFormId{"Base.esm", 9});
        e.base = SyncFormId{"Base.esm", 0x200 + i};
        e.position = {static_cast<float>(i), 2, 3};
        e.condition = {80, 100, 0};
        e.combat_group_targets = {PlayerId{1}, PlayerId{2}};
        snapshot.entries.push_back(std::move(e));
    }
    return snapshot;
}
void BM_RosterSnapshotEncode(benchmark::State& state) {
    encode_into_reused_buffer<ActorRosterSnapshot, write_actor_roster_snapshot>(state, large_roster());
}
void BM_RosterSnapshotDecode(benchmark::State& state) {
    Bytes bytes;
    write_actor_roster_snapshot(bytes, large_roster());
    // Adapts the reader-based function to the bytes-in, value-out call that decode() makes. The
    // snapshot is read as finish()'s argument, so finish() runs on the reader after that read.
    decode(state, bytes, [](const Bytes& b) {
        ByteReader r(b);
        return r.finish(read_actor_roster_snapshot(r));
    });
}

// No iteration count is fixed, so the library chooses one; an allocation made only in the first
// pass weighs less in "allocs" the longer a benchmark runs.
BENCHMARK(BM_PlayerSnapshotEncode);
BENCHMARK(BM_PlayerSnapshotDecode);
BENCHMARK(BM_HeldObjectMovedEncode);
BENCHMARK(BM_HeldObjectMovedDecode);
BENCHMARK(BM_ObjectTransformEncode);
BENCHMARK(BM_ObjectTransformDecode);
BENCHMARK(BM_ActorTransformEncode);
BENCHMARK(BM_ActorTransformDecode);
BENCHMARK(BM_RosterSnapshotEncode);
BENCHMARK(BM_RosterSnapshotDecode);

}  // namespace
