// Weather and time per environment scope: the latest snapshot of each scope
// and the lease naming the player whose game simulates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/environment_values.hpp"
#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"
#include "session/relay/relay_budget_store.hpp"

namespace vyr::server {

struct EnvironmentLease {
    protocol::EnvironmentScope scope;
    protocol::PlayerId simulator;
    std::uint64_t lease_epoch = 0;
    friend bool operator==(const EnvironmentLease&, const EnvironmentLease&) = default;
};

namespace environment_errors {
struct NoLease {
    friend bool operator==(const NoLease&, const NoLease&) = default;
};
struct NotSimulator {
    protocol::PlayerId simulator;
    friend bool operator==(const NotSimulator&, const NotSimulator&) = default;
};
struct StaleLease {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const StaleLease&, const StaleLease&) = default;
};
struct StaleSequence {
    std::uint64_t current = 0;
    std::uint64_t incoming = 0;
    friend bool operator==(const StaleSequence&, const StaleSequence&) = default;
};
// The reporter has brought its share of new scopes into being this minute.
struct TooManyNewScopes {
    std::uint32_t per_minute = 0;
    friend bool operator==(const TooManyNewScopes&, const TooManyNewScopes&) = default;
};
// The table is full and every stored scope has a simulator or a player in it.
struct ScopeTableFull {
    std::size_t max_scopes = 0;
    friend bool operator==(const ScopeTableFull&, const ScopeTableFull&) = default;
};
}  // namespace environment_errors

// Why a reported snapshot was refused. It has a debug form only ("{:?}"):
// `StaleLease { expected: 2, actual: 1 }`.
using EnvironmentReportError = std::variant<environment_errors::NoLease, environment_errors::NotSimulator,
                                            environment_errors::StaleLease, environment_errors::StaleSequence,
                                            environment_errors::TooManyNewScopes, environment_errors::ScopeTableFull>;

// What a report that brings a new scope into being needs to know beyond the
// store, and what it made room with.
struct NewScopeRoom {
    // Session clock, whole seconds: the per-player share is counted per
    // minute of it.
    std::uint64_t now_secs = 0;
    // Whether a connected player observes the scope; unset: nobody does.
    std::function<bool(const protocol::EnvironmentScope&)> occupied;
    // Set to the scope whose snapshot was dropped to make room.
    std::optional<protocol::EnvironmentScope> evicted;
};

// Bound: a client that loads made-up cells one after another becomes each
// one's simulator and can report one snapshot in each, so the snapshots kept
// (and saved) are bounded, and so is how fast one player adds new ones.
//
// Every scope but the global time counts. When a report would bring a new
// scope into being in a full table, the snapshot of the scope reported least
// recently that has no lease and that no connected player observes is
// dropped first. That is safe to lose: nobody's game shows that scope now,
// and whoever enters it next becomes its simulator and reports its own
// weather and time, exactly as for a scope never reported. A scope with a
// simulator or a player present is never dropped; if every stored scope has
// one, the new scope is refused (`ScopeTableFull`).
class EnvironmentStateStore {
public:
    // The leases the player held go; the snapshots are kept.
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // The host game has a few thousand interiors and a few dozen
    // worldspaces, so 8,192 scopes hold every scope of a large modded world.
    // A stored snapshot is at most four 256-byte plug-in names (scope,
    // weather, outgoing weather, and the map key's copy of the scope's) and
    // about 600 bytes of structures and table links: under 1.7 KiB, so at
    // most 8,192 x 1.7 KiB = 14 MiB in memory; in the save file a snapshot
    // is at most about 1 KiB, 8 MiB in all.
    static constexpr std::size_t max_scopes = 8192;
    // New scopes one player may bring into being per minute of the session
    // clock: entering a new interior every two seconds for a whole minute,
    // which no player does. A client at its share fills no more than
    // 30 x 60 = 1,800 scopes an hour, and then only pushes out snapshots of
    // scopes nobody is in.
    static constexpr std::uint32_t new_scopes_per_minute = 30;

    EnvironmentStateStore() = default;
    // Moved, never copied: the recency list points into the table.
    EnvironmentStateStore(const EnvironmentStateStore&) = delete;
    EnvironmentStateStore& operator=(const EnvironmentStateStore&) = delete;
    EnvironmentStateStore(EnvironmentStateStore&&) noexcept = default;
    EnvironmentStateStore& operator=(EnvironmentStateStore&&) noexcept = default;

    // A store holding the saved snapshots and no leases. Of two snapshots of
    // one scope the one with the higher epoch, then the higher sequence, is
    // kept; the next lease takes an epoch above every saved one.
    static EnvironmentStateStore from_snapshots(std::vector<protocol::EnvironmentSnapshot> snapshots);
    // The latest snapshot of every scope, for a save: ordered by scope, so
    // that two saves of the same state are the same bytes whatever order
    // the scopes came into the table in.
    std::vector<protocol::EnvironmentSnapshot> snapshots() const;

    // Accepts a snapshot from the scope's lease holder, under the current
    // epoch, with a sequence above the one it reported last under this lease
    // (its first report under a lease takes any sequence). The first
    // snapshot of a scope other than the global time must also fit the
    // reporter's share and the table (see the bound above); `room` says who
    // is present and when, and learns what was dropped.
    std::variant<protocol::EnvironmentSnapshot, EnvironmentReportError> apply_report(
        protocol::PlayerId reporter, protocol::EnvironmentSnapshot snapshot, NewScopeRoom* room = nullptr);
    // A new lease under a new epoch, replacing any lease of the scope.
    EnvironmentLease assign(protocol::EnvironmentScope scope, protocol::PlayerId simulator);
    std::optional<EnvironmentLease> lease_for(const protocol::EnvironmentScope& scope) const;
    // Null before the scope's first accepted snapshot.
    const protocol::EnvironmentSnapshot* snapshot_for(const protocol::EnvironmentScope& scope) const;
    std::size_t snapshot_count() const { return snapshots_.size(); }
    // Every leased scope, in table order.
    std::vector<protocol::EnvironmentScope> leased_scopes() const;
    // The scopes the player simulates, in table order.
    std::vector<protocol::EnvironmentScope> scopes_leased_to(protocol::PlayerId player) const;
    // Removes every lease the player holds and returns their scopes: the way
    // the store forgets a player. Snapshots belong to the scope and stay.
    std::vector<protocol::EnvironmentScope> clear_player_leases(protocol::PlayerId player);
    bool clear_lease_for_scope(const protocol::EnvironmentScope& scope);

private:
    // The stored scopes but the global time, least recently reported first;
    // each points at its key in `snapshots_`, which stays put while the
    // entry exists.
    using Recency = std::list<const protocol::EnvironmentScope*>;
    struct Stored {
        protocol::EnvironmentSnapshot snapshot;
        Recency::iterator recency;  // unused for the global time
        // Reported by the scope's present lease holder. Only such a snapshot
        // orders the holder's reports: the epoch alone cannot tell leases
        // apart once it stops at its last value.
        bool under_current_lease = false;
    };

    void store(protocol::EnvironmentSnapshot snapshot, bool under_current_lease);
    // Drops the least recently reported snapshot that nobody simulates or
    // observes; false when there is none.
    bool evict_one(NewScopeRoom* room);

    std::unordered_map<protocol::EnvironmentScope, Stored> snapshots_;
    Recency recency_;
    std::unordered_map<protocol::EnvironmentScope, EnvironmentLease> leases_;
    std::uint64_t next_lease_epoch_ = 1;
    // Per player, the new scopes of the current minute. Not forgotten on
    // disconnect, so reconnecting does not refill a share; a window of an
    // earlier minute is worth nothing and is pruned (relay/relay_budget_store.hpp).
    BudgetWindows<protocol::PlayerId> new_scope_windows_{new_scopes_per_minute};
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::EnvironmentReportError> : vyr::protocol::DebugOnlyErrorSpec {
    format_context::iterator format(const vyr::server::EnvironmentReportError& e, format_context& ctx) const;
};
