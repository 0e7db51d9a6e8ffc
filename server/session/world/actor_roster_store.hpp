// The server's copy of each simulated cell's actor roster: the actors the
// cell's simulator reports, so that a player who starts watching the cell can
// ask for the list, each change reaches the others in order, and a dead actor
// stays dead whatever a late or confused report says.
//
// A plain value held by `Session`, without logging. Rosters are not saved:
// after a restart every cell is seeded again.
//
// Entries are bounded over all rosters, not only per cell: a player may load
// 256 cells and fill each with 65,535 actors of up to a message's size, which
// would be gigabytes for one key. Each entry is charged to the simulator
// that stored it and to the address block it proved its identity from (see
// `RosterBounds`). When all rosters together are full, a new entry takes the
// place of the oldest entries of the network holding the most, as long as
// that network holds more than one player's share, so that a few networks
// never keep every other simulator's actors out. When a network's share is
// full, room comes the same way from within it: from whoever there holds the
// most, never from a simulator within its share, so co-users of one /24 or
// one home's /64s do not keep each other out. The share ledger
// (share_ledger.hpp) counts and chooses; `ledger_policy` states the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/roster_values.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/share_ledger.hpp"

namespace vyr::server {

// Life states 1, 2 and 5 are dead; every other code is alive.
bool is_dead_life_state(std::uint8_t life_state);

// Who an entry is charged to: the simulator that stored it and its address
// block. None (in-process callers): the entry counts only against the
// server-wide bounds.
struct RosterCharge {
    protocol::PlayerId adder;
    AddressBlock block;
};

// The bounds on all rosters together. An entry's cost is what it holds in
// memory, taken as four times its encoding (decoded names and lists take up
// to four times their bytes) plus 512 bytes for its hash node, key and
// charge: about 1 KiB for a plain actor, up to 256 KiB for one that fills a
// 64 KiB message. A player simulates a few cells of a few dozen actors; even
// 256 loaded cells of 32 actors are within its 8,192 entries. Its 16 MiB of
// cost is 16,000 plain actors or 64 of the largest. An address block holds
// four players' shares (32,768 entries, 64 MiB), so 16 players' worth of
// blocks are needed to reach the server-wide 131,072 entries and 256 MiB
// (an entry of a known block also counts its grouping, below, so entries
// encoded in more than 112 bytes, over 2 KiB with it, reach the cost
// first); past that, room is made from the networks holding more than a
// share.
struct RosterBounds {
    std::size_t entries = 131'072;
    std::size_t cost = 256ull << 20;
    std::size_t entries_per_player = 8'192;
    std::size_t cost_per_player = 16ull << 20;
};

// Each entry of a known address block is grouped by its networks so that
// full rosters can make room (share_ledger.hpp), and counted there for the
// block. The group holds two pointers for the entry, so
// what that takes does not grow with the entry's names. A block holding
// entries of more than one simulator also keeps them apart by simulator,
// about 270 B more an entry where each of two simulators holds one; an
// entry alone in its block needs none of that, and sharing the block's
// networks costs less than it adds. Measured (bench_rosters, 131,072
// entries, each of a simulator of its own; release build, g++ 12, glibc):
// 772 B an entry when each sits in an IPv4 /24 of its own, 1,082 when each
// sits in an IPv6 /48 of its own, 852 when two sit in each /48 (one /64) and
// 565 when all sit in one /48, two to a /64 (580 and 293 for those two before
// simulators were kept apart), counted as 1,088. It counts against the
// server-wide cost only, not the shares: a player's 16 MiB still holds its
// 8,192 plain actors.
inline constexpr std::size_t actor_roster_grouped_cost = 1'088;

// Which bound refused an entry.
enum class ActorRosterBound : std::uint8_t { Entries, Cost, PlayerEntries, PlayerCost, BlockEntries, BlockCost };
std::string_view to_string(ActorRosterBound bound);

// What the bounds count for one entry.
std::size_t roster_entry_cost(const protocol::ActorRosterEntry& entry);

struct CellRoster {
    struct Charge {
        std::optional<protocol::PlayerId> adder;
        AddressBlock block;
        std::size_t cost = 0;
        std::uint64_t order = 0;  // its place among its block's entries, oldest first
    };
    std::unordered_map<protocol::ReferenceIdentity, protocol::ActorRosterEntry> entries;
    // What each entry is charged as; the same keys as `entries`.
    std::unordered_map<protocol::ReferenceIdentity, Charge> charges;
    // 1 after a seed, 0 when a change created the roster; one more for every
    // change that altered it.
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;  // the highest authority generation that wrote to the roster
    protocol::SyncCellId key;      // the roster's own cell, which it is kept under

    // The entries with placed actors first (by plug-in name as bytes, then
    // local form id) and server-created ones after them (by id).
    protocol::ActorRosterSnapshot snapshot(const protocol::SyncCellId& cell) const;
};

enum class ActorRosterSeedStatus : std::uint8_t { Accepted, AlreadyExists };

struct ActorRosterSeedResult {
    protocol::ActorRosterSnapshot snapshot;
    ActorRosterSeedStatus status = ActorRosterSeedStatus::Accepted;
    // Entries of an accepted seed left out by a bound, and the first bound
    // that did.
    std::size_t refused = 0;
    std::optional<ActorRosterBound> refused_by;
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
// The rosters together, or the reporter's share of them, hold as much as
// they may.
struct BoundReached {
    ActorRosterBound bound = ActorRosterBound::Entries;
    friend bool operator==(const BoundReached&, const BoundReached&) = default;
};
}  // namespace actor_roster_errors

// Why the store refused a roster change. It has a debug form only ("{:?}"):
// `StaleAuthority { current: 3, reported: 2 }`, `RosterFull { limit: 65535 }`,
// `BoundReached { bound: PlayerEntries }`.
using ActorRosterError = std::variant<actor_roster_errors::StaleAuthority, actor_roster_errors::RosterFull,
                                      actor_roster_errors::BoundReached>;

class ActorRosterStore {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::HoldsNoPlayers;

    // A roster snapshot carries its entries under a 16-bit count, so a cell
    // holds at most that many actors; a new actor beyond it is refused
    // rather than left out of every answer. The bound also keeps one
    // simulator from growing a cell's roster without limit.
    static constexpr std::size_t max_entries_per_cell = protocol::max_list_elements;

    explicit ActorRosterStore(RosterBounds bounds = {}) : bounds_(bounds), ledger_(ledger_policy(bounds)) {}
    // The groups point into the rosters, so a copy would point into the
    // original: the store moves, never copies.
    ActorRosterStore(const ActorRosterStore&) = delete;
    ActorRosterStore& operator=(const ActorRosterStore&) = delete;
    ActorRosterStore(ActorRosterStore&&) noexcept = default;
    ActorRosterStore& operator=(ActorRosterStore&&) noexcept = default;

    // The cell's first roster, built from the entries in list order; a
    // roster already there is answered as it is and keeps its generation.
    // Entries past a bound are left out (counted in the result).
    ActorRosterSeedResult seed_if_absent(const protocol::SyncCellId& cell,
                                         const std::vector<protocol::ActorRosterEntry>& entries,
                                         std::uint64_t generation, const std::optional<RosterCharge>& charge = {});
    // Applies one change under the reporter's authority generation, creating
    // an empty roster (revision 0) for a cell that has none. A stored entry
    // is charged to `charge` (whoever stored it before is given it back).
    std::expected<ActorRosterRecord, ActorRosterError> apply_change(const protocol::SyncCellId& cell,
                                                                    const protocol::ActorRosterChange& change,
                                                                    std::uint64_t generation,
                                                                    const std::optional<RosterCharge>& charge = {});
    // The cell's roster; no entries and revision 0 for a cell without one.
    protocol::ActorRosterSnapshot snapshot_for(const protocol::SyncCellId& cell) const;
    bool contains_reference(const protocol::SyncCellId& cell, const protocol::ReferenceIdentity& reference) const;

    // Null when the cell has no roster.
    const CellRoster* find(const protocol::SyncCellId& cell) const;
    // Drops the cell's roster, giving its charges back; true when there was
    // one.
    bool clear_cell(const protocol::SyncCellId& cell);
    // Whether the cell's roster holds the actor with a dead life state.
    bool reference_is_dead(const protocol::SyncCellId& cell, const protocol::ReferenceIdentity& reference) const;
    // Whether the roster of a cell other than `cell` holds the server-created
    // actor, alive or dead.
    bool listed_elsewhere(const protocol::ReferenceIdentity& reference, const protocol::SyncCellId& cell) const;
    // The one cell whose roster holds the server-created actor; none when no
    // roster or several do.
    std::optional<protocol::SyncCellId> sole_listing(const protocol::ReferenceIdentity& reference) const;

    // What all rosters hold, and what of it is charged to a player or a block.
    std::size_t entry_count() const { return ledger_.total(Entries); }
    std::size_t cost() const { return ledger_.total(ServerCost); }
    std::size_t entries_of(protocol::PlayerId player) const { return ledger_.held_by(player.value, Entries); }
    std::size_t entries_of_block(const AddressBlock& block) const { return ledger_.held(block, Entries); }
    const RosterBounds& bounds() const { return bounds_; }
    // New bounds for what is added from now on; what is held stays (a test
    // makes them small so that the rosters fill within a run).
    void set_bounds(const RosterBounds& bounds) {
        bounds_ = bounds;
        ledger_.set_policy(ledger_policy(bounds));
    }
    // Entries of other networks given up to make room by the last seed or
    // change.
    std::size_t last_given_up() const { return given_up_; }

private:
    // An entry, for the ledger that finds the oldest of the heaviest network:
    // its roster and the key of its charge. Both are nodes of unordered maps,
    // which never move, and the charge goes from the ledger before its node
    // is erased.
    struct Slot {
        CellRoster* roster = nullptr;
        const protocol::ReferenceIdentity* reference = nullptr;
    };
    // What an entry counts for: the weight room is chosen by (its cost, and
    // at least a player's cost share over its entry share, so that a network
    // holding many small entries is as heavy as their number makes it), one
    // entry, its cost, and its cost against the server-wide bound (its
    // grouping too, for an entry of a known block).
    enum Dimension : std::size_t { Weight, Entries, Cost, ServerCost };
    using Ledger = ShareLedger<Slot, 4>;
    static Ledger::Policy ledger_policy(const RosterBounds& bounds);
    Ledger::Amounts amounts_of(const AddressBlock& block, std::size_t cost) const;
    // Refuses past a share; past a network's share or the server-wide
    // bounds, makes room if it may and refuses if it may not.
    std::optional<ActorRosterBound> refusal(const std::optional<RosterCharge>& charge, std::size_t cost);
    // Drops the entry from its roster to make room for another.
    void give_up(const Slot& victim);
    void charge(CellRoster& roster, const protocol::ReferenceIdentity& reference,
                const std::optional<RosterCharge>& charge, std::size_t cost);
    void release(CellRoster& roster, const protocol::ReferenceIdentity& reference);
    // Stores `incoming` as the upsert rule says, within the bounds.
    std::expected<bool, ActorRosterBound> store(CellRoster& roster, protocol::ActorRosterEntry incoming,
                                                const std::optional<RosterCharge>& charge);

    std::unordered_map<protocol::SyncCellId, CellRoster> rosters_;
    RosterBounds bounds_;
    // The cells whose rosters hold each server-created actor (those with an
    // entry only); kept with the charges, which every entry has exactly one
    // of. A list per actor: a game lists an actor in one or two rosters.
    std::unordered_map<protocol::ReferenceIdentity, std::vector<protocol::SyncCellId>> created_listings_;
    Ledger ledger_;
    std::uint64_t next_order_ = 1;
    std::size_t given_up_ = 0;  // by the call under way
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ActorRosterError> : vyr::protocol::DebugOnlyErrorSpec {
    format_context::iterator format(const vyr::server::ActorRosterError& e, format_context& ctx) const;
};
