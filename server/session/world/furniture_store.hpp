// Furniture seats: who sits where, one player per seat and one seat per
// player, and the latest seat change of each piece of furniture, kept for a
// few seconds so that a disable its occupant reports right after standing up
// is still seen as seat state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"
#include "session/core/player_retention.hpp"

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
    // The seat is vacated; recent changes stay until they age out.
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // The change order points into the change table, so a copy would point
    // into the original: the store moves, never copies.
    FurnitureStore() = default;
    FurnitureStore(const FurnitureStore&) = delete;
    FurnitureStore& operator=(const FurnitureStore&) = delete;
    FurnitureStore(FurnitureStore&&) noexcept = default;
    FurnitureStore& operator=(FurnitureStore&&) noexcept = default;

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
    // every change older than `furniture_change_keep_secs`. The changes are
    // kept in the order they were noted, so the dropping looks only at the
    // oldest ones: a claim costs the same however many seats changed in the
    // last seconds.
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
        std::list<const protocol::ReferenceIdentity*>::iterator noted;  // place in `change_order_`
    };

    std::unordered_map<protocol::FurnitureClaim, protocol::PlayerId, FurnitureClaimHash> occupants_;
    // The reverse of `occupants_`: one entry per seated player, so its size
    // is bounded by the player count.
    std::unordered_map<protocol::PlayerId, protocol::FurnitureClaim> seats_;
    // Entries live at most `furniture_change_keep_secs` past the next change,
    // so the table holds what the players changed in the last few seconds.
    std::unordered_map<protocol::ReferenceIdentity, Change> recent_changes_;
    // The keys of `recent_changes_`, least recently noted first. With a clock
    // that never steps back this is also oldest first; after a step back an
    // older change may wait behind a newer one until that one goes, which
    // `changed_recently_by` never notices, since it reads each change's age.
    std::list<const protocol::ReferenceIdentity*> change_order_;
};

}  // namespace vyr::server
