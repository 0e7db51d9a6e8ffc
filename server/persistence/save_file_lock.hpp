// One server per save file: a process holds an exclusive lock on a lock file
// beside the file it saves to ("state/server-save.vyrg" is held through
// "state/server-save.vyrg.lock") for as long as it runs, so that a second
// server started on the same save file stops at start-up instead of
// overwriting what the first one acknowledged. The lock is a flock() on the
// open file: the kernel drops it when the process ends, however it ends (a
// kill included), so a restart after a crash is never refused. The lock file
// stays behind, empty; it means nothing unless a process holds its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_chain.hpp"
#include "base/io_error.hpp"
#include "persistence/file_steps.hpp"
#include "protocol/error_format.hpp"

namespace vyr::server {

// The lock file of `target`: its path with ".lock" added.
std::string lock_path_for(const std::string& target);

struct SaveFileLockError {
    enum class Kind : std::uint8_t {
        HeldElsewhere,    // another process holds the lock
        CreateDirectory,  // the save file's directory could not be made
        Open,             // the lock file could not be created or opened
        Lock,             // flock() failed for another reason
    };
    Kind kind = Kind::HeldElsewhere;
    std::string subject;    // "server save", "world mutation snapshot"
    std::string path;       // the save file
    std::string lock_path;  // its lock file
    IoError error;          // the OS error; none for HeldElsewhere

    // "another server holds server save {path}" above "{lock} is locked by
    // another process", or "locking server save {path}" above the failed
    // step and its OS error.
    ErrorChain to_error_chain() const;
    friend bool operator==(const SaveFileLockError&, const SaveFileLockError&) = default;
};

// The held lock; releasing it (destruction) lets another process take the
// file.
class SaveFileLock {
public:
    SaveFileLock(SaveFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SaveFileLock& operator=(SaveFileLock&&) = delete;
    SaveFileLock(const SaveFileLock&) = delete;
    ~SaveFileLock();

private:
    friend std::expected<SaveFileLock, SaveFileLockError> lock_save_file(const std::string&, std::string_view,
                                                                         FileSteps&);
    explicit SaveFileLock(int fd) : fd_(fd) {}
    int fd_;
};

// Takes the lock of the save file `path` (`subject` names its kind in the
// error), creating the file's directory and the lock file when missing.
// Never waits: a lock another process holds is an error at once.
std::expected<SaveFileLock, SaveFileLockError> lock_save_file(const std::string& path, std::string_view subject,
                                                              FileSteps& steps = disk_file_steps());

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::SaveFileLockError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::SaveFileLockError& e, format_context& ctx) const;
};
