// The connected players and the identities ever admitted.
//
// The table is the one place that says who is connected: every other store
// keys its per-player data by the ids found here, and the player limit is the
// bound of this table.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "protocol/datagrams.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/identity_key.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/player_state.hpp"

namespace vyr::server {

class PlayerTable {
public:
    // The connected player goes; its identity session is kept, so a
    // reconnecting identity gets its player id back.
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    using Rows = std::unordered_map<protocol::PlayerId, PlayerState>;

    bool contains(protocol::PlayerId player) const { return players_.contains(player); }
    // Null when the player is not connected.
    const PlayerState* find(protocol::PlayerId player) const;
    // The block the player connected from; not known when it is not connected.
    AddressBlock address_block_of(protocol::PlayerId player) const {
        const PlayerState* state = find(player);
        return state != nullptr ? state->address_block : AddressBlock{};
    }
    std::size_t size() const { return players_.size(); }
    bool empty() const { return players_.empty(); }
    // Table order: unspecified, but the same for every walk between two changes.
    Rows::const_iterator begin() const { return players_.begin(); }
    Rows::const_iterator end() const { return players_.end(); }

    std::uint16_t max_players() const { return max_players_; }
    // 0: no limit.
    void set_max_players(std::uint16_t limit) { max_players_ = limit; }
    // Whether one more player would go over the limit.
    bool full() const { return max_players_ != 0 && players_.size() >= max_players_; }

    // The id the identity keeps, or a newly drawn one for an identity never
    // seen. Drawing advances the counter even if the admission then fails.
    // None once every id has been drawn: the counter stops at 2^64 - 1
    // rather than wrapping to 0 or to ids that identities hold.
    std::optional<protocol::PlayerId> id_for(const IdentityKey& key);
    void remember_identity(const IdentityKey& key, protocol::PlayerId player);
    std::optional<protocol::PlayerId> player_of_identity(const IdentityKey& key) const;
    std::uint64_t next_player_id() const { return next_player_id_; }
    // Every identity ever admitted, with its id, in table order.
    const std::unordered_map<IdentityKey, protocol::PlayerId>& identities() const { return identity_sessions_; }
    // Replaces the identities and the counter, as restored from a save;
    // connected players are left alone. A counter at 2^64 - 1 that a
    // restored identity already holds has no id left to draw.
    void restore_identities(std::unordered_map<IdentityKey, protocol::PlayerId> identities,
                            std::uint64_t next_player_id);

    // A fresh row: no cell, no snapshot. Replaces any row of the same id.
    const PlayerState& admit(protocol::PlayerId player, const PlayerIdentity& identity);
    void set_cell(protocol::PlayerId player, std::optional<protocol::CellId> cell);
    void store_snapshot(protocol::PlayerId player, const protocol::PlayerSnapshot& snapshot);
    // Identities are kept: a returning player gets its old id back.
    void forget_player(protocol::PlayerId player) { players_.erase(player); }

private:
    Rows players_;
    std::unordered_map<IdentityKey, protocol::PlayerId> identity_sessions_;
    std::uint64_t next_player_id_ = 1;
    bool player_ids_spent_ = false;  // the id 2^64 - 1 has been drawn or restored
    std::uint16_t max_players_ = 0;
};

}  // namespace vyr::server
