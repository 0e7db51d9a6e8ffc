// The activation policy: which bases two small documents admit, and how a
// policy decides on one reported base.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game_data/activation_policy.hpp"

namespace vyr::server {
namespace {

using ::testing::UnorderedElementsAre;

AllowedBase game(std::uint32_t id) { return AllowedBase{"Game.dat", id}; }

// SafeA and SafeB are listed scripts; Quest is not. Base 3 is also recorded
// as reviewed and held back, which must change nothing.
constexpr const char* policy_text = R"({
  "_comment": ["small policy"],
  "allowed_activation_scripts": [{"script": "SafeA"}, {"script": "SafeB", "reviewed": "2026-01-01"}],
  "allowed_activation_bases": [
    {"plugin": "Game.dat", "local_form_id": 4, "why_a_base_and_not_the_script": "reviewed in place"},
    {"plugin": "Game.dat", "local_form_id": 5},
    {"plugin": "Mod.esp", "local_form_id": 7}
  ],
  "reviewed_not_admitted": [
    {"plugin": "Game.dat", "local_form_id": 1, "held_back": "x"},
    {"script": "SafeA", "reviewed": "2026-01-01", "held_back": "y"}
  ]
})";

constexpr const char* base_scripts_text = R"({
  "base_scripts": [
    {"plugin": "Game.dat", "local_form_id": 1, "scripts": ["SafeA"], "editor_id": "One", "record": "ACTI"},
    {"plugin": "Game.dat", "local_form_id": 2, "scripts": ["safea", "SAFEB"]},
    {"plugin": "Game.dat", "local_form_id": 3, "scripts": ["SafeA", "Quest"]},
    {"plugin": "Game.dat", "local_form_id": 4, "scripts": []},
    {"plugin": "Game.dat", "local_form_id": 5, "scripts": ["Quest"]},
    {"plugin": "Game.dat", "local_form_id": 6, "scripts": ["Quest"]},
    {"plugin": "Game.dat", "local_form_id": 8, "scripts": []},
    {"plugin": "Game.dat", "local_form_id": 9, "scripts": ["Quest", "SafeA"]}
  ]
})";

TEST(ActivationPolicyDocuments, EveryScriptMustBeListedOrTheBaseListedAlone) {
    const auto allowed = baseline_allowed_bases(policy_text, base_scripts_text);
    ASSERT_TRUE(allowed.has_value()) << fmt::format("{}", allowed.error());
    // 1: its script is listed. 2: listed when case is ignored. 4: no scripts
    // but listed as a base. 5: an unlisted script but listed as a base.
    // Mod.esp 7: listed as a base, not in the generated list at all.
    // Out: 3 and 9 (one unlisted script each), 6 (unlisted), 8 (no scripts).
    EXPECT_THAT(*allowed, UnorderedElementsAre(game(1), game(2), game(4), game(5), AllowedBase{"Mod.esp", 7}));
}

TEST(ActivationPolicyDocuments, ACuratedDocumentWithoutListsAdmitsNothing) {
    const auto allowed = baseline_allowed_bases("{}", base_scripts_text);
    ASSERT_TRUE(allowed.has_value());
    EXPECT_TRUE(allowed->empty());
}

TEST(ActivationPolicyDocuments, TheCuratedDocumentIsReadFirst) {
    // Both are malformed; only the curated one is reported.
    const auto both = baseline_allowed_bases("{} x", "[]");
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().document, ActivationDocument::Policy);

    const auto generated = baseline_allowed_bases("{}", "{}");
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(fmt::format("{}", generated.error()),
              "embedded activation_base_scripts.json is malformed: the document: missing key \"base_scripts\"");
}

TEST(ActivationPolicy, Decisions) {
    struct Case {
        const char* name;
        AllowedBaseSet allowed;
        AllowedBaseSet denied;
        std::optional<AllowedBase> base;
        bool allows;
    };
    const std::vector<Case> cases = {
        {"allowed base", {game(1), game(2)}, {}, game(1), true},
        {"base not allowed", {game(1)}, {}, game(2), false},
        {"no base", {game(1)}, {}, std::nullopt, false},
        {"no base, empty policy", {}, {}, std::nullopt, false},
        {"new policy", {}, {}, game(1), false},
        {"empty allowed set whatever is denied", {}, {game(2)}, game(1), false},
        {"in both sets", {game(1)}, {game(1)}, game(1), false},
        {"denied set holds another base", {game(1)}, {game(2)}, game(1), true},
        {"plugin differing in case", {game(1)}, {}, AllowedBase{"game.dat", 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ActivationPolicy(c.allowed, c.denied).allows(c.base), c.allows);
    }
    EXPECT_FALSE(ActivationPolicy{}.allows(game(1)));
}

}  // namespace
}  // namespace vyr::server
