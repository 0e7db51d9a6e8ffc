// The server's copy of each simulated cell's actor roster.
//
// Only what the session core needs is here so far: the per-cell table and its
// release. Seeding and applying changes belong to the roster operations.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/roster_values.hpp"

namespace vyr::server {

struct CellRoster {
    std::unordered_map<protocol::ReferenceIdentity, protocol::ActorRosterEntry> entries;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;  // the highest authority generation that wrote to the roster
};

namespace actor_roster_errors {
// The change came under an older authority generation than the roster's.
struct StaleAuthority {
    std::uint64_t current = 0;
    std::uint64_t reported = 0;
    friend bool operator==(const StaleAuthority&, const StaleAuthority&) = default;
};
}  // namespace actor_roster_errors

// Why the store refused a roster change. It has a debug form only ("{:?}"):
// `StaleAuthority { current: 3, reported: 2 }`.
using ActorRosterError = std::variant<actor_roster_errors::StaleAuthority>;

class ActorRosterStore {
public:
    // Null when the cell has no roster.
    const CellRoster* find(const protocol::SyncCellId& cell) const;
    // Installs a whole roster, as seeding a cell does.
    void replace(const protocol::SyncCellId& cell, CellRoster roster) { rosters_.insert_or_assign(cell, std::move(roster)); }
    // Drops the cell's roster; true when there was one.
    bool clear_cell(const protocol::SyncCellId& cell) { return rosters_.erase(cell) > 0; }
    // Whether the cell's roster holds the actor with a dead life state.
    bool reference_is_dead(const protocol::SyncCellId& cell, const protocol::ReferenceIdentity& reference) const;

private:
    std::unordered_map<protocol::SyncCellId, CellRoster> rosters_;
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ActorRosterError> : vyr::protocol::DebugOnlyErrorSpec {
    format_context::iterator format(const vyr::server::ActorRosterError& e, format_context& ctx) const;
};
