/*
 * Holds the players' states by id and, separately, the id each identity was last given. A
 * returning identity gets its old id back, provided that `remember_identity` was called after
 * `id_for` handed it out.
 */
#include "session/player_table.hpp"

namespace vyr::server {

const PlayerState* PlayerTable::find(protocol::PlayerId player) const {
    const auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second;
}

protocol::PlayerId PlayerTable::id_for(const IdentityKey& key) {
    if (const auto known = identity_sessions_.find(key); known != identity_sessions_.end()) return known->second;
    // The new id is not recorded here: until `remember_identity` runs, another call with the same
    // key draws another number.
    return protocol::PlayerId{next_player_id_++};
}

void PlayerTable::remember_identity(const IdentityKey& key, protocol::PlayerId player) {
    identity_sessions_.insert_or_assign(key, player);
}

std::optional<protocol::PlayerId> PlayerTable::player_of_identity(const IdentityKey& key) const {
    const auto it = identity_sessions_.find(key);
    if (it == identity_sessions_.end()) return std::nullopt;
    return it->second;
}

const PlayerState& PlayerTable::admit(protocol::PlayerId player, const PlayerIdentity& identity) {
    // Replaces any earlier state of this id outright, so the cell and the latest snapshot start
    // empty again.
    return players_
        .insert_or_assign(player, PlayerState{identity.username, identity.avatar_url, player, std::nullopt, std::nullopt})
        .first->second;
}

void PlayerTable::set_cell(protocol::PlayerId player, std::optional<protocol::CellId> cell) {
    // An id that is not in the table is ignored; no state is created for it.
    if (const auto it = players_.find(player); it != players_.end()) it->second.cell = std::move(cell);
}

void PlayerTable::store_snapshot(protocol::PlayerId player, const protocol::PlayerSnapshot& snapshot) {
    if (const auto it = players_.find(player); it != players_.end()) it->second.latest_snapshot = snapshot;
}

}  // namespace vyr::server
