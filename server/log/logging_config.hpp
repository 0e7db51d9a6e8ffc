// Where log lines go besides the console, and when the log file rotates.
// The `[logging]` section of the configuration file reads into this record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vyr::server {

struct LoggingConfig {
    std::optional<std::string> file_path = ".logs/vyr-server.log";
    std::uint64_t max_file_megabytes = 128;  // 0: never rotates
    std::uint32_t max_files = 4;             // the live file included; 0: never rotates
    friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

}  // namespace vyr::server
