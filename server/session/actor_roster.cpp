#include <fmt/format.h>

#include "session/actor_roster.hpp"

namespace vyr::server {

std::string debug_string(const ActorRosterError& error) {
    const auto& stale = std::get<actor_roster_errors::StaleAuthority>(error);
    return fmt::format("StaleAuthority {{ current: {}, reported: {} }}", stale.current, stale.reported);
}

const CellRoster* ActorRosterStore::find(const protocol::SyncCellId& cell) const {
    const auto it = rosters_.find(cell);
    return it == rosters_.end() ? nullptr : &it->second;
}

}  // namespace vyr::server
