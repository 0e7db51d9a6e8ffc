// Writing the save file and the legacy world-mutation snapshot while the
// server runs. Which accepted messages call for which write is declared by
// the families serving their kinds and comes with the tick's result
// (`TickResult::save`, runtime/runtime.hpp).
//
// Callers change the session first, release the runtime lock, then await a
// save: it completes once a write that began after the call has finished,
// so what the caller acknowledges next is on disk. Saves coalesce (group
// commit, async/group_commit.hpp): one write at a time and one pending,
// each covering every change made before it began, at most 40 writes a
// second per file whatever the rate of changes.
//
// A write takes its own lock, then the runtime lock only long enough to take
// what the file needs (a few shared pointers and small copies, whatever the
// world's size); encoding and every file operation run on the worker pool.
// Failures are logged by the writers and never reach the player: a failed
// write still lets its callers go on.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "frontend/transport_state.hpp"
#include "protocol/client_messages.hpp"

namespace vyr::server {

// Saves the save file when a save path is configured; a write whose bytes
// equal the last ones this process wrote is skipped (DEBUG line only).
// Completes when a write that began after the call is written or given up.
asio::awaitable<void> save_server_save_game(TransportState& state);

// Saves the legacy snapshot when a snapshot path is configured; every write
// rewrites it.
asio::awaitable<void> save_world_mutation_snapshot(TransportState& state);

// Runs the write `save` names.
asio::awaitable<void> save_as(TransportState& state, SaveAfter save);

}  // namespace vyr::server
