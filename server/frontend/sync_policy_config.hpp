// The quest and global sync policies the configuration asks for: the shipped
// baseline names with the operator's extra names added, and the operator's
// denied names and mode.
#pragma once

#include <string>

#include "config/config.hpp"
#include "protocol/expected.hpp"
#include "rules/sync_policy.hpp"

namespace vyr::server {

// From `[quests]`: the mode read as `quest_policy_mode_from_str`, the allowed
// types, the baseline quests plus `extra_allowed_quests`, and `denied_quests`.
// A bad mode fails with "quests.policy: " and the mode's error.
std::expected<QuestSyncPolicy, std::string> quest_sync_policy(const Config& config);
// From `[globals]` the same way, without types; "globals.policy: " on a bad
// mode.
std::expected<GlobalSyncPolicy, std::string> global_sync_policy(const Config& config);

// The same, or the default policy when the section does not convert (which a
// configuration that passed validation never does).
QuestSyncPolicy effective_quest_sync_policy(const Config& config);
GlobalSyncPolicy effective_global_sync_policy(const Config& config);
SyncPolicies effective_sync_policies(const Config& config);

}  // namespace vyr::server
