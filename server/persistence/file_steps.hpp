// The file operations that saving and loading are made of. Each is a virtual
// member with the real, blocking implementation as its body, so a test can
// replace one step (a failing rename, a full disk) and keep the others real.
#pragma once

#include <expected>
#include <string>

#include <sys/types.h>

#include "base/io_error.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

// Read and write for the owner only: what the save files hold (players'
// address blocks) is for the server's own user alone.
inline constexpr mode_t private_file_mode = 0600;

class FileSteps {
public:
    virtual ~FileSteps() = default;

    // Whether `path` exists. Only a path that does not exist (ENOENT) is
    // false; any other failure to examine it is an error, because starting
    // empty and saving over a file that could not be read loses it.
    virtual std::expected<bool, IoError> exists(const std::string& path);
    virtual std::expected<protocol::Bytes, IoError> read_file(const std::string& path);
    // `dir` and every missing ancestor; an existing directory is fine.
    virtual std::expected<void, IoError> create_directories(const std::string& dir);
    // Creates or truncates `path` with mode `private_file_mode`, writes every
    // byte and flushes the file to stable storage before returning.
    virtual std::expected<void, IoError> write_file_synced(const std::string& path, protocol::ByteSpan bytes);
    virtual std::expected<void, IoError> rename(const std::string& from, const std::string& to);
    // Flushes the directory entry changes of `dir` ("" is the working
    // directory), such as a rename into it.
    virtual std::expected<void, IoError> sync_directory(const std::string& dir);
    virtual std::expected<void, IoError> remove(const std::string& path);
};

// The real steps, shared by every caller; the class holds no state.
FileSteps& disk_file_steps();

}  // namespace vyr::server
