// Setting up the process-wide logging pipeline: one filter, the console and
// the rotating log file behind a writer thread. See log.hpp for how modules
// log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_chain.hpp"
#include "log/log.hpp"
#include "log/logging_config.hpp"
#include "protocol/expected.hpp"

namespace vyr::server {

// The level filter. Directives are separated by commas: a bare level
// ("info") sets the level of every target, "target=level" that of a target
// and its submodules ("vyr_server=debug" covers "vyr_server::runtime"). The
// most specific matching target wins. Levels: off, error, warn, info, debug,
// trace, in any letter case. A filter without directives admits nothing.
class LogFilter {
public:
    static constexpr std::string_view default_text = "info,vyr_server=debug";

    // None when any directive does not parse.
    static std::optional<LogFilter> parse(std::string_view text);
    static LogFilter default_filter();
    // The filter variable when it is set, valid UTF-8 and parses (an empty
    // value included); otherwise, silently, the default.
    static LogFilter from_env_value(const char* value);

    bool enabled(log::Level level, std::string_view target) const noexcept;
    log::Level max_level() const { return max_; }

private:
    struct Directive {
        std::string target;
        log::Level level;
    };
    std::optional<log::Level> default_;  // from a bare level
    std::vector<Directive> targets_;     // longest target first
    log::Level max_ = log::Level::Off;
};

namespace log_detail {

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colour_from_env_value(const char* no_color);

// One output line: UTC time (RFC 3339, microseconds), the level padded to
// five columns, "target:", the message, then " name=value" fields, and "\n".
void format_line(std::string& out, std::chrono::system_clock::time_point when, log::Level level,
                 std::string_view target, std::string_view message, std::string_view fields, bool colour);

// The bounded queue between every logging thread and the file writer: a line
// that finds it full (or stopped) is dropped for the file.
class LineQueue {
public:
    static constexpr std::size_t default_capacity = 128'000;
    explicit LineQueue(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    bool push(std::string line);
    // Waits for lines; returns them in order, or nothing once stopped and empty.
    std::deque<std::string> pop_all();
    // Asks the consumer to finish; false when the lock could not be taken in time.
    bool stop(std::chrono::milliseconds wait);

private:
    std::timed_mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::string> lines_;
    std::size_t capacity_;
    bool stopped_ = false;
};

// Forgets the installed pipeline so a test can install another.
void uninstall_for_tests();

}  // namespace log_detail

namespace log_detail {
struct FileWriter;
}

// Keeps the log file writer thread alive. Dropping it stops the thread after
// the queued lines are written (waiting at most about a second).
class LogWriterGuard {
public:
    LogWriterGuard() = default;
    explicit LogWriterGuard(std::shared_ptr<log_detail::FileWriter> writer) : writer_(std::move(writer)) {}
    LogWriterGuard(LogWriterGuard&&) noexcept = default;
    LogWriterGuard& operator=(LogWriterGuard&& other) noexcept;
    ~LogWriterGuard();

    explicit operator bool() const { return writer_ != nullptr; }

private:
    void release();
    std::shared_ptr<log_detail::FileWriter> writer_;
};

// Installs the process-wide logging from the `[logging]` section, reading
// `VYR_LOG` and `NO_COLOR`. Call once; a second installation ends the process
// with "failed to set global default subscriber". On error nothing is
// installed; start-up adds "initializing server logging".
std::expected<LogWriterGuard, ErrorChain> init_tracing(const LoggingConfig& logging);

}  // namespace vyr::server
