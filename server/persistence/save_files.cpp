/*
 * Loads and writes two kinds of file, the server save and the world mutation snapshot, through
 * shared helpers that differ only in the FileTexts they are given. On load, a missing file yields
 * an empty value, while one that cannot be examined, read or decoded yields a LoadError, so a
 * caller can tell a first start from a save it must not overwrite. On write, the caller passes
 * bytes that are already encoded; they go through write_file_atomically, and either the success or
 * the failed step is logged.
 */
#include "persistence/save_files.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "persistence/world_mutation_snapshot.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";

// The texts one file kind uses in its context and log lines.
struct FileTexts {
    std::string_view subject;        // in context lines: "server save", "world mutation snapshot"
    std::string_view create_failed;  // WARN lines of the failed steps
    std::string_view write_failed;
    std::string_view publish_failed;
    std::string_view sync_failed;
    std::string_view saved;  // INFO line of a successful write
};

// The initialisers are positional and all six members are string views, so two swapped texts would
// still compile; keep them in the order of FileTexts.
constexpr FileTexts save_texts{
    "server save",
    "failed to create server save directory",
    "failed to write server save game",
    "failed to publish server save game",
    "failed to flush server save directory",
    "saved server save game",
};

constexpr FileTexts snapshot_texts{
    "world mutation snapshot",
    "failed to create world mutation snapshot directory",
    "failed to write world mutation snapshot",
    "failed to publish world mutation snapshot",
    "failed to flush world mutation snapshot directory",
    "saved world mutation snapshot",
};

// The file's bytes, none when it does not exist, or the failure to examine
// or read it.
std::expected<std::optional<protocol::Bytes>, LoadError> read_if_present(const std::string& path,
                                                                         const FileTexts& texts, FileSteps& steps) {
    auto exists = steps.exists(path);
    if (!exists)
        return std::unexpected(LoadError{fmt::format("examining {} {}", texts.subject, path), exists.error().message});
    // Absence is a success holding an empty optional. Callers therefore test twice: !bytes for a
    // failure, then !*bytes for a missing file.
    if (!*exists) return std::nullopt;
    auto bytes = steps.read_file(path);
    // After exists has answered true, a failed read is an error even if the file vanished in
    // between; it does not fall back to an empty value.
    if (!bytes)
        return std::unexpected(LoadError{fmt::format("reading {} {}", texts.subject, path), bytes.error().message});
    return std::move(*bytes);
}

// Picks the message and the fields by step: the two directory steps log the parent, while write
// and rename log the temporary path. The level is the caller's choice and applies to each step
// alike.
void log_failure(const AtomicWriteError& e, const FileTexts& texts, log::Level level) {
    using Step = AtomicWriteError::Step;
    switch (e.step) {
    case Step::CreateDirectory:
        VYR_LOG(level, log_target, texts.create_failed)
            .field("path", e.path)
            .field("parent", e.parent)
            .field("error", e.error.message);
        break;
    case Step::Write:
        VYR_LOG(level, log_target, texts.write_failed)
            .field("path", e.path)
            .field("temp_path", e.temp_path)
            .field("error", e.error.message);
        break;
    case Step::Rename:
        VYR_LOG(level, log_target, texts.publish_failed)
            .field("path", e.path)
            .field("temp_path", e.temp_path)
            .field("error", e.error.message);
        break;
    // The rename has succeeded by this point, yet the step is logged as a failure and no "saved"
    // line follows.
    case Step::SyncDirectory:
        VYR_LOG(level, log_target, texts.sync_failed)
            .field("path", e.path)
            .field("parent", e.parent)
            .field("error", e.error.message);
        break;
    }
}

// A failure is both logged here and returned, so a caller that logs the returned error again would
// report it twice. failure_level has no effect on the success line, which stays at INFO.
std::expected<void, AtomicWriteError> write_and_log(const std::string& path, protocol::ByteSpan bytes,
                                                    const FileTexts& texts, FileSteps& steps,
                                                    log::Level failure_level) {
    auto written = write_file_atomically(path, bytes, steps);
    if (!written) {
        log_failure(written.error(), texts, failure_level);
        return written;
    }
    // Reached only after the directory flush has succeeded, so this line stands for a completed
    // write and not merely a renamed file.
    VYR_LOG_INFO(log_target, texts.saved).field("path", path).field("bytes", bytes.size());
    return {};
}

}  // namespace

// A failed read of "state/a.vyrg" as a server save gives "reading server save state/a.vyrg: "
// followed by the cause.
static std::string to_string(const LoadError& e) { return fmt::format("{}: {}", e.context, e.cause); }

static std::string debug_string(const LoadError& e) {
    return fmt::format("LoadError {{ context: {:?}, cause: {:?} }}", e.context, e.cause);
}

std::expected<ServerSaveGame, LoadError> load_server_save_game(const std::string& path, FileSteps& steps) {
    auto bytes = read_if_present(path, save_texts, steps);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {
        VYR_LOG_INFO(log_target, "server save game not found; starting with empty save").field("path", path);
        return ServerSaveGame{};
    }
    // The first * opens the expected and the second the optional, both checked above. A file of
    // zero bytes counts as present, so it goes to the decoder and is not taken for a missing save.
    auto save = decode_server_save_game(**bytes);
    if (!save)
        return std::unexpected(
            LoadError{fmt::format("decoding server save {}", path), fmt::format("{}", save.error())});
    // The counts are read before the return below moves the save out.
    VYR_LOG_INFO(log_target, "loaded server save game")
        .field("path", path)
        .field("bytes", (*bytes)->size())
        .field("world_mutations", save->world_mutations.size())
        .field("containers", save->containers.size());
    return std::move(*save);
}

std::expected<WorldMutationStore, LoadError> load_world_mutations(const std::optional<std::string>& path,
                                                                  FileSteps& steps) {
    // No path means an empty store with no file access and no log line, unlike a path whose file
    // is missing, which is logged.
    if (!path) return WorldMutationStore{};
    auto bytes = read_if_present(*path, snapshot_texts, steps);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {
        VYR_LOG_INFO(log_target, "world mutation snapshot not found; starting with empty store").field("path", *path);
        return WorldMutationStore{};
    }
    auto store = decode_world_mutation_snapshot(**bytes);
    // The decoder's error is turned into text here, so LoadError carries plain strings whichever
    // of the two decoders failed.
    if (!store) {
        return std::unexpected(
            LoadError{fmt::format("decoding world mutation snapshot {}", *path), fmt::format("{}", store.error())});
    }
    VYR_LOG_INFO(log_target, "loaded world mutation snapshot")
        .field("path", *path)
        .field("bytes", (*bytes)->size())
        .field("records", store->size());
    return std::move(*store);
}

std::expected<void, AtomicWriteError> write_server_save_game(const std::string& path, protocol::ByteSpan bytes,
                                                             FileSteps& steps, log::Level failure_level) {
    return write_and_log(path, bytes, save_texts, steps, failure_level);
}

// Follows the same path as the server save, with only the wording changed; a change to
// write_and_log affects both kinds.
std::expected<void, AtomicWriteError> write_world_mutation_snapshot(const std::string& path, protocol::ByteSpan bytes,
                                                                    FileSteps& steps, log::Level failure_level) {
    return write_and_log(path, bytes, snapshot_texts, steps, failure_level);
}

}  // namespace vyr::server

auto fmt::formatter<vyr::server::LoadError>::format(const vyr::server::LoadError& e, format_context& ctx) const
    -> format_context::iterator {
    // The finished text is passed as an argument and not as the format string, so braces inside a
    // path or a cause are printed as they are.
    return fmt::format_to(ctx.out(), "{}", debug() ? vyr::server::debug_string(e) : vyr::server::to_string(e));
}
