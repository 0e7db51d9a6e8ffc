// Small blocking file helpers shared by the configuration and logging set-up,
// which both run on the start-up path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "protocol/expected.hpp"

namespace vyr::server::config_detail {

// The parent directory of `path`: "" for a bare file name, none for "" and "/".
std::optional<std::string> parent_directory(std::string_view path);

// Creates `dir` and every missing ancestor with permission bits 0o777 (the
// process's file-creation mask applies). An existing directory is fine.
std::expected<void, IoError> create_directories(const std::string& dir);

// The whole file as bytes.
std::expected<std::string, IoError> read_file(const std::string& path);

// Writes every byte to `fd`, retrying interrupted writes; a write of 0 bytes
// is "failed to write whole buffer".
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace vyr::server::config_detail
