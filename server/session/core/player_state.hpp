// One connected player inside `Session`, and the listing rows built from it.
#pragma once

#include <optional>
#include <string>

#include "base/address_key.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {

struct PlayerState {
    std::string username;
    std::string avatar_url;
    protocol::PlayerId player_id;
    std::optional<protocol::CellId> cell;                     // the cell the player stands in
    std::optional<protocol::PlayerSnapshot> latest_snapshot;  // the last accepted movement snapshot
    AddressBlock address_block{};                             // where the connection came from
    // The cell it stood in before, kept once it leaves: an actor following
    // it through a door is listed in its new cell (actor_roster_commands).
    std::optional<protocol::CellId> left_cell;
};

// One row of the server-browser roster.
struct QueryPlayer {
    std::string username;
    std::string avatar_url;
    friend bool operator==(const QueryPlayer&, const QueryPlayer&) = default;
};

}  // namespace vyr::server
