/*
 * Keeps seat occupancy in two mirrored maps, which occupy and vacate change together, so a lookup
 * by seat or by player is one hash find. Seat changes are tracked apart from occupancy:
 * note_change records them and changed_recently_by reads them. Neither occupy nor vacate notes a
 * change; that takes a separate call.
 */
#include "session/world/furniture_store.hpp"

#include <algorithm>

namespace vyr::server {

namespace {

// A clock that stepped back gives 0; plain unsigned subtraction would wrap to a huge age and
// expire a fresh change.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::optional<protocol::PlayerId> FurnitureStore::occupant_of(const protocol::FurnitureClaim& seat) const {
    const auto it = occupants_.find(seat);
    if (it == occupants_.end()) return std::nullopt;
    return it->second;
}

const protocol::FurnitureClaim* FurnitureStore::seat_of(protocol::PlayerId occupant) const {
    const auto it = seats_.find(occupant);
    return it == seats_.end() ? nullptr : &it->second;
}

bool FurnitureStore::seat_taken(const protocol::ReferenceIdentity& furniture) const {
    // One entry per seated player, so the walk is bounded by the player count.
    return std::any_of(occupants_.begin(), occupants_.end(),
                       [&](const auto& entry) { return entry.first.reference == furniture; });
}

void FurnitureStore::occupy(const protocol::FurnitureClaim& seat, protocol::PlayerId occupant) {
    occupants_.insert_or_assign(seat, occupant);
    seats_.insert_or_assign(occupant, seat);
}

std::optional<protocol::FurnitureClaim> FurnitureStore::vacate(protocol::PlayerId occupant) {
    const auto it = seats_.find(occupant);
    if (it == seats_.end()) return std::nullopt;
    // Moved out first, because erasing the entry destroys it and the seat is still needed as the
    // key into occupants_.
    protocol::FurnitureClaim seat = std::move(it->second);
    seats_.erase(it);
    occupants_.erase(seat);
    return seat;
}

void FurnitureStore::note_change(const protocol::ReferenceIdentity& furniture, protocol::PlayerId player,
                                 std::uint64_t now) {
    // Each listed pointer has its table entry, so find always hits. A change aged 5 seconds stays
    // and one aged 6 goes.
    while (!change_order_.empty()) {
        const auto oldest = recent_changes_.find(*change_order_.front());
        if (age(now, oldest->second.at_secs) <= furniture_change_keep_secs) break;
        // The pointer goes before the key it points at.
        change_order_.pop_front();
        recent_changes_.erase(oldest);
    }
    const auto [it, added] = recent_changes_.try_emplace(furniture);
    if (added) {
        // Rehashing does not move map elements, so the key's address holds until its entry is
        // erased.
        it->second.noted = change_order_.insert(change_order_.end(), &it->first);
    } else {
        // Splicing relinks the same node, so the stored iterator stays valid.
        change_order_.splice(change_order_.end(), change_order_, it->second.noted);
    }
    it->second.player = player;
    it->second.at_secs = now;
}

bool FurnitureStore::changed_recently_by(const protocol::ReferenceIdentity& furniture, protocol::PlayerId player,
                                         std::uint64_t now) const {
    const auto it = recent_changes_.find(furniture);
    if (it == recent_changes_.end() || it->second.player != player) return false;
    return age(now, it->second.at_secs) < furniture_disable_grace_secs;
}

}  // namespace vyr::server
