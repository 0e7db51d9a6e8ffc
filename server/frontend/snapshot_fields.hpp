// The fields a player snapshot adds to a log line, shared by the datagram
// reader and dispatch.
#pragma once

#include <utility>

#include "log/log.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/debug_format.hpp"

namespace vyr::server {

inline log::Line&& with_snapshot_fields(log::Line&& line, const protocol::PlayerSnapshot& s) {
    using protocol::debug::to_debug_string;
    return std::move(line)
        .field("player_id", s.player_id.value)
        .field("cell", to_debug_string(s.cell_id))
        .field("movement_sequence", s.movement.sequence.value)
        .field("animation_sequence", s.animation.sequence.value)
        .field("position", to_debug_string(s.movement.position))
        .field("rotation", to_debug_string(s.movement.rotation))
        .field("velocity", to_debug_string(s.movement.linear_velocity))
        .field("locomotion", to_debug_string(s.animation.locomotion))
        .field("weapon_drawn", s.animation.weapon_drawn)
        .field("aiming", s.animation.aiming);
}

}  // namespace vyr::server
