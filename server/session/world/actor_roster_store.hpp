// The server's copy of each simulated cell's actor roster: the actors the
// cell's simulator reports, so that a player who starts watching the cell can
// ask for the list, each change reaches the others in order, and a dead actor
// stays dead whatever a late or confused report says.
//
// A plain value held by `Session`, without logging. Rosters are not saved:
// after a restart every cell is seeded again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/roster_values.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

// Life states 1, 2 and 5 are dead; every other code is alive.
bool is_dead_life_state(std::uint8_t life_state);

struct CellRoster {
    std::unordered_map<protocol::ReferenceIdentity, protocol::ActorRosterEntry> entries;
    // 1 after a seed, 0 when a change created the roster; one more for every
    // change that altered it.
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;  // the highest authority generation that wrote to the roster

    // The entries with placed actors first (by plug-in name as bytes, then
    // local form id) and server-created ones after them (by id).
    protocol::ActorRosterSnapshot snapshot(const protocol::SyncCellId& cell) const;
};

enum class ActorRosterSeedStatus : std::uint8_t { Accepted, AlreadyExists };

struct ActorRosterSeedResult {
    protocol::ActorRosterSnapshot snapshot;
    ActorRosterSeedStatus status = ActorRosterSeedStatus::Accepted;
};

// One applied change.
struct ActorRosterRecord {
    protocol::SyncCellId cell;
    // What the roster now holds for the reference: the reported change, or
    // the dead entry that overrode it.
    protocol::ActorRosterChange change;
    std::uint64_t revision = 0;  // after the change
    bool changed = false;        // false: a dead entry overrode the report, whose game must be corrected
};

namespace actor_roster_errors {
// The change came under an older authority generation than the roster's.
struct StaleAuthority {
    std::uint64_t current = 0;
    std::uint64_t reported = 0;
    friend bool operator==(const StaleAuthority&, const StaleAuthority&) = default;
};
// The roster already holds as many actors as a snapshot can carry.
struct RosterFull {
    std::size_t limit = 0;
    friend bool operator==(const RosterFull&, const RosterFull&) = default;
};
}  // namespace actor_roster_errors

// Why the store refused a roster change. It has a debug form only ("{:?}"):
// `StaleAuthority { current: 3, reported: 2 }`, `RosterFull { limit: 65535 }`.
using ActorRosterError = std::variant<actor_roster_errors::StaleAuthority, actor_roster_errors::RosterFull>;

class ActorRosterStore {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::HoldsNoPlayers;

    // A roster snapshot carries its entries under a 16-bit count, so a cell
    // holds at most that many actors; a new actor beyond it is refused
    // rather than left out of every answer. The bound also keeps one
    // simulator from growing a cell's roster without limit.
    static constexpr std::size_t max_entries_per_cell = protocol::max_list_elements;

    // The cell's first roster, built from the entries in list order; a
    // roster already there is answered as it is and keeps its generation.
    ActorRosterSeedResult seed_if_absent(const protocol::SyncCellId& cell,
                                         const std::vector<protocol::ActorRosterEntry>& entries,
                                         std::uint64_t generation);
    // Applies one change under the reporter's authority generation, creating
    // an empty roster (revision 0) for a cell that has none.
    std::expected<ActorRosterRecord, ActorRosterError> apply_change(const protocol::SyncCellId& cell,
                                                                    const protocol::ActorRosterChange& change,
                                                                    std::uint64_t generation);
    // The cell's roster; no entries and revision 0 for a cell without one.
    protocol::ActorRosterSnapshot snapshot_for(const protocol::SyncCellId& cell) const;
    bool contains_reference(const protocol::SyncCellId& cell, const protocol::ReferenceIdentity& reference) const;

    // Null when the cell has no roster.
    const CellRoster* find(const protocol::SyncCellId& cell) const;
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
