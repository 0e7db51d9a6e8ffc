// A failure with the context lines the steps above it added; start-up ends
// with one. The outermost text comes first, then its causes, innermost last.
//
//   auto r = Config::resolve(path);
//   if (!r) return std::unexpected(ErrorChain(fmt::format("{}", r.error())).context("loading server config"));
//
// Shown through its fmt formatter. "{}" gives the outermost text alone, which
// is what log lines carry. "{:?}" gives the whole chain, which the process
// writes after "Error: " to standard error before it exits with status 1:
//
//   Error: loading server config
//
//   Caused by:
//       failed to read config file x.toml: No such file or directory (os error 2)
//
// With two or more causes each cause line starts with its index from 0,
// right-aligned in five columns and followed by ": ". Continuation lines of a
// multi-line cause are indented like its first line. A cause's trailing line
// feeds (the TOML reader ends its messages with one) are not rendered, so the
// chain never ends in a line of indentation alone.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "protocol/error_format.hpp"

namespace vyr::server {

class ErrorChain {
public:
    explicit ErrorChain(std::string innermost) { messages_.push_back(std::move(innermost)); }

    // Adds an outer context line above everything the chain holds.
    ErrorChain& context(std::string outer) & {
        messages_.insert(messages_.begin(), std::move(outer));
        return *this;
    }
    ErrorChain&& context(std::string outer) && { return std::move(context(std::move(outer))); }

    const std::string& outermost() const { return messages_.front(); }
    std::span<const std::string> causes() const { return std::span(messages_).subspan(1); }

private:
    std::vector<std::string> messages_;  // outermost first
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ErrorChain> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::ErrorChain& chain, format_context& ctx) const;
};
