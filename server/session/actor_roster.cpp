#include <fmt/format.h>

#include "session/actor_roster.hpp"

fmt::format_context::iterator fmt::formatter<vyr::server::ActorRosterError>::format(
    const vyr::server::ActorRosterError& e, format_context& ctx) const {
    const auto& stale = std::get<vyr::server::actor_roster_errors::StaleAuthority>(e);
    return fmt::format_to(ctx.out(), "StaleAuthority {{ current: {}, reported: {} }}", stale.current, stale.reported);
}

namespace vyr::server {

const CellRoster* ActorRosterStore::find(const protocol::SyncCellId& cell) const {
    const auto it = rosters_.find(cell);
    return it == rosters_.end() ? nullptr : &it->second;
}

}  // namespace vyr::server
