// Which players are down, as their movement snapshots show, and since when.
//
// Each game runs going down, bleeding out and getting up on its own side; the
// server only remembers the instant a player was first seen down, so that a
// revive can be checked and a bleed-out deadline noticed. Nothing here is
// saved.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// The outcome of one observation of a player's down flag.
enum class DownedChange : std::uint8_t { WentDown, CameUp, Unchanged };

class DownedState {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // Records the first instant a player is seen down and forgets it when the
    // player is seen up; further down snapshots keep the first instant.
    DownedChange observe(protocol::PlayerId player, bool down, std::uint64_t now_secs);
    // `observe`, with the line that says what changed.
    void note_snapshot(protocol::PlayerId player, bool down, std::uint64_t now_secs, std::uint64_t bleedout_seconds);
    bool is_down(protocol::PlayerId player) const { return downed_since_.contains(player); }
    // Seconds since the player went down (0 when the clock went back); none
    // when the player is not down.
    std::optional<std::uint64_t> elapsed_secs(protocol::PlayerId player, std::uint64_t now_secs) const;
    // Whether a record was removed.
    bool forget_player(protocol::PlayerId player) { return downed_since_.erase(player) > 0; }
    // Removes and returns, in ascending id order, every player down for at
    // least `limit_secs`. A limit of 0 means never.
    std::vector<protocol::PlayerId> expired(std::uint64_t now_secs, std::uint64_t limit_secs);

    bool empty() const { return downed_since_.empty(); }
    std::size_t size() const { return downed_since_.size(); }

private:
    std::unordered_map<protocol::PlayerId, std::uint64_t> downed_since_;
    // No entry went down earlier than this (forgetting one leaves it a lower
    // bound); UINT64_MAX when none is left after a sweep.
    std::uint64_t earliest_since_ = UINT64_MAX;
};

}  // namespace vyr::server
