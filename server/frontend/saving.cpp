#include "frontend/saving.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "async/detached_task.hpp"
#include "log/log.hpp"
#include "persistence/save_files.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";

// A failure is written at WARN once per streak of failures in a row; the
// retries of the streak log at DEBUG, and the success that ends it says how
// many attempts failed. A disk that stays broken thus writes one WARN line,
// not one every 3.2 s.
log::Level failure_level(const net::GroupCommit& commits) {
    return commits.failures_in_a_row() == 0 ? log::Level::Warn : log::Level::Debug;
}

void note_recovery(const net::GroupCommit& commits, std::string_view message, const std::string& path) {
    if (commits.failures_in_a_row() == 0) return;
    VYR_LOG_INFO(log_target, message).field("path", path).field("failed_attempts", commits.failures_in_a_row());
}

// The file's bytes and their digest, both made on the worker pool.
struct EncodedSave {
    std::vector<std::uint8_t> bytes;
    TransportState::SaveDigest digest{};
};

std::expected<EncodedSave, SaveEncodeError> encode_and_digest(const SaveGameSource& source) {
    auto bytes = encode_server_save_game(source);
    if (!bytes) return std::unexpected(bytes.error());
    EncodedSave encoded{std::move(*bytes)};
    crypto_generichash(encoded.digest.data(), encoded.digest.size(), encoded.bytes.data(), encoded.bytes.size(),
                       nullptr, 0);
    return encoded;
}

// g++ 12 at -O1 warns that this coroutine's frame is freed by a mismatched
// function (docs/architecture.md, "Coroutines"): a false positive, so it is
// silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One write of the save file, run by the group commit: true once the file
// on disk holds the state taken.
asio::awaitable<bool> write_save_game_once(TransportState& state) {
    const std::string path = state.save_game_path->string();
    // Lock order: the save lock, then the runtime.
    auto last_written = co_await state.save_lock.lock();
    SaveGameSource source;
    std::uint64_t take = 0;
    {
        auto runtime = co_await state.runtime.lock();
        source = runtime->save_game_source();
        take = runtime->note_save_taken();
        state.save_commits.mark_state_taken();
    }
    auto encoded = co_await state.worker_pool.run([&source] { return encode_and_digest(source); });
    if (!encoded) {
        // The session refuses records the file could not hold, so this
        // means a bug; the file on disk stays as it was, and nobody is told
        // that a change is saved while it is not.
        VYR_LOG(failure_level(state.save_commits), log_target, "failed to encode server save game")
            .field("path", path)
            .field("error", fmt::format("{:?}", encoded.error()));
        co_return false;
    }
    // The digest is recorded only after a write whose every step succeeded,
    // the directory flush included, so this never skips a write that is not
    // yet durable.
    if (*last_written && **last_written == encoded->digest) {
        VYR_LOG_DEBUG(log_target, "server save game unchanged since the last write, not rewritten").field("path", path);
        state.saved_take = take;
        co_return true;
    }
    const log::Level level = failure_level(state.save_commits);
    // The bytes are dropped on the worker once written: the network thread
    // never frees a file of tens of MiB.
    const auto written = co_await state.worker_pool.run([&] {
        auto bytes = std::move(encoded->bytes);
        return write_server_save_game(path, bytes, state.file_steps, level);
    });
    if (!written) {
        // A write that failed after its rename (the directory flush) left
        // the new bytes in the file, not yet durable: what the file holds is
        // no longer known, so the next write compares with nothing.
        last_written->reset();
        co_return false;
    }
    *last_written = encoded->digest;
    state.saved_take = take;
    note_recovery(state.save_commits, "server save game written again after failed attempts", path);
    co_return true;
}
#pragma GCC diagnostic pop

// One write of the legacy snapshot, run by the group commit.
asio::awaitable<bool> write_world_mutation_snapshot_once(TransportState& state) {
    const std::string path = state.world_snapshot_path->string();
    auto held = co_await state.snapshot_lock.lock();
    WorldMutationChunks chunks;
    {
        auto runtime = co_await state.runtime.lock();
        chunks = runtime->world_mutation_chunks();
        state.snapshot_commits.mark_state_taken();
    }
    const log::Level level = failure_level(state.snapshot_commits);
    const bool written = co_await state.worker_pool.run([&] {
        auto bytes = encode_world_mutation_snapshot(chunks);
        if (!bytes) {
            VYR_LOG(level, log_target, "failed to encode world mutation snapshot")
                .field("path", path)
                .field("error", fmt::format("{:?}", bytes.error()));
            return false;
        }
        return write_world_mutation_snapshot(path, *bytes, state.file_steps, level).has_value();
    });
    if (written)
        note_recovery(state.snapshot_commits, "world mutation snapshot written again after failed attempts", path);
    co_return written;
}

}  // namespace

asio::awaitable<bool> save_server_save_game(TransportState& state, const bool* give_up) {
    if (!state.save_game_path) co_return true;
    co_return co_await state.save_commits.commit([&state] { return write_save_game_once(state); }, give_up);
}

asio::awaitable<bool> save_world_mutation_snapshot(TransportState& state, const bool* give_up) {
    if (!state.world_snapshot_path) co_return true;
    co_return co_await state.snapshot_commits.commit([&state] { return write_world_mutation_snapshot_once(state); },
                                                     give_up);
}

namespace {

// The task shares the state: when the io_context is destroyed with the
// task still waiting, its clean-up below writes into the state, which must
// still be there.
asio::awaitable<void> save_while_asked(std::shared_ptr<TransportState> owner) {
    TransportState& state = *owner;
    auto& background = state.background_save;
    // Whatever ends this task, the next request starts another.
    struct Done {
        TransportState::BackgroundSave& background;
        ~Done() { background.running = false; }
    } done{background};
    while (background.again != SaveAfter::Nothing) {
        const SaveAfter save = std::exchange(background.again, SaveAfter::Nothing);
        co_await save_as(state, save);
    }
}

}  // namespace

void save_in_background(const std::shared_ptr<TransportState>& state, SaveAfter save) {
    if (save == SaveAfter::Nothing) return;
    auto& background = state->background_save;
    background.again = std::max(background.again, save);
    if (background.running) return;
    background.running = true;
    spawn_detached(state->session_executor, save_while_asked(state), "background save");
}

asio::awaitable<bool> save_as(TransportState& state, SaveAfter save, const bool* give_up) {
    switch (save) {
    case SaveAfter::Nothing: co_return true;
    case SaveAfter::SaveFile: co_return co_await save_server_save_game(state, give_up);
    case SaveAfter::SaveFileOrLegacySnapshot:
        if (state.save_game_path) co_return co_await save_server_save_game(state, give_up);
        co_return co_await save_world_mutation_snapshot(state, give_up);
    }
    co_return true;
}

}  // namespace vyr::server
