// The one state every task of the network front end shares, built once at
// start-up and never replaced. It lives on the network thread: the
// asynchronous cells below are FIFO mutexes for coroutines on that thread,
// which may be held across waits (a save write holds `save_lock` across its
// file write on the worker pool).
//
//     auto registry = co_await state->registry.lock();
//     if (registry->owns(player, connection_id)) ...
//
// Saves go through `save_commits` and `snapshot_commits` (group commit: one
// write at a time, one pending, each covering every change made before it
// began; see async/group_commit.hpp).
//
// Lock order: `save_lock` and `snapshot_lock` before the runtime; the
// connection cells, `registry` and the runtime otherwise one at a time, each
// released before the next is taken, except that a join, a clean-up and the
// datagram reader take a cell or the registry while holding the runtime
// (never the other way round; the cells and the registry are never held
// across a wait). `query_roster` is a plain mutex, held only to copy or
// replace the list.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/group_commit.hpp"
#include "async/worker_pool.hpp"
#include "config/config.hpp"
#include "frontend/answer_budget.hpp"
#include "frontend/client_log_limit.hpp"
#include "frontend/connection_registry.hpp"
#include "frontend/query_service.hpp"
#include "persistence/file_steps.hpp"
#include "protocol/identity.hpp"
#include "runtime/runtime.hpp"

namespace vyr::server {

class AttestationKeyCache;

// What start-up hands over to build the state; the other fields start empty.
struct TransportSettings {
    std::optional<std::filesystem::path> save_game_path;
    std::optional<std::filesystem::path> world_snapshot_path;
    IdentityConfig identity_config;
    std::shared_ptr<AttestationKeyCache> attestation_keys;
    std::optional<protocol::PublicKey> server_key;
    // Runs the save writes; outlives the state.
    net::WorkerPool* worker_pool = nullptr;
    // The file operations of the save writes; none is the disk's. A test
    // hands in steps that fail.
    FileSteps* file_steps = nullptr;
};

struct TransportState {
    TransportState(asio::any_io_executor executor, SessionRuntime session_runtime, TransportSettings settings);

    // The session thread's: the tasks that outlive the stream or datagram
    // that started them (deferred peer events, background saves) run here.
    const asio::any_io_executor session_executor;

    // The whole game state; nothing inside it has a lock of its own.
    AsyncCell<SessionRuntime> runtime;

    // Which connection each player is reachable on and which connection id
    // owns it.
    AsyncCell<ConnectionRegistry> registry;

    // Copied by the query road, replaced by queue-and-tick.
    std::mutex query_roster_mutex;
    std::vector<QueryPlayer> query_roster;
    std::vector<QueryPlayer> copy_query_roster();

    // Connected players recorded after the last tick; shared with the
    // registry announcer.
    std::shared_ptr<std::atomic<std::size_t>> player_count = std::make_shared<std::atomic<std::size_t>>(0);

    // Source of connection ids: the first accepted connection gets 1.
    std::atomic<std::uint64_t> next_connection_id{0};
    std::uint64_t take_connection_id() { return next_connection_id.fetch_add(1, std::memory_order_relaxed) + 1; }

    // A digest of the save file's bytes as last written (none when what the
    // file holds is not known); held across a save write. A digest, not the
    // bytes: they would be a second copy of a file of tens of MiB, kept for
    // the whole run, and compared on the network thread.
    using SaveDigest = std::array<std::uint8_t, 32>;
    AsyncCell<std::optional<SaveDigest>> save_lock;
    // Held while the legacy world-mutation snapshot is built and written.
    net::AsyncMutex snapshot_lock;
    // The save take (Session::save_takes) of the last write of the save file
    // that succeeded: every change made before that take is on disk. 0: the
    // file as loaded.
    std::uint64_t saved_take = 0;
    // Who waits for which write of the save file and of the legacy snapshot.
    net::GroupCommit save_commits;
    net::GroupCommit snapshot_commits;

    const std::optional<std::filesystem::path> save_game_path;
    const std::optional<std::filesystem::path> world_snapshot_path;
    const IdentityConfig identity_config;
    // The key that verifies kernel attestations; none when no backend is
    // configured (no refresher runs then).
    const std::shared_ptr<AttestationKeyCache> attestation_keys;
    // The audience a kernel attestation must name; none without an identity.
    const std::optional<protocol::PublicKey> server_key;
    // Where every file operation of a save runs, off the network thread.
    net::WorkerPool& worker_pool;
    FileSteps& file_steps;
    // What the answers to requests hold until read, per network and in all.
    AnswerBudget answers;
    // The line budget of connections that never joined, per source address.
    std::shared_ptr<SourceLogLimit> unjoined_lines = std::make_shared<SourceLogLimit>();
    // The line budget of joined connections, per network, beside each
    // connection's own.
    std::shared_ptr<NetworkLogLimits> network_lines = std::make_shared<NetworkLogLimits>();

    // Accepted changes whose client left before their save succeeded, in
    // the order handed over; their peers hear of them once a save does
    // (frontend/deferred_events.hpp).
    struct DeferredChanges {
        std::vector<TickResult> waiting;
        bool dispatching = false;
        std::uint64_t dropped = 0;  // since the last dispatch
    };
    DeferredChanges deferred_changes;

    // The save a datagram's change asked for (frontend/saving.hpp): one task
    // runs it, and a request made meanwhile runs it once more.
    struct BackgroundSave {
        bool running = false;
        SaveAfter again = SaveAfter::Nothing;  // the widest asked for since it began
    };
    BackgroundSave background_save;
};

}  // namespace vyr::server
