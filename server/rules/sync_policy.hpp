// Which quests and global variables players share: the quest and global sync
// policies, and the global names no policy may admit.
//
// A policy is built from plain lists (the start-up code merges the shipped
// baseline names with the operator's configuration, see
// frontend/sync_policy_config.hpp). Names are kept as written; every name
// comparison ignores ASCII letter case and compares other bytes as they are.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/environment_values.hpp"
#include "protocol/expected.hpp"

namespace vyr::server {

enum class QuestPolicyMode : std::uint8_t { AllowList, AllButDenied };
enum class GlobalPolicyMode : std::uint8_t { AllowList, AllButDenied };

std::string_view to_string(QuestPolicyMode mode);
std::string_view to_string(GlobalPolicyMode mode);

// The mode named by `text` with surrounding white space trimmed and ASCII
// letters lower-cased; otherwise "unknown quest policy "...", expected one of
// allow_list, all_but_denied" (the same with "global" for globals).
std::expected<QuestPolicyMode, std::string> quest_policy_mode_from_str(std::string_view text);
std::expected<GlobalPolicyMode, std::string> global_policy_mode_from_str(std::string_view text);

// A set of names as written, looked up without regard to ASCII case.
class NameSet {
public:
    NameSet() = default;
    explicit NameSet(const std::vector<std::string>& names);
    bool contains(std::string_view name) const;
    const std::set<std::string>& names() const { return names_; }
    friend bool operator==(const NameSet& a, const NameSet& b) { return a.names_ == b.names_; }

private:
    std::set<std::string> names_;             // as written
    std::unordered_set<std::string> folded_;  // ASCII letters lower-cased
};

// The plain lists a quest policy is built from.
struct QuestPolicyLists {
    bool enabled = true;
    QuestPolicyMode mode = QuestPolicyMode::AllowList;
    std::vector<std::uint8_t> allowed_types{1, 2, 3, 4, 5};
    std::vector<std::string> allowed_quests;
    std::vector<std::string> denied_quests;
};

class QuestSyncPolicy {
public:
    // Enabled, allow list, the main and faction questline types (1 to 5), and
    // the shipped baseline quests as the allowed names.
    QuestSyncPolicy();
    explicit QuestSyncPolicy(const QuestPolicyLists& lists);

    bool enabled() const { return enabled_; }
    QuestPolicyMode mode() const { return mode_; }
    const std::set<std::uint8_t>& allowed_types() const { return allowed_types_; }
    const NameSet& allowed_quests() const { return allowed_quests_; }
    const NameSet& denied_quests() const { return denied_quests_; }

    // A denied name refuses under either mode; then all-but-denied admits;
    // then an allowed type or an allowed name admits. `enabled` is not read.
    bool allows(const protocol::QuestProgress& progress) const;

    friend bool operator==(const QuestSyncPolicy&, const QuestSyncPolicy&) = default;

private:
    bool enabled_ = true;
    QuestPolicyMode mode_ = QuestPolicyMode::AllowList;
    std::set<std::uint8_t> allowed_types_;
    NameSet allowed_quests_;
    NameSet denied_quests_;
};

// The plain lists a global policy is built from.
struct GlobalPolicyLists {
    bool enabled = true;
    GlobalPolicyMode mode = GlobalPolicyMode::AllowList;
    std::vector<std::string> allowed_globals;
    std::vector<std::string> denied_globals;
};

class GlobalSyncPolicy {
public:
    // Enabled, allow list, the shipped baseline globals as the allowed names.
    GlobalSyncPolicy();
    explicit GlobalSyncPolicy(const GlobalPolicyLists& lists);

    bool enabled() const { return enabled_; }
    GlobalPolicyMode mode() const { return mode_; }
    const NameSet& allowed_globals() const { return allowed_globals_; }
    const NameSet& denied_globals() const { return denied_globals_; }

    // The game's calendar and clock globals belong to the environment
    // simulator's lease, and the companion global to each player's own game:
    // never shared, whatever a policy says. Whole names, ASCII case ignored.
    static bool is_reserved(std::string_view editor_id);

    // A denied name refuses; then all-but-denied admits; then an allowed name
    // admits. Reads neither `enabled` nor the reserved names.
    bool allows(std::string_view editor_id) const;

    friend bool operator==(const GlobalSyncPolicy&, const GlobalSyncPolicy&) = default;

private:
    bool enabled_ = true;
    GlobalPolicyMode mode_ = GlobalPolicyMode::AllowList;
    NameSet allowed_globals_;
    NameSet denied_globals_;
};

// Both policies, as start-up installs them.
struct SyncPolicies {
    QuestSyncPolicy quests;
    GlobalSyncPolicy globals;
};

}  // namespace vyr::server
