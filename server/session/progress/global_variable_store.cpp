/*
 * Decides which reported global values are accepted and gives each accepted one the next server
 * sequence. A store can be rebuilt from saved records, which also moves the counter past the
 * sequences they carry. Reports then pass a chain of checks before anything is written, and
 * `records` lists the outcome in sequence order.
 */
#include "session/progress/global_variable_store.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace vyr::server {

namespace {

using protocol::GlobalVariableRejectReason;

}  // namespace

std::string_view to_string(GlobalVariableRejectReason reason) {
    switch (reason) {
    case GlobalVariableRejectReason::SyncDisabled: return "SyncDisabled";
    case GlobalVariableRejectReason::PolicyDenied: return "PolicyDenied";
    case GlobalVariableRejectReason::Reserved: return "Reserved";
    case GlobalVariableRejectReason::NotFinite: return "NotFinite";
    case GlobalVariableRejectReason::Duplicate: return "Duplicate";
    case GlobalVariableRejectReason::StaleSequence: return "StaleSequence";
    }
    // Reached only by a value outside the listed enumerators.
    return "Unknown";
}

GlobalVariableStore GlobalVariableStore::from_records(GlobalSyncPolicy policy,
                                                      std::vector<protocol::GlobalVariableRecord> records) {
    GlobalVariableStore store;
    store.policy_ = std::move(policy);
    for (protocol::GlobalVariableRecord& saved : records) {
        const protocol::GlobalVariableValue& value = saved.value;
        if (GlobalSyncPolicy::is_reserved(value.editor_id) || !store.policy_.allows(value.editor_id) ||
            !std::isfinite(value.value)) {
            continue;
        }
        // A full table still takes a new record of a global it already holds, since that adds no
        // entry.
        if (!store.variables_.contains(value.global) && store.variables_.size() >= max_globals) continue;
        // Keeps the counter above every sequence kept: saved sequences 7 and then 3 leave it at 8.
        // The largest value has no successor, so it marks the counter as spent instead of wrapping
        // to 0.
        if (saved.server_sequence == std::numeric_limits<std::uint64_t>::max()) {
            store.next_sequence_ = saved.server_sequence;
            store.sequences_spent_ = true;
        } else if (saved.server_sequence >= store.next_sequence_) {
            store.next_sequence_ = saved.server_sequence + 1;
        }
        // Copied first because `value` refers into `saved`, which the next line moves from.
        const protocol::SyncFormId global = value.global;
        store.variables_.insert_or_assign(global, std::move(saved));
    }
    return store;
}

// The order of the checks decides which reason the reporter gets when several apply; a reserved
// name, for instance, is reported as reserved even if the policy would deny it too.
std::variant<protocol::GlobalVariableRecord, GlobalRefusal> GlobalVariableStore::report(
    protocol::PlayerId player, protocol::GlobalVariableValue value) {
    if (!policy_.enabled()) return GlobalRefusal{GlobalVariableRejectReason::SyncDisabled};
    if (GlobalSyncPolicy::is_reserved(value.editor_id)) return GlobalRefusal{GlobalVariableRejectReason::Reserved};
    if (!policy_.allows(value.editor_id)) return GlobalRefusal{GlobalVariableRejectReason::PolicyDenied};
    if (!std::isfinite(value.value)) return GlobalRefusal{GlobalVariableRejectReason::NotFinite};
    // Only a lower number is stale. After 5, a report numbered 4 is refused and another 5 goes on
    // to the next checks.
    if (const auto last = last_local_sequence_.find(player);
        last != last_local_sequence_.end() && value.local_sequence < last->second) {
        return GlobalRefusal{GlobalVariableRejectReason::StaleSequence};
    }
    const auto stored = variables_.find(value.global);
    if (stored != variables_.end()) {
        // The bit pattern decides: 0.0 over -0.0 is a change.
        if (std::bit_cast<std::uint32_t>(stored->second.value.value) == std::bit_cast<std::uint32_t>(value.value)) {
            return GlobalRefusal{GlobalVariableRejectReason::Duplicate};
        }
    } else if (variables_.size() >= max_globals) {
        return GlobalRefusal{GlobalVariableRejectReason::PolicyDenied, true};
    }
    if (sequences_spent_) return GlobalRefusal{GlobalVariableRejectReason::PolicyDenied, false, true};
    const std::uint64_t sequence = next_sequence_;
    // The last sequence is still handed out, once; the flag refuses the reports after it.
    if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        sequences_spent_ = true;
    } else {
        ++next_sequence_;
    }
    // Reached only by accepted reports, so a refused one does not raise the player's last local
    // sequence.
    last_local_sequence_.insert_or_assign(player, value.local_sequence);
    const protocol::SyncFormId global = value.global;
    protocol::GlobalVariableRecord record{std::move(value), player, sequence};
    // `stored` is still valid here, as nothing has touched `variables_` since the lookup.
    if (stored != variables_.end()) {
        stored->second = record;
    } else {
        variables_.emplace(global, record);
    }
    return record;
}

std::vector<protocol::GlobalVariableRecord> GlobalVariableStore::records() const {
    std::vector<protocol::GlobalVariableRecord> out;
    out.reserve(variables_.size());
    for (const auto& [global, record] : variables_) out.push_back(record);
    // The map has no useful order, so the records are sorted by the sequence they were given.
    std::ranges::sort(out, {}, &protocol::GlobalVariableRecord::server_sequence);
    return out;
}

}  // namespace vyr::server
