/*
 * Looks up actors in the per-cell roster table and formats the store's refusal error.
 * reference_is_dead builds on find, and whatever is missing, be it the cell or the actor, counts
 * as not dead.
 */
#include <fmt/format.h>

#include "session/actor_roster.hpp"

fmt::format_context::iterator fmt::formatter<vyr::server::ActorRosterError>::format(
    const vyr::server::ActorRosterError& e, format_context& ctx) const {
    // The variant has a single alternative, so this get cannot pick the wrong one; a second
    // alternative would need a dispatch here.
    const auto& stale = std::get<vyr::server::actor_roster_errors::StaleAuthority>(e);
    // Doubled braces print as single ones.
    return fmt::format_to(ctx.out(), "StaleAuthority {{ current: {}, reported: {} }}", stale.current, stale.reported);
}

namespace vyr::server {

namespace {

// The host game's dead life states; every other code is alive.
bool is_dead_life_state(std::uint8_t life_state) { return life_state == 1 || life_state == 2 || life_state == 5; }

}  // namespace

const CellRoster* ActorRosterStore::find(const protocol::SyncCellId& cell) const {
    const auto it = rosters_.find(cell);
    // The pointer leads into the map. It survives inserts for other cells but not clear_cell for
    // this one, and replace changes the roster behind it.
    return it == rosters_.end() ? nullptr : &it->second;
}

bool ActorRosterStore::reference_is_dead(const protocol::SyncCellId& cell,
                                         const protocol::ReferenceIdentity& reference) const {
    // Most cells have no roster yet; their actors are alive.
    if (rosters_.empty()) return false;
    const CellRoster* roster = find(cell);
    if (roster == nullptr) return false;
    const auto it = roster->entries.find(reference);
    // An entry with life state 2 gives true, one with 3 gives false.
    return it != roster->entries.end() && is_dead_life_state(it->second.life_state);
}

}  // namespace vyr::server
