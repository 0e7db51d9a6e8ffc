/*
 * Replaces a file by running create, write, rename and flush in that order through a FileSteps
 * object, returning at the first step that fails. The temporary path and the parent directory are
 * worked out once at the start and copied into any error, so the texts built here can name the
 * right file for whichever step failed. The order matters: a rename before the synced write could
 * publish incomplete data.
 */
#include "persistence/atomic_write.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/file_io.hpp"

namespace vyr::server {

namespace {

using Step = AtomicWriteError::Step;

std::string_view step_name(Step step) {
    switch (step) {
    case Step::CreateDirectory: return "CreateDirectory";
    case Step::Write: return "Write";
    case Step::Rename: return "Rename";
    case Step::SyncDirectory: return "SyncDirectory";
    }
    // The switch has no default label, so a compiler can warn when a new step is left out; this
    // return covers a value outside the enumerators.
    return "Unknown";
}

}  // namespace

std::string temporary_path_for(const std::string& target) {
    // replace_extension supplies the dot itself. Only the last component changes, so the temporary
    // file stays in the target's directory, as rename() cannot cross file systems.
    std::string temp = std::filesystem::path(target).replace_extension("tmp").string();
    if (temp == target) temp += ".tmp";
    return temp;
}

static std::string to_string(const AtomicWriteError& e) {
    switch (e.step) {
    case Step::CreateDirectory: return fmt::format("creating directory {}: {}", e.parent, e.error.message);
    case Step::Write: return fmt::format("writing {}: {}", e.temp_path, e.error.message);
    case Step::Rename: return fmt::format("renaming {} to {}: {}", e.temp_path, e.path, e.error.message);
    case Step::SyncDirectory: return fmt::format("flushing directory {}: {}", e.parent, e.error.message);
    }
    return e.error.message;
}

static std::string debug_string(const AtomicWriteError& e) {
    return fmt::format("AtomicWriteError {{ step: {}, path: {:?}, temp_path: {:?}, parent: {:?}, error: {:?} }}",
                       step_name(e.step), e.path, e.temp_path, e.parent, e.error.message);
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& path, protocol::ByteSpan bytes,
                                                            FileSteps& steps) {
    const std::string temp = temporary_path_for(path);
    const std::string parent = config_detail::parent_directory(path).value_or(std::string());
    const auto fail = [&](Step step, IoError error) {
        return std::unexpected(AtomicWriteError{step, path, temp, parent, std::move(error)});
    };
    if (!parent.empty()) {
        if (auto r = steps.create_directories(parent); !r) return fail(Step::CreateDirectory, r.error());
    }
    if (auto r = steps.write_file_synced(temp, bytes); !r) return fail(Step::Write, r.error());
    if (auto r = steps.rename(temp, path); !r) {
        (void)steps.remove(temp);
        // r already holds the rename's error, so the outcome of the removal cannot replace it.
        return fail(Step::Rename, r.error());
    }
    // Runs for a bare file name too: the empty parent skips directory creation above, but here it
    // stands for the working directory.
    if (auto r = steps.sync_directory(parent); !r) return fail(Step::SyncDirectory, r.error());
    return {};
}

}  // namespace vyr::server

auto fmt::formatter<vyr::server::AtomicWriteError>::format(const vyr::server::AtomicWriteError& e,
                                                           format_context& ctx) const -> format_context::iterator {
    return fmt::format_to(ctx.out(), "{}", debug() ? vyr::server::debug_string(e) : vyr::server::to_string(e));
}
