/*
 * Turns the quest and globals sections of the configuration into sync policy objects. Each
 * section's mode text is parsed first, and only a valid mode lets the name lists be assembled and
 * handed to the policy. The strict functions return the error text, while the effective ones build
 * on them and fall back to a default-constructed policy, so their callers have no failure to
 * handle.
 */
#include "frontend/sync_policy_config.hpp"

#include <utility>

#include "rules/sync_policy_names.hpp"

namespace vyr::server {

namespace {

// Takes the baseline by value and appends to that copy, so the caller's list stays as it was.
// Duplicates are kept: {A, B} with {B, C} gives {A, B, B, C}.
std::vector<std::string> joined(std::vector<std::string> baseline, const std::vector<std::string>& extra) {
    baseline.insert(baseline.end(), extra.begin(), extra.end());
    return baseline;
}

}  // namespace

std::expected<QuestSyncPolicy, std::string> quest_sync_policy(const Config& config) {
    const QuestsConfig& section = config.quests;
    auto mode = quest_policy_mode_from_str(section.policy);
    if (!mode) return std::unexpected("quests.policy: " + mode.error());
    return QuestSyncPolicy(QuestPolicyLists{
        .enabled = section.enabled,
        .mode = *mode,
        .allowed_types = section.allowed_types,
        .allowed_quests = joined(baseline_sync_policy_names().quests, section.extra_allowed_quests),
        .denied_quests = section.denied_quests,
    });
}

std::expected<GlobalSyncPolicy, std::string> global_sync_policy(const Config& config) {
    const GlobalsConfig& section = config.globals;
    auto mode = global_policy_mode_from_str(section.policy);
    if (!mode) return std::unexpected("globals.policy: " + mode.error());
    return GlobalSyncPolicy(GlobalPolicyLists{
        .enabled = section.enabled,
        .mode = *mode,
        .allowed_globals = joined(baseline_sync_policy_names().globals, section.extra_allowed_globals),
        .denied_globals = section.denied_globals,
    });
}

QuestSyncPolicy effective_quest_sync_policy(const Config& config) {
    auto policy = quest_sync_policy(config);
    // The error text is dropped here; a caller that must report a bad mode needs the strict
    // function.
    return policy ? std::move(*policy) : QuestSyncPolicy{};
}

GlobalSyncPolicy effective_global_sync_policy(const Config& config) {
    auto policy = global_sync_policy(config);
    return policy ? std::move(*policy) : GlobalSyncPolicy{};
}

SyncPolicies effective_sync_policies(const Config& config) {
    return SyncPolicies{effective_quest_sync_policy(config), effective_global_sync_policy(config)};
}

}  // namespace vyr::server
