// An I/O failure as the server reports it: the operating system's error
// number, when there is one, and the text shown to the operator. "{}" gives
// that text; "{:?}" gives `Os { code: 2, message: ".." }` or `Other("..")`.
#pragma once

#include <string>

#include "protocol/error_format.hpp"

namespace vyr::server {

struct IoError {
    int os_code = 0;      // errno, or 0 for a failure the OS did not report
    std::string message;  // the display text

    // "No such file or directory (os error 2)".
    static IoError from_errno(int code);
    // A failure with no OS error behind it, such as invalid UTF-8.
    static IoError other(std::string text) { return IoError{0, std::move(text)}; }

    friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::IoError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::IoError& e, format_context& ctx) const;
};
