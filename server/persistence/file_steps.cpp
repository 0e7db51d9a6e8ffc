#include "persistence/file_steps.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.hpp"

namespace vyr::server {

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Runs `sync` on an open `fd` and closes it, keeping the first failure.
std::expected<void, IoError> sync_and_close(int fd) {
    std::expected<void, IoError> result;
    if (::fsync(fd) != 0) result = last_error();
    if (::close(fd) != 0 && result) result = last_error();
    return result;
}

}  // namespace

std::expected<bool, IoError> FileSteps::exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return last_error();
}

std::expected<protocol::Bytes, IoError> FileSteps::read_file(const std::string& path) {
    auto text = config_detail::read_file(path);
    if (!text) return std::unexpected(text.error());
    return protocol::Bytes(text->begin(), text->end());
}

std::expected<void, IoError> FileSteps::create_directories(const std::string& dir) {
    return config_detail::create_directories(dir);
}

std::expected<void, IoError> FileSteps::write_file_synced(const std::string& path, protocol::ByteSpan bytes) {
    // The save holds players' address blocks: only the server's own user may
    // read it. A temporary file left by a crash (or by an older server, which
    // made it 0644) keeps its mode through O_TRUNC, so the mode is set on
    // the open file as well, before a byte is written. A file system that
    // keeps no modes refuses that; the save goes on, as the identity key's.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file_mode);
    if (fd < 0) return last_error();
    (void)::fchmod(fd, private_file_mode);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = config_detail::write_all(fd, text); !written) {
        ::close(fd);
        return written;
    }
    return sync_and_close(fd);
}

std::expected<void, IoError> FileSteps::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::expected<void, IoError> FileSteps::sync_directory(const std::string& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return sync_and_close(fd);
}

std::expected<void, IoError> FileSteps::remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

FileSteps& disk_file_steps() {
    static FileSteps steps;
    return steps;
}

}  // namespace vyr::server
