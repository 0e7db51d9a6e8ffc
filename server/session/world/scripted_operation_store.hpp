// The last scripted-interaction operation id each connected player reported,
// so that a repeated operation is dropped. One entry per connected player,
// dropped on disconnect: bounded by the player limit.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class ScriptedOperationStore {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // 0 before the player's first accepted operation.
    std::uint64_t last_for(protocol::PlayerId player) const {
        const auto it = last_.find(player);
        return it == last_.end() ? 0 : it->second;
    }
    void record(protocol::PlayerId player, std::uint64_t operation_id) { last_[player] = operation_id; }
    void forget_player(protocol::PlayerId player) { last_.erase(player); }

private:
    std::unordered_map<protocol::PlayerId, std::uint64_t> last_;
};

}  // namespace vyr::server
