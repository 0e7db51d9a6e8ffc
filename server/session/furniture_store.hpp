// Furniture seats: who sits where, one player per seat and one seat per
// player, and the latest seat change of each piece of furniture, kept for a
// few seconds so that a disable its occupant reports right after standing up
// is still seen as seat state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server {

struct FurnitureClaimHash {
    std::size_t operator()(const protocol::FurnitureClaim& seat) const noexcept {
        std::size_t h = std::hash<protocol::ReferenceIdentity>{}(seat.reference);
        protocol::hash_combine(h, seat.marker);
        return h;
    }
};

// A change older than this many seconds is dropped when the next one is noted.
inline constexpr std::uint64_t furniture_change_keep_secs = 5;
// A reporter's own seat change explains its disable while younger than this.
inline constexpr std::uint64_t furniture_disable_grace_secs = 6;

class FurnitureStore {
public:
    // Null when the seat is free.
    std::optional<protocol::PlayerId> occupant_of(const protocol::FurnitureClaim& seat) const;
    // The seat the player occupies, if any.
    const protocol::FurnitureClaim* seat_of(protocol::PlayerId occupant) const;
    // Whether anyone sits on any seat of the furniture.
    bool seat_taken(const protocol::ReferenceIdentity& furniture) const;

    // Seats the player on a free seat; the player must hold no seat.
    void occupy(const protocol::FurnitureClaim& seat, protocol::PlayerId occupant);
    // Frees the player's seat and returns it; none when it held no seat.
    std::optional<protocol::FurnitureClaim> vacate(protocol::PlayerId occupant);

    // Notes the player's change of the furniture at `now`, first dropping
    // every change older than `furniture_change_keep_secs`.
    void note_change(const protocol::ReferenceIdentity& furniture, protocol::PlayerId player, std::uint64_t now);
    // Whether `player` made the furniture's latest change less than
    // `furniture_disable_grace_secs` before `now` (a change in the future
    // counts as now).
    bool changed_recently_by(const protocol::ReferenceIdentity& furniture, protocol::PlayerId player,
                             std::uint64_t now) const;

    std::size_t seat_count() const { return occupants_.size(); }
    std::size_t recent_change_count() const { return recent_changes_.size(); }

private:
    struct Change {
        protocol::PlayerId player;
        std::uint64_t at_secs = 0;
    };

    std::unordered_map<protocol::FurnitureClaim, protocol::PlayerId, FurnitureClaimHash> occupants_;
    // The reverse of `occupants_`: one entry per seated player, so its size
    // is bounded by the player count.
    std::unordered_map<protocol::PlayerId, protocol::FurnitureClaim> seats_;
    // Entries live at most `furniture_change_keep_secs` past the next change,
    // so the table holds what the players changed in the last few seconds.
    std::unordered_map<protocol::ReferenceIdentity, Change> recent_changes_;
};

}  // namespace vyr::server
