#include "frontend/saving.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "persistence/save_files.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";

// One write of the save file, run by the group commit.
asio::awaitable<void> write_save_game_once(TransportState& state) {
    const std::string path = state.save_game_path->string();
    // Lock order: the save lock, then the runtime.
    auto last_written = co_await state.save_lock.lock();
    SaveGameSource source;
    {
        auto runtime = co_await state.runtime.lock();
        source = runtime->save_game_source();
        state.save_commits.mark_state_taken();
    }
    auto bytes = co_await state.worker_pool.run([&source] { return encode_server_save_game(source); });
    if (!bytes) {
        // The session refuses records the file could not hold, so this
        // means a bug; the file on disk stays as it was.
        VYR_LOG_WARN(log_target, "failed to encode server save game")
            .field("path", path)
            .field("error", fmt::format("{:?}", bytes.error()));
        co_return;
    }
    if (*last_written && **last_written == *bytes) {
        VYR_LOG_DEBUG(log_target, "server save game unchanged since the last write, not rewritten").field("path", path);
        co_return;
    }
    const auto written = co_await state.worker_pool.run([&] { return write_server_save_game(path, *bytes); });
    if (written) *last_written = std::move(*bytes);
}

// One write of the legacy snapshot, run by the group commit.
asio::awaitable<void> write_world_mutation_snapshot_once(TransportState& state) {
    const std::string path = state.world_snapshot_path->string();
    auto held = co_await state.snapshot_lock.lock();
    WorldMutationChunks chunks;
    {
        auto runtime = co_await state.runtime.lock();
        chunks = runtime->world_mutation_chunks();
        state.snapshot_commits.mark_state_taken();
    }
    co_await state.worker_pool.run([&] {
        auto bytes = encode_world_mutation_snapshot(chunks);
        if (!bytes) {
            VYR_LOG_WARN(log_target, "failed to encode world mutation snapshot")
                .field("path", path)
                .field("error", fmt::format("{:?}", bytes.error()));
            return;
        }
        (void)write_world_mutation_snapshot(path, *bytes);
    });
}

}  // namespace

asio::awaitable<void> save_server_save_game(TransportState& state) {
    if (!state.save_game_path) co_return;
    co_await state.save_commits.commit([&state] { return write_save_game_once(state); });
}

asio::awaitable<void> save_world_mutation_snapshot(TransportState& state) {
    if (!state.world_snapshot_path) co_return;
    co_await state.snapshot_commits.commit([&state] { return write_world_mutation_snapshot_once(state); });
}

asio::awaitable<void> save_as(TransportState& state, SaveAfter save) {
    switch (save) {
    case SaveAfter::Nothing: co_return;
    case SaveAfter::SaveFile: co_await save_server_save_game(state); co_return;
    case SaveAfter::SaveFileOrLegacySnapshot:
        if (state.save_game_path) {
            co_await save_server_save_game(state);
        } else {
            co_await save_world_mutation_snapshot(state);
        }
        co_return;
    }
}

}  // namespace vyr::server
