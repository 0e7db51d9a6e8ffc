// Structured log lines of the session modules: a level, a target module, a
// fixed message and named fields written as key=value.
//
// Local shim: the server's logging set-up installs the sinks and filters; until
// the session modules are moved onto its API they write through spdlog's
// default logger here. Every call site goes through `vyr::server::slog`, so the
// switch touches this file only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vyr::server::slog {

using Level = spdlog::level::level_enum;

template <class T>
struct Field {
    std::string_view name;
    const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
    return {name, value};
}

inline bool enabled(Level level) { return spdlog::default_logger_raw()->should_log(level); }

template <class... Ts>
void log(Level level, std::string_view target, std::string_view message, const Field<Ts>&... fields) {
    auto* logger = spdlog::default_logger_raw();
    if (!logger->should_log(level)) return;
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "{}: {}", target, message);
    ((fmt::format_to(std::back_inserter(line), " {}={}", fields.name, fields.value)), ...);
    logger->log(level, std::string_view(line.data(), line.size()));
}

template <class... Ts>
void trace(std::string_view t, std::string_view m, const Field<Ts>&... f) { log(Level::trace, t, m, f...); }
template <class... Ts>
void debug(std::string_view t, std::string_view m, const Field<Ts>&... f) { log(Level::debug, t, m, f...); }
template <class... Ts>
void info(std::string_view t, std::string_view m, const Field<Ts>&... f) { log(Level::info, t, m, f...); }
template <class... Ts>
void warn(std::string_view t, std::string_view m, const Field<Ts>&... f) { log(Level::warn, t, m, f...); }

inline constexpr std::string_view top = "vyr_server";
inline constexpr std::string_view event_log = "vyr_server::event_log";
inline constexpr std::string_view authority = "vyr_server::authority";

}  // namespace vyr::server::slog
