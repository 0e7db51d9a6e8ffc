// What the message, request, event and response variants have in common:
// every alternative declares its kind byte (`wire_kind`) and display name
// (`type_name`) through VYR_MESSAGE.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vyr::protocol {

// True when no two alternatives share a kind byte; each variant checks this
// at compile time, so a copy-pasted kind number cannot reach the wire.
template <class... Ts>
constexpr bool kinds_are_distinct(std::type_identity<std::variant<Ts...>>) {
    std::array<int, 256> seen{};
    ((++seen[Ts::wire_kind]), ...);
    for (const int n : seen) {
        if (n > 1) return false;
    }
    return true;
}

template <class... Ts>
std::uint8_t wire_kind_of(const std::variant<Ts...>& value) {
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::wire_kind; }, value);
}

template <class... Ts>
std::string_view type_name_of(const std::variant<Ts...>& value) {
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::type_name; }, value);
}

}  // namespace vyr::protocol
