// The quest and global sync policies: which names and types they admit, the
// reserved globals, letter case, and the mode words.
#include <gtest/gtest.h>

#include "rules/sync_policy.hpp"

namespace vyr::server {
namespace {

// Checks which quests and globals the sync policies let through and how the words for their modes
// are read. A policy is built from its lists, and then tables of names, and of types for quests,
// are put to `allows`, where a denied name beats whatever else would admit it. Names compare
// whole, with ASCII letter case ignored. The reserved globals and the enabled switch stand apart
// from `allows`, so both are tested separately.
protocol::QuestProgress quest(std::string editor_id, std::uint8_t type) {
    protocol::QuestProgress p;
    p.quest = protocol::SyncFormId{"Base.esm", 0x100};
    p.editor_id = std::move(editor_id);
    p.quest_type = type;
    return p;
}

TEST(QuestSyncPolicy, DecidesByDeniedNameThenModeThenTypeThenAllowedName) {
    // "Both" stands in the allowed and the denied list to show which one wins, and "noisyquest" is
    // stored in small letters to show that stored names fold as well as reported ones.
    const QuestSyncPolicy allow_list(QuestPolicyLists{.enabled = true,
                                                      .mode = QuestPolicyMode::AllowList,
                                                      .allowed_types = {1, 2},
                                                      .allowed_quests = {"SideStory", "Both"},
                                                      .denied_quests = {"noisyquest", "Both"}});
    // The allowed lists are empty on purpose: in this mode they are not needed, so type 9 passes
    // on an unlisted name.
    const QuestSyncPolicy all_but_denied(QuestPolicyLists{.enabled = true,
                                                          .mode = QuestPolicyMode::AllButDenied,
                                                          .allowed_types = {},
                                                          .allowed_quests = {},
                                                          .denied_quests = {"NoisyQuest", "Ärger"}});
    struct Case {
        const char* name;
        // A reference, so the policies must outlive the table; they are declared ahead of it in
        // the same test.
        const QuestSyncPolicy& policy;
        std::string editor_id;
        std::uint8_t type;
        bool allowed;
    };
    // Under the allow list, type or name is enough: "SideStory" of type 7 passes by name though
    // the types are {1, 2}. A denied name fails even with a good type, as "NOISYQUEST" of type 1
    // does. In "äRGER" the first letter differs in its bytes from the stored "Ä", so it is not the
    // denied name and passes.
    const std::vector<Case> cases = {
        {"allowed type", allow_list, "MQ01", 1, true},
        {"type not allowed, name unknown", allow_list, "Misc01", 6, false},
        {"allowed name of another type", allow_list, "SideStory", 7, true},
        {"allowed name in other letter case", allow_list, "SIDESTORY", 7, true},
        {"denied name written small, reported in capitals", allow_list, "NOISYQUEST", 1, false},
        {"a name both allowed and denied is denied", allow_list, "both", 1, false},
        {"all but denied: any type", all_but_denied, "Anything", 9, true},
        {"all but denied: denied in other case", all_but_denied, "noisyQUEST", 1, false},
        // Only ASCII letters fold; other bytes compare as they are.
        {"non-ASCII letters compare byte for byte", all_but_denied, "äRGER", 1, true},
        {"non-ASCII exact, ASCII folded", all_but_denied, "ÄrGER", 1, false},
        {"a longer name is another name", all_but_denied, "NoisyQuest2", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.policy.allows(quest(c.editor_id, c.type)), c.allowed);
    }
}

TEST(QuestSyncPolicy, DefaultAdmitsTheStorylineTypesOnlyAndAllowsIgnoresEnabled) {
    const QuestSyncPolicy defaults;
    EXPECT_TRUE(defaults.enabled());
    EXPECT_EQ(defaults.mode(), QuestPolicyMode::AllowList);
    EXPECT_EQ(defaults.allowed_types(), (std::set<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(defaults.denied_quests().names().empty());
    for (std::uint8_t type = 0; type <= 10; ++type) {
        // The name is on no list, so the type alone decides: 0 and 6 to 10 fail. The cast to int
        // makes a failure print a number, since a `uint8_t` would print as a character.
        EXPECT_EQ(defaults.allows(quest("Unlisted", type)), type >= 1 && type <= 5) << int(type);
    }
    QuestPolicyLists off;
    off.enabled = false;
    const QuestSyncPolicy disabled(off);
    // Still allowed although the policy is disabled, so a caller that cares about the switch has
    // to ask `enabled()` itself.
    EXPECT_TRUE(disabled.allows(quest("MQ01", 1)));
}

TEST(GlobalSyncPolicy, ReservedNamesAreWholeNamesInAnyLetterCase) {
    struct Case {
        const char* name;
        bool reserved;
    };
    // Neither a prefix ("Game"), a longer name ("GameHourX") nor a leading space makes a match:
    // names are compared as given, without trimming.
    const std::vector<Case> cases = {
        {"GameYear", true},
        {"gamemonth", true},
        {"GAMEDAY", true},
        {"GameHour", true},
        {"GameDaysPassed", true},
        {"timescale", true},
        {"PlayerHasActiveCompanion", true},
        {"GameHourX", false},
        {"Game", false},
        {"", false},
        {" GameHour", false},
        {"MQ01Stage", false},
    };
    for (const Case& c : cases) EXPECT_EQ(GlobalSyncPolicy::is_reserved(c.name), c.reserved) << c.name;
}

TEST(GlobalSyncPolicy, DecidesByDeniedNameThenModeThenAllowedName) {
    // The denied entry is written "both" and the allowed one "Both", so the refusal below also
    // shows that denial wins across letter case.
    const GlobalSyncPolicy allow_list(GlobalPolicyLists{.enabled = true,
                                                        .mode = GlobalPolicyMode::AllowList,
                                                        .allowed_globals = {"ModCounter", "Both"},
                                                        .denied_globals = {"both"}});
    const GlobalSyncPolicy all_but_denied(GlobalPolicyLists{.enabled = true,
                                                            .mode = GlobalPolicyMode::AllButDenied,
                                                            .allowed_globals = {},
                                                            .denied_globals = {"NoisyGlobal"}});
    struct Case {
        const char* name;
        // Held by reference, so the two policies above must live as long as the table.
        const GlobalSyncPolicy& policy;
        std::string editor_id;
        bool allowed;
    };
    // `allows` says yes to "GameHour" here, so its answer alone does not keep a reserved name out;
    // `is_reserved` is a separate question.
    const std::vector<Case> cases = {
        {"allowed name", allow_list, "ModCounter", true},
        {"allowed name in capitals", allow_list, "MODCOUNTER", true},
        {"unknown name", allow_list, "Other", false},
        {"allowed and denied", allow_list, "Both", false},
        {"all but denied: anything", all_but_denied, "Other", true},
        {"all but denied: denied in small letters", all_but_denied, "noisyglobal", false},
        // `allows` leaves the reserved names to the store.
        {"all but denied: reserved name", all_but_denied, "GameHour", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.policy.allows(c.editor_id), c.allowed);
    }
}

TEST(SyncPolicyMode, WordsAreTrimmedAndLowerCasedAndUnknownOnesNamed) {
    EXPECT_EQ(quest_policy_mode_from_str("allow_list"), QuestPolicyMode::AllowList);
    EXPECT_EQ(quest_policy_mode_from_str("  All_But_Denied\t"), QuestPolicyMode::AllButDenied);
    // The leading character is a no-break space, so trimming covers more than ASCII white space.
    EXPECT_EQ(global_policy_mode_from_str("\u00A0ALLOW_LIST\n"), GlobalPolicyMode::AllowList);
    // The message quotes the word after trimming and lower-casing, not as typed, and escapes the
    // quotes inside it: Deny "All" comes back as deny \"all\".
    EXPECT_EQ(quest_policy_mode_from_str(" Deny \"All\" "),
              std::unexpected(std::string(
                  "unknown quest policy \"deny \\\"all\\\"\", expected one of allow_list, all_but_denied")));
    // White space is trimmed at the ends but not turned into an underscore inside, so "allow list"
    // is not "allow_list".
    EXPECT_EQ(global_policy_mode_from_str("allow list"),
              std::unexpected(
                  std::string("unknown global policy \"allow list\", expected one of allow_list, all_but_denied")));
}

}  // namespace
}  // namespace vyr::server
