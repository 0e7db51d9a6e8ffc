// An I/O failure as the server reports it: the operating system's error
// number, when there is one, and the text shown to the operator.
#pragma once

#include <string>

namespace vyr::server {

struct IoError {
    int os_code = 0;      // errno, or 0 for a failure the OS did not report
    std::string message;  // the display text

    // "No such file or directory (os error 2)".
    static IoError from_errno(int code);
    // A failure with no OS error behind it, such as invalid UTF-8.
    static IoError other(std::string text) { return IoError{0, std::move(text)}; }

    const std::string& to_string() const { return message; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace vyr::server
