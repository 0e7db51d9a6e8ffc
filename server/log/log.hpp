// Structured logging, used by every module of the server.
//
//   VYR_LOG_INFO("vyr_server::authority", "cell authority assigned")
//       .field("player_id", player.value)
//       .field("cell", protocol::to_string(cell));
//
// A line has a level, a target, a fixed lower-case message and named fields.
// The target is the module path: "vyr_server" for the top level,
// "vyr_server::<module>" for a module ("vyr_server::runtime"). The filter
// (`VYR_LOG`, default "info,vyr_server=debug") decides per target and level.
//
// The macros test the filter first: for a line it rejects, neither the
// message nor any field expression is evaluated and nothing is formatted.
// Field values are formatted with fmt's "{}", so anything fmt can format may
// be a value; strings are written as they are, without quotes. Control
// characters in the message and in values are escaped (\n, \u{1b}, ...), so a
// value taken from a client can never forge a log line.
//
// The line is emitted when the statement ends. Output (after `init_tracing`,
// see logging.hpp):
//
//   2024-05-01T12:34:56.123456Z  INFO vyr_server::authority: cell authority assigned player_id=7 cell=...
//
// Before `init_tracing` nothing is installed and every line is dropped.
//
// Tests capture lines with `log::Capture`, which admits every level unless
// given a filter, and restores the previous pipeline when it goes:
//
//   log::Capture capture;
//   ... code under test ...
//   EXPECT_THAT(capture.lines(), Contains("WARN vyr_server: runtime command error returned to transport"
//                                         " player_id=3 error=..."));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text_display.hpp"

namespace vyr::server::log {

// `Off` is only a filter setting; lines have one of the other five.
enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view to_string(Level level);  // "ERROR", "WARN", ...

// Whether the installed filter admits a line of `level` from `target`.
bool enabled(Level level, std::string_view target) noexcept;

// `text` cut to at most `max_bytes` (at a character boundary) and followed
// by a marker that gives its whole length, when it is longer: for a value
// whose length someone else decides.
std::string shortened(std::string text, std::size_t max_bytes);

// One line being built; emitted by its destructor. Prefer the macros, which
// skip building a line the filter rejects.
class Line {
public:
    Line(Level level, std::string_view target, std::string_view message) noexcept
        : level_(level), target_(target), message_(message), active_(enabled(level, target)) {}
    // A line that happened at `when` and is written now (see deferred.hpp).
    Line(Level level, std::string_view target, std::string_view message,
         std::chrono::system_clock::time_point when) noexcept
        : level_(level), target_(target), message_(message), active_(enabled(level, target)), when_(when) {}
    ~Line() {
        if (active_) emit();
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // About the bytes the line takes in the log: its text and the ~120 bytes
    // of time, level, target and separators around it.
    std::size_t approximate_size() const noexcept { return message_.size() + fields_.size() + 120; }

    template <class T>
    Line& field(std::string_view name, const T& value) & {
        if (active_) add_field(name, value);
        return *this;
    }
    template <class T>
    Line&& field(std::string_view name, const T& value) && {
        if (active_) add_field(name, value);
        return std::move(*this);
    }

private:
    template <class T>
    void add_field(std::string_view name, const T& value) {
        const auto name_at = static_cast<std::uint32_t>(fields_.size());
        fields_.push_back(' ');
        append_escaped(fields_, name);
        fields_.push_back('=');
        const auto value_at = static_cast<std::uint32_t>(fields_.size());
        // A `char` is formatted as the character itself, so it goes through
        // the escaping branch below like any text.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
            fmt::format_to(fmt::appender(fields_), "{}", value);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            append_escaped(fields_, std::string_view(value));
        } else {
            fmt::memory_buffer text;
            fmt::format_to(fmt::appender(text), "{}", value);
            append_escaped(fields_, std::string_view(text.data(), text.size()));
        }
        bounds_.push_back(name_at);
        bounds_.push_back(value_at);
    }
    void emit() noexcept;

    Level level_;
    std::string_view target_;
    std::string_view message_;
    bool active_;
    std::optional<std::chrono::system_clock::time_point> when_;  // none: when it is emitted
    fmt::memory_buffer fields_;                                  // " name=value" for each field
    fmt::basic_memory_buffer<std::uint32_t, 32> bounds_;         // per field: where its " name" and value start
};

// A line as a test capture holds it.
struct Record {
    Level level = Level::Info;
    std::string target;
    std::string message;  // escaped as written to the outputs
    std::vector<std::pair<std::string, std::string>> fields;

    // "LEVEL target: message name=value ...": the line without its time.
    std::string text() const;
    // The value of the first field named `name`.
    std::optional<std::string> field(std::string_view name) const;
};

namespace detail {
struct CaptureStore {
    mutable std::mutex mutex;
    std::vector<Record> records;
};
}  // namespace detail

// Captures every line emitted while it exists (replacing the console and
// file outputs meanwhile). Reading or clearing it first waits for the lines
// deferred so far (deferred.hpp). Not for concurrent use with `init_tracing`.
class Capture {
public:
    // `filter` uses the `VYR_LOG` syntax; a filter that does not parse
    // admits everything.
    explicit Capture(std::string_view filter = "trace");
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> lines() const;  // `Record::text` of each
    void clear();

private:
    std::shared_ptr<detail::CaptureStore> store_;
    const void* previous_;
};

}  // namespace vyr::server::log

#define VYR_LOG(level, target, message)                                                                       \
    for (bool vyr_log_on_ = ::vyr::server::log::enabled((level), (target)); vyr_log_on_; vyr_log_on_ = false) \
    ::vyr::server::log::Line((level), (target), (message))

#define VYR_LOG_ERROR(target, message) VYR_LOG(::vyr::server::log::Level::Error, target, message)
#define VYR_LOG_WARN(target, message) VYR_LOG(::vyr::server::log::Level::Warn, target, message)
#define VYR_LOG_INFO(target, message) VYR_LOG(::vyr::server::log::Level::Info, target, message)
#define VYR_LOG_DEBUG(target, message) VYR_LOG(::vyr::server::log::Level::Debug, target, message)
#define VYR_LOG_TRACE(target, message) VYR_LOG(::vyr::server::log::Level::Trace, target, message)
