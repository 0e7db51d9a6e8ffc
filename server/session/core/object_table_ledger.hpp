// The share ledger of the created-actor and moved-reference tables
// (world_object_store.hpp): their bounds as its policy, and its answer in
// the order those tables name a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "session/core/share_ledger.hpp"

namespace vyr::server {

// The created-actor and moved-reference tables' bounds as a share ledger's
// policy: `share` a player, four shares a block and each network it sits
// in, `table` entries in all. One entry counts 1, and a new one takes the
// place of one at most: a holder keeps a share, and a full table takes room
// from a heavier network only while that holds more than a share.
template <class Key>
typename ShareLedger<Key>::Policy object_table_policy(std::size_t table, std::size_t share) {
    typename ShareLedger<Key>::Policy policy;
    policy.player = {share};
    policy.network = ShareLedger<Key>::networks_of(policy.player);
    policy.table = {table};
    policy.floor = share;
    policy.table_room = {0, std::nullopt};
    policy.most = 1;
    return policy;
}

// Why a new entry of those tables is refused, in the order they name it: a
// full table that can make no room while the entry's networks have room for
// it, whatever its player holds; then the player's share; then a full
// network that can make none.
enum class ObjectTableRefusal : std::uint8_t { Table, Player, Network };
// The entries that give `request` room, to be given up first, or why it is
// refused. Leaves the ledger as it found it.
template <class Key>
std::expected<std::vector<typename ShareLedger<Key>::Entry>, ObjectTableRefusal> object_table_room(
    ShareLedger<Key>& ledger, const typename ShareLedger<Key>::Request& request) {
    auto room = ledger.room_for(request);
    if (room) return std::move(*room);
    switch (room.error().bound) {
    case ShareFull::Bound::Table: return std::unexpected(ObjectTableRefusal::Table);
    case ShareFull::Bound::Network: return std::unexpected(ObjectTableRefusal::Network);
    case ShareFull::Bound::Player: break;
    }
    return std::unexpected(ledger.table_refuses(request) ? ObjectTableRefusal::Table : ObjectTableRefusal::Player);
}

}  // namespace vyr::server
