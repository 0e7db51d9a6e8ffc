// Weather and time per environment scope: the latest snapshot of each scope
// and the lease naming the player whose game simulates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/environment_values.hpp"
#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"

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
}  // namespace environment_errors

// Why a reported snapshot was refused. It has a debug form only ("{:?}"):
// `StaleLease { expected: 2, actual: 1 }`.
using EnvironmentReportError = std::variant<environment_errors::NoLease, environment_errors::NotSimulator,
                                            environment_errors::StaleLease, environment_errors::StaleSequence>;

class EnvironmentStateStore {
public:
    // A store holding the saved snapshots and no leases. Of two snapshots of
    // one scope the one with the higher epoch, then the higher sequence, is
    // kept; the next lease takes an epoch above every saved one.
    static EnvironmentStateStore from_snapshots(std::vector<protocol::EnvironmentSnapshot> snapshots);
    // The latest snapshot of every scope, in table order, for a save.
    std::vector<protocol::EnvironmentSnapshot> snapshots() const;

    // Accepts a snapshot from the scope's lease holder, under the current
    // epoch, with a sequence above the stored one of that epoch.
    std::variant<protocol::EnvironmentSnapshot, EnvironmentReportError> apply_report(
        protocol::PlayerId reporter, protocol::EnvironmentSnapshot snapshot);
    // A new lease under a new epoch, replacing any lease of the scope.
    EnvironmentLease assign(protocol::EnvironmentScope scope, protocol::PlayerId simulator);
    std::optional<EnvironmentLease> lease_for(const protocol::EnvironmentScope& scope) const;
    // Null before the scope's first accepted snapshot.
    const protocol::EnvironmentSnapshot* snapshot_for(const protocol::EnvironmentScope& scope) const;
    // Every leased scope, in table order.
    std::vector<protocol::EnvironmentScope> leased_scopes() const;
    // The scopes the player simulates, in table order.
    std::vector<protocol::EnvironmentScope> scopes_leased_to(protocol::PlayerId player) const;
    // Removes every lease the player holds and returns their scopes: the way
    // the store forgets a player. Snapshots belong to the scope and stay.
    std::vector<protocol::EnvironmentScope> clear_player_leases(protocol::PlayerId player);
    bool clear_lease_for_scope(const protocol::EnvironmentScope& scope);

private:
    std::unordered_map<protocol::EnvironmentScope, protocol::EnvironmentSnapshot> snapshots_;
    std::unordered_map<protocol::EnvironmentScope, EnvironmentLease> leases_;
    std::uint64_t next_lease_epoch_ = 1;
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::EnvironmentReportError> : vyr::protocol::DebugOnlyErrorSpec {
    format_context::iterator format(const vyr::server::EnvironmentReportError& e, format_context& ctx) const;
};
