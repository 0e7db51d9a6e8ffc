/*
 * Takes an exclusive flock() on a file beside the save file and gives the open descriptor to a
 * SaveFileLock, whose lifetime is then the lock's. lock_save_file makes the directory, opens the
 * lock file and locks it, in that order. Its error is filled with the paths up front, and the
 * failing step adds the kind and the cause. Error text has two layers, context and cause, which
 * to_error_chain stacks and the formatter joins with a colon.
 */
#include "persistence/save_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace vyr::server {

namespace {

using Kind = SaveFileLockError::Kind;

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::HeldElsewhere: return "HeldElsewhere";
    case Kind::CreateDirectory: return "CreateDirectory";
    case Kind::Open: return "Open";
    case Kind::Lock: return "Lock";
    }
    return "Lock";
}

// The cause line under the context.
std::string cause_text(const SaveFileLockError& e) {
    switch (e.kind) {
    case Kind::HeldElsewhere: return fmt::format("{} is locked by another process", e.lock_path);
    case Kind::CreateDirectory: return fmt::format("creating the directory of {}: {}", e.lock_path, e.error.message);
    case Kind::Open: return fmt::format("opening {}: {}", e.lock_path, e.error.message);
    case Kind::Lock: return fmt::format("locking {}: {}", e.lock_path, e.error.message);
    }
    return e.error.message;
}

std::string context_text(const SaveFileLockError& e) {
    if (e.kind == Kind::HeldElsewhere) return fmt::format("another server holds {} {}", e.subject, e.path);
    return fmt::format("locking {} {}", e.subject, e.path);
}

}  // namespace

std::string lock_path_for(const std::string& target) { return target + ".lock"; }

ErrorChain SaveFileLockError::to_error_chain() const {
    return ErrorChain(cause_text(*this)).context(context_text(*this));
}

SaveFileLock::~SaveFileLock() {
    // A moved-from lock holds -1 and closes nothing, so one descriptor is closed once. The close
    // is what gives up the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<SaveFileLock, SaveFileLockError> lock_save_file(const std::string& path, std::string_view subject,
                                                              FileSteps& steps) {
    SaveFileLockError error{Kind::HeldElsewhere, std::string(subject), path, lock_path_for(path), {}};
    const auto fail = [&](Kind kind, IoError cause) {
        error.kind = kind;
        error.error = std::move(cause);
        // The error is moved out, so fail can run only once per call; each use is in a return
        // statement.
        return std::unexpected(std::move(error));
    };
    // The save writes create the directory on their first save; the lock
    // file needs it now.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty()) {
        if (auto created = steps.create_directories(parent); !created)
            return fail(Kind::CreateDirectory, created.error());
    }
    // There is no O_TRUNC because the content is never used. O_CLOEXEC keeps a program started
    // through exec from inheriting the descriptor, which would hold the lock after the server has
    // ended.
    const int fd = ::open(error.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Kind::Open, IoError::from_errno(errno));
    // Owns the descriptor before flock() is tried, so both failure returns below close it.
    SaveFileLock lock(fd);
    // flock() and not fcntl() locks: those belong to the process and would
    // be dropped when any other descriptor of the file closes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // flock() conflicts between separate opens of a file, so a second call for the same path
        // within this process also ends here while the first lock lives.
        if (errno == EWOULDBLOCK) return fail(Kind::HeldElsewhere, {});
        // errno is read while the return value is built, before the destructor of lock calls
        // close() and could change it.
        return fail(Kind::Lock, IoError::from_errno(errno));
    }
    return lock;
}

}  // namespace vyr::server

auto fmt::formatter<vyr::server::SaveFileLockError>::format(const vyr::server::SaveFileLockError& e,
                                                            format_context& ctx) const -> format_context::iterator {
    if (!debug()) return fmt::format_to(ctx.out(), "{}: {}", vyr::server::context_text(e), vyr::server::cause_text(e));
    return fmt::format_to(ctx.out(), "SaveFileLockError {{ kind: {}, path: {:?}, lock_path: {:?}, error: {:?} }}",
                          vyr::server::kind_name(e.kind), e.path, e.lock_path, e.error);
}
