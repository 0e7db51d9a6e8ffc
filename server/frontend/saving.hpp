// Writing the save file and the legacy world-mutation snapshot while the
// server runs, and which accepted messages call for which write.
//
// Both writers take their own lock first and hold it to the end, then the
// runtime lock only long enough to take what the file needs (a few shared
// pointers and small copies, whatever the world's size); encoding and every
// file operation run on the worker pool. Failures are logged by the writers
// and never reach the player.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "frontend/transport_state.hpp"
#include "protocol/client_messages.hpp"

namespace vyr::server {

// Writes the save file when a save path is configured; skipped (DEBUG line
// only) when the bytes equal the last ones this process wrote. Completes
// when the file is written or given up.
asio::awaitable<void> save_server_save_game(TransportState& state);

// Rewrites the legacy snapshot when a snapshot path is configured, every
// time.
asio::awaitable<void> save_world_mutation_snapshot(TransportState& state);

// What an accepted message of a kind must have saved before its answer.
enum class SaveAfter : std::uint8_t {
    Nothing,
    SaveFile,
    // The save file when a save path is set, else the legacy snapshot.
    SaveFileOrLegacySnapshot,
};

SaveAfter save_after(const protocol::ReliableClientMessage& message);

// Runs the write `save` names.
asio::awaitable<void> save_as(TransportState& state, SaveAfter save);

}  // namespace vyr::server
