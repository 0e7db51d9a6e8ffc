// The active party pings: at most one per player, kept in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/identifiers.hpp"
#include "protocol/player_values.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class PingState {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // A new ping with the next id, replacing the owner's previous one.
    protocol::ActivePing create(protocol::PlayerId owner, const protocol::CellId& cell, const protocol::Vec3& position,
                                const protocol::PingAnchor& anchor, std::uint64_t now, std::uint16_t duration);
    std::optional<protocol::ActivePing> active_for(protocol::PlayerId owner) const;
    // Whether the owner had a ping.
    bool remove(protocol::PlayerId owner) { return active_.erase(owner) != 0; }
    // Removes the pings whose age has reached their lifetime (a clock that
    // reads earlier than a creation counts as age 0) and returns their owners.
    std::vector<protocol::PlayerId> remove_expired(std::uint64_t now);
    // Every owner with an active ping, in the map's order.
    std::vector<protocol::PlayerId> owners() const;
    bool empty() const { return active_.empty(); }
    std::uint64_t last_ping_id() const { return last_ping_id_; }

private:
    std::unordered_map<protocol::PlayerId, protocol::ActivePing> active_;
    std::uint64_t last_ping_id_ = 0;
};

}  // namespace vyr::server
