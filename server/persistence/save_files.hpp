// Moving the durable state between the running server and the disk: the
// start-up loads of the save file and the legacy snapshot, and the writes of
// both files. Every function blocks; the writes are meant for the worker
// pool. Deciding when to save, holding the save and snapshot locks, and
// skipping a save whose bytes equal the last ones written are the caller's.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error_chain.hpp"
#include "log/log.hpp"
#include "persistence/atomic_write.hpp"
#include "persistence/file_steps.hpp"
#include "persistence/server_save_game.hpp"
#include "protocol/error_format.hpp"
#include "protocol/primitives.hpp"
#include "session/world/world_mutation_store.hpp"

namespace vyr::server {

// A start-up load that failed: the context line ("reading server save
// state/x.vyrg") and its cause (the OS error or the format error's text).
struct LoadError {
    std::string context;
    std::string cause;
    ErrorChain to_error_chain() const { return ErrorChain(cause).context(context); }
    friend bool operator==(const LoadError&, const LoadError&) = default;
};

// The save at `path`. A file that does not exist gives an empty save (every
// list empty, next player id 0) and the INFO line "server save game not
// found; starting with empty save"; a file that cannot be examined, read or
// decoded is an error.
std::expected<ServerSaveGame, LoadError> load_server_save_game(const std::string& path,
                                                               FileSteps& steps = disk_file_steps());

// The store of the legacy snapshot at `path`: an empty store without a path
// or when the file does not exist; otherwise as `load_server_save_game`.
std::expected<WorldMutationStore, LoadError> load_world_mutations(const std::optional<std::string>& path,
                                                                  FileSteps& steps = disk_file_steps());

// Replaces the save file with `bytes` (see atomic_write.hpp) and logs the
// outcome: INFO "saved server save game", or a line at `failure_level`
// (WARN unless the caller is retrying a failure it already reported) naming
// the step that failed. Only on success, the directory flush included, may
// the caller record `bytes` as the last written.
std::expected<void, AtomicWriteError> write_server_save_game(const std::string& path, protocol::ByteSpan bytes,
                                                             FileSteps& steps = disk_file_steps(),
                                                             log::Level failure_level = log::Level::Warn);

// The same for the legacy snapshot, which is rewritten on every call.
std::expected<void, AtomicWriteError> write_world_mutation_snapshot(const std::string& path, protocol::ByteSpan bytes,
                                                                    FileSteps& steps = disk_file_steps(),
                                                                    log::Level failure_level = log::Level::Warn);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::LoadError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::LoadError& e, format_context& ctx) const;
};
