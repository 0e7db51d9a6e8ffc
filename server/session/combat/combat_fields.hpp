// How the combat operations show their values in log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/identifiers.hpp"
#include "protocol/player_values.hpp"

namespace vyr::server::combat_fields {

inline constexpr std::string_view target = "vyr_server::combat";

// `Player(3)`, `Actor(<reference>)` or `World`.
inline std::string damage_source(const protocol::DamageSource& source) {
    if (const auto* player = source.get_if<protocol::DamageSource::Player>()) {
        return fmt::format("Player({})", player->player_id);
    }
    if (const auto* actor = source.get_if<protocol::DamageSource::Actor>()) {
        return fmt::format("Actor({})", actor->reference);
    }
    return "World";
}

inline std::string_view damage_type(protocol::DamageType type) {
    switch (type) {
    case protocol::DamageType::Physical: return "Physical";
    case protocol::DamageType::Energy: return "Energy";
    case protocol::DamageType::Radiation: return "Radiation";
    case protocol::DamageType::Poison: return "Poison";
    }
    return "Unknown";
}

// `Some(3)` or `None`.
inline std::string optional_player(const std::optional<protocol::PlayerId>& player) {
    return player ? fmt::format("Some({})", player->value) : std::string("None");
}

// A cell that may be unknown: its text form, or `None`.
inline std::string optional_cell(const std::optional<protocol::CellId>& cell) {
    return cell ? fmt::format("{}", *cell) : std::string("None");
}

}  // namespace vyr::server::combat_fields
