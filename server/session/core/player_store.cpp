#include "session/core/player_store.hpp"

#include <algorithm>
#include <limits>

namespace vyr::server {

const PlayerState* PlayerTable::find(protocol::PlayerId player) const {
    const auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second;
}

std::optional<protocol::PlayerId> PlayerTable::id_for(const IdentityKey& key) {
    if (const auto known = identity_sessions_.find(key); known != identity_sessions_.end()) return known->second;
    if (player_ids_spent_) return std::nullopt;
    const protocol::PlayerId drawn{next_player_id_};
    if (next_player_id_ == std::numeric_limits<std::uint64_t>::max()) {
        player_ids_spent_ = true;
    } else {
        ++next_player_id_;
    }
    return drawn;
}

void PlayerTable::restore_identities(std::unordered_map<IdentityKey, protocol::PlayerId> identities,
                                     std::uint64_t next_player_id) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    identity_sessions_ = std::move(identities);
    next_player_id_ = next_player_id;
    player_ids_spent_ = next_player_id == last && std::ranges::any_of(identity_sessions_, [](const auto& entry) {
                            return entry.second.value == last;
                        });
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
    return players_
        .insert_or_assign(player, PlayerState{identity.username, identity.avatar_url, player, std::nullopt,
                                              std::nullopt, identity.address_block})
        .first->second;
}

void PlayerTable::set_cell(protocol::PlayerId player, std::optional<protocol::CellId> cell) {
    if (const auto it = players_.find(player); it != players_.end()) it->second.cell = std::move(cell);
}

void PlayerTable::store_snapshot(protocol::PlayerId player, const protocol::PlayerSnapshot& snapshot) {
    if (const auto it = players_.find(player); it != players_.end()) it->second.latest_snapshot = snapshot;
}

}  // namespace vyr::server
