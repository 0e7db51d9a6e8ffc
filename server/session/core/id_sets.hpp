// Ordered sets of players and cells, kept in ascending order so every
// audience built from them comes out in ascending id order.
#pragma once

#include <set>

#include "base/flat_set.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {

// Flat: the relays walk players' sets for every datagram.
using PlayerSet = FlatSet<protocol::PlayerId>;
using CellSet = std::set<protocol::CellId>;  // interiors first, then exteriors by worldspace, x, y

}  // namespace vyr::server
