// The quest and global-variable names every sync policy starts from: the
// storyline quests shipped as shared by default and the globals they test.
#pragma once

#include <string>
#include <vector>

namespace vyr::server {

struct SyncPolicyNames {
    std::vector<std::string> quests;   // quest editor ids
    std::vector<std::string> globals;  // global-variable editor ids, none of them reserved
};

// The shipped baseline names. Read afresh at every call; every call gives the
// same lists.
SyncPolicyNames baseline_sync_policy_names();

}  // namespace vyr::server
