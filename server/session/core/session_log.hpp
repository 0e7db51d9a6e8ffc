// Log lines of the session modules: a level, a target module, a fixed message
// and named fields, written through the server's structured logger.
//
//   slog::info(slog::authority, "cell authority assigned", slog::field("simulator", id), ...);
//
// Each call tests the filter before it formats anything. The field values are
// evaluated by the caller, so a line with an expensive value (an event's debug
// form) tests `slog::enabled` first.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "log/deferred.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"

namespace vyr::server::slog {

using Level = log::Level;

template <class T>
struct Field {
    std::string_view name;
    const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
    return {name, value};
}

inline bool enabled(Level level, std::string_view target) { return log::enabled(level, target); }

// An INFO line or finer written for a client's work is held to that
// client's bytes (log::CausedBy): a client reporting thousands of changes
// under 255-byte names would otherwise decide how fast the log grows. Its
// warnings have their own budgets by kind.
template <class... Ts>
void write(Level level, std::string_view target, std::string_view message, const Field<Ts>&... fields) {
    if (!log::enabled(level, target)) return;
    const bool held_to_bytes = level >= Level::Info;
    if (held_to_bytes && !log::CausedBy::admit_bytes(log::CausedBytes::SessionLine)) return;
    log::Line line(level, target, message);
    (line.field(fields.name, fields.value), ...);
    if (held_to_bytes) log::CausedBy::charge_bytes(log::CausedBytes::SessionLine, line.approximate_size());
}

template <class... Ts>
void trace(std::string_view t, std::string_view m, const Field<Ts>&... f) {
    write(Level::Trace, t, m, f...);
}
template <class... Ts>
void debug(std::string_view t, std::string_view m, const Field<Ts>&... f) {
    write(Level::Debug, t, m, f...);
}
template <class... Ts>
void info(std::string_view t, std::string_view m, const Field<Ts>&... f) {
    write(Level::Info, t, m, f...);
}
template <class... Ts>
void warn(std::string_view t, std::string_view m, const Field<Ts>&... f) {
    write(Level::Warn, t, m, f...);
}

// What a deferred line is charged to its client's bytes before it is
// formatted: its message, the ~120 bytes of time, level and target around
// it, and per field its name and a value of at most 24 bytes for one
// without text of its own (a number, a player id) or about 300 for one that
// holds a plug-in name (a cell, a reference; a name is at most 256 bytes).
// So a transform's drop line is charged about 830 bytes, whatever names it
// carries, and a client sending nothing but refused transforms writes at
// most some 320 of them per 10 s of its 256 KiB, where it wrote one per
// datagram.
template <class T>
constexpr std::size_t deferred_value_estimate() {
    return std::is_trivially_copyable_v<T> ? 24 : 300;
}
template <class... Ts>
constexpr std::size_t deferred_line_estimate(std::string_view message, const Field<Ts>&... fields) {
    return message.size() + 120 + (0 + ... + (fields.name.size() + 2 + deferred_value_estimate<Ts>()));
}

// As `write`, for a line the datagram road writes once per datagram: the
// values are copied and formatted on the log formatting thread
// (log/deferred.hpp), into the same text, and held to the client's bytes
// as `write` holds them, by the estimate above. `target` and `message` must
// be string literals, the names too.
template <class... Ts>
void write_deferred(Level level, std::string_view target, std::string_view message, const Field<Ts>&... fields) {
    if (!log::enabled(level, target)) return;
    const bool held_to_bytes = level >= Level::Info;
    if (held_to_bytes) {
        if (!log::CausedBy::admit_bytes(log::CausedBytes::SessionLine)) return;
        log::CausedBy::charge_bytes(log::CausedBytes::SessionLine, deferred_line_estimate(message, fields...));
    }
    log::defer(
        level, target, message,
        [values = std::make_tuple(std::pair<std::string_view, std::decay_t<Ts>>(fields.name, fields.value)...)](
            log::Line& line) { std::apply([&](const auto&... f) { (line.field(f.first, f.second), ...); }, values); });
}

template <class... Ts>
void debug_deferred(std::string_view t, std::string_view m, const Field<Ts>&... f) {
    write_deferred(Level::Debug, t, m, f...);
}

inline constexpr std::string_view top = "vyr_server";
inline constexpr std::string_view event_log = "vyr_server::event_log";
inline constexpr std::string_view authority = "vyr_server::authority";

}  // namespace vyr::server::slog
