/*
 * Holds each file as whole contents in one map keyed by path. A caller arms two faults:
 * `write_file_synced` spends `failing_writes`, and `rename` spends `cut_next` and raises `cut`,
 * which stays up here until the caller lowers it.
 */
#include "tests/runtime/soundness_sim/sim_file_layer.hpp"

#include <cerrno>

namespace vyr::server::soundness_sim {

std::expected<bool, IoError> SimFiles::exists(const std::string& path) { return files_.contains(path); }

std::expected<protocol::Bytes, IoError> SimFiles::read_file(const std::string& path) {
    const auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(IoError::from_errno(ENOENT));
    return it->second;
}

// A path is only a map key, so writes need no parent directory.
std::expected<void, IoError> SimFiles::create_directories(const std::string&) { return {}; }

std::expected<void, IoError> SimFiles::write_file_synced(const std::string& path, protocol::ByteSpan bytes) {
    // With 2 set, two calls fail and the third stores; a failed call leaves the old contents.
    if (failing_writes > 0) {
        --failing_writes;
        return std::unexpected(IoError::from_errno(ENOSPC));
    }
    files_[path] = protocol::Bytes(bytes.begin(), bytes.end());
    return {};
}

std::expected<void, IoError> SimFiles::rename(const std::string& from, const std::string& to) {
    // Tested before the lookup, so a missing `from` spends the cut too.
    if (cut_next) {
        // Killed here: the temporary file stays, the target is the old one.
        cut_next = false;
        cut = true;
        return std::unexpected(IoError::other("killed before the rename"));
    }
    const auto it = files_.find(from);
    if (it == files_.end()) return std::unexpected(IoError::from_errno(ENOENT));
    // Inserting into a std::map keeps `it` valid for the erase.
    files_[to] = std::move(it->second);
    files_.erase(it);
    return {};
}

std::expected<void, IoError> SimFiles::sync_directory(const std::string&) { return {}; }

// An absent path also counts as success.
std::expected<void, IoError> SimFiles::remove(const std::string& path) {
    // A dead process removes nothing.
    if (!cut) files_.erase(path);
    return {};
}

}  // namespace vyr::server::soundness_sim
