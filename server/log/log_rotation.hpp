// The log file that rotates by size: one live file appended to, and older
// generations "{path}.1" (newest) to "{path}.{max_files-1}" beside it.
//
// Only the log writer thread owns and writes it; the type takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "protocol/expected.hpp"

namespace vyr::server {

// "{path}.{generation}".
std::string generation_path(std::string_view path, std::uint32_t generation);

class RotatingLogFile {
public:
    // Opens `path` for appending (creating it owner-only, 0600; the
    // directory must exist). A live file already at or over its limit is
    // rotated at once. `max_file_megabytes` or `max_files` 0 turns rotation
    // off; `max_files` counts the live file. A path that is not a regular
    // file (a device, a pipe) is never rotated.
    static std::expected<RotatingLogFile, IoError> open(std::string path, std::uint64_t max_file_megabytes,
                                                        std::uint32_t max_files);

    RotatingLogFile(RotatingLogFile&& other) noexcept;
    RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;
    ~RotatingLogFile();

    // One write of `bytes`, after rotating when the live file is at or over
    // its limit. Returns the number of bytes written, which may be fewer
    // than given.
    std::expected<std::size_t, IoError> write(std::string_view bytes);

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t max_bytes() const { return max_bytes_; }
    std::uint32_t max_files() const { return max_files_; }

private:
    RotatingLogFile(std::string path, int fd, std::uint64_t size, std::uint64_t max_bytes, std::uint32_t max_files,
                    bool regular);

    bool due() const { return regular_ && max_bytes_ != 0 && max_files_ != 0 && size_ >= max_bytes_; }
    void shift_generations() const;
    std::expected<void, IoError> reopen();
    std::expected<void, IoError> rotate();

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t max_bytes_ = 0;
    std::uint32_t max_files_ = 0;
    // Only a regular file is rotated. A path such as /dev/null or a pipe is
    // written to as it is: renaming it aside and creating a file in its place
    // would damage the system rather than bound the log.
    bool regular_ = true;
    // The generations were shifted but the new live file could not be opened:
    // the next write retries only the open, so that repeated failures do not
    // shift, and so delete, the older generations one by one.
    bool reopen_pending_ = false;
};

}  // namespace vyr::server
