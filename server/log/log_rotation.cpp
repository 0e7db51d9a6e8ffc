#include "log/log_rotation.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vyr::server {
namespace {

// The log names players' addresses: a file the server creates is for its own
// user only. One that already exists keeps the mode its owner gave it.
constexpr mode_t log_file_mode = 0600;

int open_append(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, log_file_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Up to this many generations are probed one by one; beyond it the
// directory is listed instead, so that a huge `max_files` cannot turn one
// rotation into billions of file-system calls.
constexpr std::uint32_t probe_limit = 1024;

// The generations 1..last of `path` that are present, highest first, found by
// listing the directory.
std::vector<std::uint32_t> listed_generations(const std::string& path, std::uint32_t last) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    std::vector<std::uint32_t> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = name.substr(prefix.size());
        if (digits.empty() || digits.front() == '0') continue;  // names carry no leading zeros
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() && n >= 1 && n <= last) found.push_back(n);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end(), std::greater<>());
    return found;
}

}  // namespace

std::string generation_path(std::string_view path, std::uint32_t generation) {
    return fmt::format("{}.{}", path, generation);
}

RotatingLogFile::RotatingLogFile(std::string path, int fd, std::uint64_t size, std::uint64_t max_bytes,
                                 std::uint32_t max_files, bool regular)
    : path_(std::move(path)), fd_(fd), size_(size), max_bytes_(max_bytes), max_files_(max_files), regular_(regular) {}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      max_bytes_(other.max_bytes_),
      max_files_(other.max_files_),
      regular_(other.regular_),
      reopen_pending_(other.reopen_pending_) {}

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        max_bytes_ = other.max_bytes_;
        max_files_ = other.max_files_;
        regular_ = other.regular_;
        reopen_pending_ = other.reopen_pending_;
    }
    return *this;
}

RotatingLogFile::~RotatingLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<RotatingLogFile, IoError> RotatingLogFile::open(std::string path, std::uint64_t max_file_megabytes,
                                                              std::uint32_t max_files) {
    const int fd = open_append(path);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const std::uint64_t size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    const bool regular = !known || S_ISREG(st.st_mode);
    const std::uint64_t max_bytes =
        max_file_megabytes < (std::uint64_t{1} << 44) ? max_file_megabytes << 20 : ~std::uint64_t{0};
    RotatingLogFile file(std::move(path), fd, size, max_bytes, max_files, regular);
    if (file.due()) {
        if (auto r = file.rotate(); !r) return std::unexpected(std::move(r.error()));
    }
    return file;
}

void RotatingLogFile::shift_generations() const {
    if (max_files_ == 1) {
        ::unlink(path_.c_str());
        return;
    }
    const std::uint32_t last = max_files_ - 1;
    ::unlink(generation_path(path_, last).c_str());
    // Each present generation k moves to k+1, oldest first; the live file
    // becomes generation 1. Failures leave a file where it is.
    auto move_up = [&](std::uint32_t target) {
        const std::string source = target == 1 ? path_ : generation_path(path_, target - 1);
        if (exists(source)) ::rename(source.c_str(), generation_path(path_, target).c_str());
    };
    if (last <= probe_limit) {
        for (std::uint32_t n = last; n >= 1; --n) move_up(n);
        return;
    }
    for (const std::uint32_t k : listed_generations(path_, last - 1)) move_up(k + 1);
    move_up(1);
}

std::expected<void, IoError> RotatingLogFile::reopen() {
    const int fd = open_append(path_);
    if (fd < 0) {
        reopen_pending_ = true;  // keep the old file and size
        return std::unexpected(IoError::from_errno(errno));
    }
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    reopen_pending_ = false;
    return {};
}

std::expected<void, IoError> RotatingLogFile::rotate() {
    shift_generations();
    return reopen();
}

std::expected<std::size_t, IoError> RotatingLogFile::write(std::string_view bytes) {
    if (reopen_pending_) {
        if (auto r = reopen(); !r) return std::unexpected(std::move(r.error()));
    } else if (due()) {
        if (auto r = rotate(); !r) return std::unexpected(std::move(r.error()));
    }
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    size_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

}  // namespace vyr::server
