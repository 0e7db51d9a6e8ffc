// The structural debug rendering of messages and events, as they appear in
// log lines: `Name { field: value, ... }`, a field-less value as its bare name.
//
// A struct describes itself with VYR_FIELDS (a message, event or response
// with VYR_MESSAGE, which adds its kind byte): its display name and a tuple
// view of its fields in declaration order. Field values render as follows:
// numbers in decimal, strings quoted with debug escapes, optionals as `None` /
// `Some(..)`, lists in brackets (their first 16 items, then how many more),
// described structs recursively, and any other value through its
// `to_string` or fmt formatter when it has one.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/identifiers.hpp"

// Declares a struct's name and fields, in declaration order. The field list
// is kept as text too, so the debug form can name each field. Value types
// that define their own comparisons use this alone.
//
// `fields` is a template so that its tuple of references is instantiated
// only in the sources that render or write the struct. As a plain member
// every source that saw a message header instantiated one tuple per struct:
// a third of the compiler's memory and a sixth of its time on a session
// source.
#define VYR_DEBUG_FIELDS(Name, ...)                               \
    static constexpr std::string_view type_name = #Name;          \
    static constexpr std::string_view field_names = #__VA_ARGS__; \
    template <class = void>                                       \
    auto fields() const {                                         \
        return std::tie(__VA_ARGS__);                             \
    }

// VYR_DEBUG_FIELDS with field-by-field equality.
#define VYR_FIELDS(Name, ...)                         \
    VYR_DEBUG_FIELDS(Name __VA_OPT__(, ) __VA_ARGS__) \
    friend bool operator==(const Name&, const Name&) = default;

// VYR_FIELDS for one kind of message, event or response, with its kind byte.
#define VYR_MESSAGE(Name, Kind, ...)                \
    static constexpr std::uint8_t wire_kind = Kind; \
    VYR_FIELDS(Name __VA_OPT__(, ) __VA_ARGS__)

namespace vyr::protocol::debug {

template <class T>
concept Described = requires(const T& v) {
    { T::type_name } -> std::convertible_to<std::string_view>;
    v.fields();
};

// A field whose value must never reach a log, such as a password.
struct Redacted {};

// A struct may show other values than its fields in its debug form (with the
// same names), or hide its fields altogether.
template <class T>
concept HasDebugFields = requires(const T& v) {
    v.debug_fields();
};
template <class T>
concept HidesFields = requires {
    requires T::debug_hides_fields;
};

template <class T>
concept HasToString = requires(const T& v) {
    { to_string(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

template <class T>
void write_value(std::string& out, const T& v);

// A list shows its first 16 items, then how many more it holds. The debug
// form goes into log lines, often one per message a client sends: a
// container seeding of 3,000 stacks is ~60 KiB on the wire and ~300 KB of
// text in full (about 100 characters a stack), formatted, escaped and
// written for each of them, which let one client fill the log with hundreds
// of megabytes in seconds and keep the session thread busy doing so. With 16
// items a list of such stacks is under 2 KB, whatever its length.
inline constexpr std::size_t shown_list_items = 16;

template <class Seq>
void write_sequence(std::string& out, const Seq& items) {
    out += '[';
    std::size_t shown = 0;
    for (const auto& item : items) {
        if (shown == shown_list_items) break;
        if (shown++ > 0) out += ", ";
        write_value(out, item);
    }
    if (const std::size_t total = std::size(items); total > shown) out += fmt::format(", +{} more", total - shown);
    out += ']';
}

template <class T>
auto debug_view(const T& v) {
    if constexpr (HasDebugFields<T>) {
        return v.debug_fields();
    } else {
        return v.fields();
    }
}

// `Name { a: 1, b: 2 }`, or `Name` alone when there are no fields.
template <Described T>
void write_described(std::string& out, const T& v) {
    out += T::type_name;
    constexpr std::size_t n = std::tuple_size_v<decltype(v.fields())>;
    if constexpr (HidesFields<T>) {
        out += " { .. }";
    } else if constexpr (n == 0) {
        return;
    } else {
        out += " { ";
        std::string_view names = T::field_names;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... field) {
                auto one = [&](const auto& f) {
                    const std::size_t comma = names.find(',');
                    std::string_view field_name = names.substr(0, comma);
                    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
                    while (!field_name.empty() && field_name.front() == ' ') field_name.remove_prefix(1);
                    if (index++ > 0) out += ", ";
                    out += field_name;
                    out += ": ";
                    write_value(out, f);
                };
                (one(field), ...);
            },
            debug_view(v));
        out += " }";
    }
}

template <class T>
void write_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, Redacted>) {
        out += "<redacted>";
    } else if constexpr (Described<T>) {
        write_described(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += fmt::to_string(+v);
    } else if constexpr (std::is_same_v<T, Vec3>) {
        out += fmt::format("Vec3 {{ x: {}, y: {}, z: {} }}", v.x, v.y, v.z);
    } else if constexpr (std::is_same_v<T, EulerAngles>) {
        out += fmt::format("EulerAngles {{ pitch: {}, yaw: {}, roll: {} }}", v.pitch, v.yaw, v.roll);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += debug_quote(v);
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            out += "None";
        } else {
            out += "Some(";
            write_value(out, *v);
            out += ')';
        }
    } else if constexpr (is_vector<T>::value || is_array<T>::value) {
        write_sequence(out, v);
    } else if constexpr (is_variant<T>::value) {
        std::visit([&](const auto& alt) { write_value(out, alt); }, v);
    } else if constexpr (requires { requires is_variant<decltype(v.value)>::value; }) {
        write_value(out, v.value);
    } else if constexpr (HasToString<T>) {
        out += to_string(v);
    } else if constexpr (fmt::is_formattable<T>::value) {
        out += fmt::format("{}", v);
    } else if constexpr (std::is_enum_v<T>) {
        out += fmt::to_string(static_cast<std::underlying_type_t<T>>(v));
    } else {
        out += "..";
    }
}

template <class T>
std::string to_debug_string(const T& v) {
    std::string out;
    write_value(out, v);
    return out;
}

}  // namespace vyr::protocol::debug
