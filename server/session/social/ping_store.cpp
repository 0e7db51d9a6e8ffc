/*
 * Holds the active pings in a map keyed by owner, which is what limits each player to one. Nothing
 * expires by itself: a ping stays visible to the lookups until it is replaced or removed, so
 * `remove_expired` has to be called regularly. The caller supplies the time and does the telling.
 */
#include "session/social/ping_store.hpp"

#include <limits>

#include "session/core/session_clock.hpp"

namespace vyr::server {

protocol::ActivePing PingState::create(protocol::PlayerId owner, const protocol::CellId& cell,
                                       const protocol::Vec3& position, const protocol::PingAnchor& anchor,
                                       std::uint64_t now, std::uint16_t duration) {
    // Stops at the largest id rather than wrapping back to ids in use.
    if (last_ping_id_ != std::numeric_limits<std::uint64_t>::max()) ++last_ping_id_;
    protocol::ActivePing ping{last_ping_id_, owner, cell, position, now, duration, anchor};
    // Overwrites the owner's earlier ping, so the new one starts with a full lifetime.
    active_.insert_or_assign(owner, ping);
    return ping;
}

std::optional<protocol::ActivePing> PingState::active_for(protocol::PlayerId owner) const {
    const auto found = active_.find(owner);
    if (found == active_.end()) return std::nullopt;
    return found->second;
}

std::vector<protocol::PlayerId> PingState::remove_expired(std::uint64_t now) {
    std::vector<protocol::PlayerId> expired;
    for (auto it = active_.begin(); it != active_.end();) {
        // The limit is inclusive: a ping created at second 100 with a lifetime of 30 stays at 129
        // and goes at 130.
        if (secs_since(now, it->second.created_at_secs) >= it->second.expires_after_secs) {
            expired.push_back(it->first);
            // `erase` returns the next entry, so the iterator is advanced in only one of the two
            // branches.
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

std::vector<protocol::PlayerId> PingState::owners() const {
    std::vector<protocol::PlayerId> out;
    out.reserve(active_.size());
    for (const auto& [owner, ping] : active_) out.push_back(owner);
    return out;
}

}  // namespace vyr::server
