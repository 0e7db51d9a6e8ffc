/*
 * Keeps the newest weather and time snapshot of each scope and decides which reports may replace
 * it. A scope must first be leased to a player through `assign`; `apply_report` then checks the
 * report against that lease and the stored snapshot before it writes. Leases and snapshots sit in
 * separate tables keyed by scope, so dropping a lease leaves the snapshot in place. Epochs come
 * from one counter shared by all scopes, which `from_snapshots` raises past the saved ones when a
 * store is rebuilt.
 */
#include <limits>

#include <fmt/format.h>

#include "session/environment_state.hpp"

namespace vyr::server {

namespace {

using namespace environment_errors;

// Visitor with one overload for each alternative of the error variant; `std::visit` does not
// compile if an alternative has none. Doubled braces in the format strings print as single ones.
struct Render {
    std::string operator()(const NoLease&) const { return "NoLease"; }
    std::string operator()(const NotSimulator& e) const {
        return fmt::format("NotSimulator {{ simulator: {} }}", e.simulator.value);
    }
    std::string operator()(const StaleLease& e) const {
        return fmt::format("StaleLease {{ expected: {}, actual: {} }}", e.expected, e.actual);
    }
    std::string operator()(const StaleSequence& e) const {
        return fmt::format("StaleSequence {{ current: {}, incoming: {} }}", e.current, e.incoming);
    }
};

}  // namespace

EnvironmentStateStore EnvironmentStateStore::from_snapshots(std::vector<protocol::EnvironmentSnapshot> snapshots) {
    EnvironmentStateStore store;
    constexpr std::uint64_t last_epoch = std::numeric_limits<std::uint64_t>::max();
    for (auto& snapshot : snapshots) {
        // New leases start above every saved epoch. A lease drawn at a saved
        // snapshot's epoch would make the new simulator's first reports look
        // older than the saved one (same epoch, lower sequence) and refuse
        // them until its sequence caught up. At the last epoch the counter
        // stays there, as it does in `assign`.
        const std::uint64_t above = snapshot.lease_epoch == last_epoch ? last_epoch : snapshot.lease_epoch + 1;
        // The counter only rises, so list order does not matter: saved epochs 5 and 3 both leave
        // it at 6.
        if (above > store.next_lease_epoch_) store.next_lease_epoch_ = above;
        // A save may name a scope twice; the newest report wins whatever the
        // list order: the higher epoch, then the higher sequence within it.
        const auto stored = store.snapshots_.find(snapshot.scope);
        if (stored == store.snapshots_.end()) {
            // The key is copied out first, so it does not depend on a snapshot that is being moved
            // from.
            const auto scope = snapshot.scope;
            store.snapshots_.emplace(scope, std::move(snapshot));
        } else if (snapshot.lease_epoch > stored->second.lease_epoch ||
                   (snapshot.lease_epoch == stored->second.lease_epoch &&
                    snapshot.sequence > stored->second.sequence)) {
            stored->second = std::move(snapshot);
        }
    }
    return store;
}

std::vector<protocol::EnvironmentSnapshot> EnvironmentStateStore::snapshots() const {
    std::vector<protocol::EnvironmentSnapshot> out;
    out.reserve(snapshots_.size());
    for (const auto& [scope, snapshot] : snapshots_) out.push_back(snapshot);
    return out;
}

std::variant<protocol::EnvironmentSnapshot, EnvironmentReportError> EnvironmentStateStore::apply_report(
    protocol::PlayerId reporter, protocol::EnvironmentSnapshot snapshot) {
    const auto lease = leases_.find(snapshot.scope);
    if (lease == leases_.end()) return EnvironmentReportError{NoLease{}};
    if (lease->second.simulator != reporter) return EnvironmentReportError{NotSimulator{lease->second.simulator}};
    // The epochs must be equal, so a player who lost a scope and got it back cannot report under
    // the old lease: with the lease at 2, a report at 1 gives `StaleLease` with expected 2 and
    // actual 1.
    if (lease->second.lease_epoch != snapshot.lease_epoch) {
        return EnvironmentReportError{StaleLease{lease->second.lease_epoch, snapshot.lease_epoch}};
    }
    const auto stored = snapshots_.find(snapshot.scope);
    // Sequences are compared only within the lease's epoch. After sequence 90 under epoch 2, a
    // lease at epoch 3 may start again at 1; within one epoch a repeated sequence is refused as
    // well.
    if (stored != snapshots_.end() && stored->second.lease_epoch == lease->second.lease_epoch &&
        stored->second.sequence >= snapshot.sequence) {
        return EnvironmentReportError{StaleSequence{stored->second.sequence, snapshot.sequence}};
    }
    snapshots_.insert_or_assign(snapshot.scope, snapshot);
    return snapshot;
}

EnvironmentLease EnvironmentStateStore::assign(protocol::EnvironmentScope scope, protocol::PlayerId simulator) {
    const std::uint64_t epoch = next_lease_epoch_;
    // Stops at the largest value instead of wrapping to 0, which would put new leases below stored
    // epochs. From there on leases share that epoch, and their sequences continue against the
    // stored one.
    if (next_lease_epoch_ != std::numeric_limits<std::uint64_t>::max()) ++next_lease_epoch_;
    EnvironmentLease lease{scope, simulator, epoch};
    // `lease` already holds its own copy of the scope, so the parameter can be moved into the key.
    leases_.insert_or_assign(std::move(scope), lease);
    return lease;
}

std::optional<EnvironmentLease> EnvironmentStateStore::lease_for(const protocol::EnvironmentScope& scope) const {
    const auto it = leases_.find(scope);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
}

std::vector<protocol::EnvironmentScope> EnvironmentStateStore::clear_player_leases(protocol::PlayerId player) {
    std::vector<protocol::EnvironmentScope> scopes;
    for (auto it = leases_.begin(); it != leases_.end();) {
        if (it->second.simulator == player) {
            // The scope is copied before the erase destroys its key; `erase` then returns the next
            // valid iterator.
            scopes.push_back(it->first);
            it = leases_.erase(it);
        } else {
            ++it;
        }
    }
    return scopes;
}

const protocol::EnvironmentSnapshot* EnvironmentStateStore::snapshot_for(
    const protocol::EnvironmentScope& scope) const {
    const auto it = snapshots_.find(scope);
    // The pointer refers to the stored entry, so a later accepted report for the scope changes
    // what it shows.
    return it == snapshots_.end() ? nullptr : &it->second;
}

std::vector<protocol::EnvironmentScope> EnvironmentStateStore::leased_scopes() const {
    std::vector<protocol::EnvironmentScope> scopes;
    scopes.reserve(leases_.size());
    for (const auto& [scope, lease] : leases_) scopes.push_back(scope);
    return scopes;
}

std::vector<protocol::EnvironmentScope> EnvironmentStateStore::scopes_leased_to(protocol::PlayerId player) const {
    std::vector<protocol::EnvironmentScope> scopes;
    for (const auto& [scope, lease] : leases_) {
        if (lease.simulator == player) scopes.push_back(scope);
    }
    return scopes;
}

bool EnvironmentStateStore::clear_lease_for_scope(const protocol::EnvironmentScope& scope) {
    // False when the scope had no lease.
    return leases_.erase(scope) > 0;
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::EnvironmentReportError>::format(
    const vyr::server::EnvironmentReportError& e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", std::visit(vyr::server::Render{}, e));
}
