#include "session/sync_policy_names.hpp"

namespace vyr::server {

SyncPolicyNames baseline_sync_policy_names() {
    // The shipped lists are host-game data compiled into the program as a
    // document of their own; until that document is read here, the baseline
    // is empty, so the default policies admit quests by type only and no
    // global unless the configuration names it.
    return {};
}

}  // namespace vyr::server
