#include "rules/sync_policy_names.hpp"

#include "game_data/sync_policy_baseline.hpp"

namespace vyr::server {

SyncPolicyNames baseline_sync_policy_names() {
    // Read once from the compiled-in document (a malformed one stops the
    // process the first time, which start-up is); the sets are ordered, so
    // every call gives the same lists in the same order.
    const SyncPolicyBaseline baseline = SyncPolicyBaseline::embedded();
    return SyncPolicyNames{{baseline.quests.begin(), baseline.quests.end()},
                           {baseline.globals.begin(), baseline.globals.end()}};
}

}  // namespace vyr::server
