// Helpers that make untrusted or foreign bytes safe to show in messages and
// log lines.
#pragma once

#include <string>
#include <string_view>

namespace vyr::server {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD; how paths are
// shown in messages.
std::string lossy_utf8(std::string_view bytes);

// Appends `text` to `out` with every control character (C0, DEL and C1)
// escaped, so that a value can never start a new log line or drive the
// terminal. Invalid UTF-8 becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text);
std::string escape_control(std::string_view text);

}  // namespace vyr::server
