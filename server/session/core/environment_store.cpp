#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "session/core/environment_store.hpp"

namespace vyr::server {

namespace {

using namespace environment_errors;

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
    std::string operator()(const TooManyNewScopes& e) const {
        return fmt::format("TooManyNewScopes {{ per_minute: {} }}", e.per_minute);
    }
    std::string operator()(const ScopeTableFull& e) const {
        return fmt::format("ScopeTableFull {{ max_scopes: {} }}", e.max_scopes);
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
        if (above > store.next_lease_epoch_) store.next_lease_epoch_ = above;
        // A save may name a scope twice; the newest report wins whatever the
        // list order: the higher epoch, then the higher sequence within it.
        const auto stored = store.snapshots_.find(snapshot.scope);
        if (stored == store.snapshots_.end()) {
            // A save holds at most the bound, as written; the scopes of a
            // hand-made one past it are not loaded.
            if (store.snapshots_.size() >= max_scopes && !snapshot.scope.is_global_time()) continue;
            store.store(std::move(snapshot), false);
        } else if (snapshot.lease_epoch > stored->second.snapshot.lease_epoch ||
                   (snapshot.lease_epoch == stored->second.snapshot.lease_epoch &&
                    snapshot.sequence > stored->second.snapshot.sequence)) {
            stored->second.snapshot = std::move(snapshot);
        }
    }
    return store;
}

std::vector<protocol::EnvironmentSnapshot> EnvironmentStateStore::snapshots() const {
    std::vector<protocol::EnvironmentSnapshot> out;
    out.reserve(snapshots_.size());
    for (const auto& [scope, stored] : snapshots_) out.push_back(stored.snapshot);
    std::ranges::sort(out, {}, &protocol::EnvironmentSnapshot::scope);
    return out;
}

void EnvironmentStateStore::store(protocol::EnvironmentSnapshot snapshot, bool under_current_lease) {
    const auto stored = snapshots_.find(snapshot.scope);
    if (stored != snapshots_.end()) {
        if (!stored->first.is_global_time()) recency_.splice(recency_.end(), recency_, stored->second.recency);
        stored->second.snapshot = std::move(snapshot);
        stored->second.under_current_lease = under_current_lease;
        return;
    }
    auto scope = snapshot.scope;
    const auto added = snapshots_.emplace(std::move(scope), Stored{std::move(snapshot), {}, under_current_lease}).first;
    if (!added->first.is_global_time()) added->second.recency = recency_.insert(recency_.end(), &added->first);
}

bool EnvironmentStateStore::evict_one(NewScopeRoom* room) {
    for (auto it = recency_.begin(); it != recency_.end(); ++it) {
        const protocol::EnvironmentScope& scope = **it;
        if (leases_.contains(scope)) continue;
        if (room != nullptr && room->occupied && room->occupied(scope)) continue;
        if (room != nullptr) room->evicted = scope;
        // The list entry points into the map node: unlink it first.
        const protocol::EnvironmentScope key = scope;
        recency_.erase(it);
        snapshots_.erase(key);
        return true;
    }
    return false;
}

std::variant<protocol::EnvironmentSnapshot, EnvironmentReportError> EnvironmentStateStore::apply_report(
    protocol::PlayerId reporter, protocol::EnvironmentSnapshot snapshot, NewScopeRoom* room) {
    const auto lease = leases_.find(snapshot.scope);
    if (lease == leases_.end()) return EnvironmentReportError{NoLease{}};
    if (lease->second.simulator != reporter) return EnvironmentReportError{NotSimulator{lease->second.simulator}};
    if (lease->second.lease_epoch != snapshot.lease_epoch) {
        return EnvironmentReportError{StaleLease{lease->second.lease_epoch, snapshot.lease_epoch}};
    }
    const auto stored = snapshots_.find(snapshot.scope);
    if (stored != snapshots_.end() && stored->second.under_current_lease &&
        stored->second.snapshot.sequence >= snapshot.sequence) {
        return EnvironmentReportError{StaleSequence{stored->second.snapshot.sequence, snapshot.sequence}};
    }
    if (stored == snapshots_.end() && !snapshot.scope.is_global_time()) {
        // A new scope: the reporter's share first, so a refusal for it
        // drops nothing; the share is counted per minute of the clock.
        const std::uint64_t minute = (room != nullptr ? room->now_secs : 0) / 60;
        if (!new_scope_windows_.take_slot(reporter, minute)) {
            return EnvironmentReportError{TooManyNewScopes{new_scopes_per_minute}};
        }
        if (snapshots_.size() >= max_scopes && !evict_one(room)) {
            return EnvironmentReportError{ScopeTableFull{max_scopes}};
        }
    }
    store(snapshot, true);
    return snapshot;
}

EnvironmentLease EnvironmentStateStore::assign(protocol::EnvironmentScope scope, protocol::PlayerId simulator) {
    const std::uint64_t epoch = next_lease_epoch_;
    if (next_lease_epoch_ != std::numeric_limits<std::uint64_t>::max()) ++next_lease_epoch_;
    EnvironmentLease lease{scope, simulator, epoch};
    // The new holder's reports are ordered among themselves only: its first
    // one replaces the stored snapshot whatever the sequences, even when the
    // epoch stopped at its last value and equals the stored one.
    if (const auto stored = snapshots_.find(scope); stored != snapshots_.end()) {
        stored->second.under_current_lease = false;
    }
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
    return it == snapshots_.end() ? nullptr : &it->second.snapshot;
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
    return leases_.erase(scope) > 0;
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::EnvironmentReportError>::format(
    const vyr::server::EnvironmentReportError& e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", std::visit(vyr::server::Render{}, e));
}
