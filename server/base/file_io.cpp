/*
 * Wraps POSIX file calls so that each failure comes back as an IoError value. The helpers turn
 * errno into that value at the point of failure, and the formatter at the end renders it.
 * create_directories calls itself on the result of parent_directory to build missing ancestors
 * from the top down. Reads and writes loop, because one system call may move only part of the
 * data.
 */
#include "base/file_io.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "protocol/identifiers.hpp"

namespace vyr::server {

IoError IoError::from_errno(int code) {
    return IoError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

namespace config_detail {

// Slashes are trimmed before and after the cut, so "a/b//" gives "a" and "a//b" also gives "a".
// For "/a" the cut leaves nothing, which stands for the root and becomes "/".
std::optional<std::string> parent_directory(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, IoError> create_directories(const std::string& dir) {
    // An empty name counts as success, so the "" that parent_directory gives for a bare file name
    // can be passed straight in.
    if (dir.empty() || is_directory(dir)) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    // Saved at once, because the later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) {
        // Only a missing ancestor is worth a second try. An empty parent is the working directory,
        // which needs no creating, and a parent equal to dir would recurse without end.
        if (const auto parent = parent_directory(dir); parent && !parent->empty() && *parent != dir) {
            if (auto r = create_directories(*parent); !r) return r;
            if (::mkdir(dir.c_str(), 0777) == 0) return {};
            err = errno;
        }
    }
    // Someone else may have created it meanwhile.
    if (is_directory(dir)) return {};
    return std::unexpected(IoError::from_errno(err));
}

std::expected<std::string, IoError> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Zero bytes from read means end of file. An interrupted read matches no branch and
            // simply runs the loop again.
            break;
        } else if (errno != EINTR) {
            // Taken before close, which may set errno itself.
            const int err = errno;
            ::close(fd);
            return std::unexpected(IoError::from_errno(err));
        }
    }
    ::close(fd);
    return bytes;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // write may accept fewer bytes than offered, so only the accepted part is dropped and
            // the rest goes out on the next pass.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            return std::unexpected(IoError::other("failed to write whole buffer"));
        } else if (errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
    }
    return {};
}

}  // namespace config_detail
}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::IoError>::format(const vyr::server::IoError& e,
                                                                           format_context& ctx) const {
    using vyr::protocol::debug_quote;
    if (!debug()) return fmt::format_to(ctx.out(), "{}", e.message);
    if (e.os_code == 0) return fmt::format_to(ctx.out(), "Other({})", debug_quote(e.message));
    return fmt::format_to(ctx.out(), "Os {{ code: {}, message: {} }}", e.os_code, debug_quote(e.message));
}
