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
// A failed write releases nobody: it is logged (WARN once per streak of
// failures) and tried again with a growing delay, up to one attempt every
// 3.2 s, and its callers resume only when a write succeeds. While the disk
// stays broken, a client's change is applied in memory but its answer (and,
// for a report, the relay to its peers) waits; its stream stays open. A
// client that leaves meanwhile is told nothing, and its peers hear of the
// change once a write succeeds (frontend/deferred_events.hpp).
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "frontend/transport_state.hpp"
#include "protocol/client_messages.hpp"

namespace vyr::server {

// Saves the save file when a save path is configured; a write whose bytes
// equal the last ones this process wrote is skipped (DEBUG line only).
// Completes with true when a write that began after the call has succeeded
// (or at once without a save path), with false when `*give_up` turned true
// first: see GroupCommit::commit.
asio::awaitable<bool> save_server_save_game(TransportState& state, const bool* give_up = nullptr);

// Saves the legacy snapshot when a snapshot path is configured; every write
// rewrites it. Completes as the save file's does.
asio::awaitable<bool> save_world_mutation_snapshot(TransportState& state, const bool* give_up = nullptr);

// Runs the write `save` names.
asio::awaitable<bool> save_as(TransportState& state, SaveAfter save, const bool* give_up = nullptr);

// Asks for the write `save` names without waiting for it: for a change that
// arrived in a datagram (an actor that walked into another cell), which is
// relayed at once, as datagrams are, and saved right behind. One task on
// the state's executor runs the writes, however many datagrams ask (a
// request made while a write runs gets one more write, which holds its
// change). The task shares the state.
void save_in_background(const std::shared_ptr<TransportState>& state, SaveAfter save);

}  // namespace vyr::server
