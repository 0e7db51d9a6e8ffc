// Reading the compiled-in data documents: the rules every reader follows
// (repeated keys, wrong types, form ids out of range, trailing text), shown
// on small documents, and what the shipped synthetic documents hold.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game_data/activation_policy.hpp"
#include "game_data/sync_policy_baseline.hpp"

namespace vyr::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds small JSON texts to the three document readers and compares the fault they report or the
// values they return. Doc picks the reader, fault_of reduces its outcome to an optional fault
// text, and the ReadCase table runs the shared reading rules through that one function. Separate
// tests cover what a successful read keeps, how errors are printed, how SyncPolicyBaseline builds
// its sets and how read_or_stop ends the process. The last two tests count entries in the
// compiled-in documents and are skipped unless the synthetic ones are built in, since the counts
// hold for those alone.
enum class Doc { Policy, BaseScripts, SyncData };

// The reader's fault, or none when the document reads.
std::optional<std::string> fault_of(Doc doc, const std::string& text) {
    // There is no default label, so a compiler can warn when a new Doc value has no case here.
    switch (doc) {
    case Doc::Policy:
        // The result lives only inside this if statement, so its error is formatted into a string
        // of its own before it goes away.
        if (auto r = parse_activation_policy(text); !r) return fmt::format("{}", r.error());
        return std::nullopt;
    case Doc::BaseScripts:
        if (auto r = parse_base_scripts(text); !r) return fmt::format("{}", r.error());
        return std::nullopt;
    case Doc::SyncData:
        if (auto r = SyncPolicyBaseline::read(text); !r) return fmt::format("{}", r.error());
        return std::nullopt;
    }
    // Reached only by a value outside the three enumerators, since each case returns by itself.
    return std::nullopt;
}

struct ReadCase {
    const char* name;
    Doc doc;
    // Owns its text because with_form_id builds some documents at run time; a pointer into that
    // temporary string would dangle once the row was made.
    std::string text;
    const char* fault;  // a part of the fault text; null: the document reads
};

TEST(DataDocuments, ReadingRules) {
    // Stops just before the number, which is why local_form_id is the last key: the id can be
    // appended and the brackets closed after it.
    const std::string base_head = R"({"base_scripts": [{"plugin": "Game.dat", "scripts": ["S"], "local_form_id": )";
    // Takes the id as JSON source text, not as a number, so that spellings such as 7.0, 1e3 and a
    // quoted "7" reach the reader unchanged.
    const auto with_form_id = [&](const std::string& id) { return base_head + id + "}]}"; };
    // The form id rows sit on the edges of 32 bits. 4294967295 is the largest value that fits;
    // 4294967296 cut to 32 bits would be 0, and 36893488147419103232, which is 2 to the power 65,
    // would be 0 even after wrapping at 64 bits. As 0 is itself accepted, a reader that wrapped
    // would quietly take both. The repeated-key rows show that the check is made per object and
    // also inside values that are otherwise skipped.
    const std::vector<ReadCase> cases = {
        // Whole documents.
        {"empty curated document", Doc::Policy, "{}", nullptr},
        {"not json", Doc::Policy, "allowed", "embedded activation_policy.json is malformed: "},
        {"top level is not an object", Doc::Policy, "[]", "the document: expected an object, found array"},
        {"trailing whitespace", Doc::Policy, "{}\n \t\r\n", nullptr},
        {"trailing text", Doc::Policy, "{} x", "malformed"},
        {"a second object", Doc::SyncData, "{}{}", "the embedded sync policy data must be valid json: "},
        {"trailing comma-separated value", Doc::BaseScripts, R"({"base_scripts": []}, 1)", "malformed"},
        // Repeated keys, wherever the object is.
        {"top-level key twice", Doc::Policy, R"({"allowed_activation_scripts": [], "allowed_activation_scripts": []})",
         R"(duplicate key "allowed_activation_scripts")"},
        {"key twice in a record", Doc::Policy,
         R"({"allowed_activation_bases": [{"plugin": "A", "plugin": "B", "local_form_id": 1}]})",
         R"(duplicate key "plugin")"},
        {"key twice inside a skipped value", Doc::BaseScripts,
         R"({"_comment": {"note": 1, "note": 2}, "base_scripts": []})", R"(duplicate key "note")"},
        {"quests twice", Doc::SyncData, R"({"quests": ["A"], "quests": ["B"]})",
         R"(valid json: duplicate key "quests")"},
        {"equal keys in sibling objects", Doc::Policy,
         R"({"allowed_activation_scripts": [{"script": "A"}, {"script": "B"}]})", nullptr},
        // Skipped keys, whatever their value.
        {"unread keys of any type", Doc::Policy,
         R"({"_comment": null, "reviewed_not_admitted": 5, "allowed_activation_scripts": [{"script": "A", "residue": {"x": [1.5]}}]})",
         nullptr},
        {"sync data's comment and source", Doc::SyncData,
         R"({"_comment": {"a": [true]}, "generated_from": 7, "quests": [], "globals": []})", nullptr},
        // Required keys and types.
        {"generated document without its list", Doc::BaseScripts, "{}", R"(missing key "base_scripts")"},
        {"record without scripts", Doc::BaseScripts, R"({"base_scripts": [{"plugin": "A", "local_form_id": 1}]})",
         R"(base_scripts[0]: missing key "scripts")"},
        {"base without form id", Doc::Policy, R"({"allowed_activation_bases": [{"plugin": "A"}]})",
         R"(missing key "local_form_id")"},
        {"script record without its name", Doc::Policy, R"({"allowed_activation_scripts": [{"reviewed": "x"}]})",
         R"(missing key "script")"},
        {"script name not a string", Doc::Policy, R"({"allowed_activation_scripts": [{"script": 5}]})",
         "allowed_activation_scripts[0].script: expected a string, found number"},
        {"list is an object", Doc::Policy, R"({"allowed_activation_bases": {}})",
         "allowed_activation_bases: expected an array, found object"},
        {"plugin not a string", Doc::Policy, R"({"allowed_activation_bases": [{"plugin": null, "local_form_id": 1}]})",
         "allowed_activation_bases[0].plugin: expected a string"},
        {"a script that is not a string", Doc::BaseScripts,
         R"({"base_scripts": [{"plugin": "A", "local_form_id": 1, "scripts": ["S", 2]}]})",
         "base_scripts[0].scripts[1]: expected a string"},
        {"globals not a list", Doc::SyncData, R"({"globals": "GameHour"})", "globals: expected an array"},
        {"globals holding a number", Doc::SyncData, R"({"globals": ["A", 1]})", "globals[1]: expected a string"},
        {"quests absent, globals absent", Doc::SyncData, R"({"_comment": "x"})", nullptr},
        // Form ids.
        {"form id 0", Doc::BaseScripts, with_form_id("0"), nullptr},
        {"largest form id", Doc::BaseScripts, with_form_id("4294967295"), nullptr},
        {"form id above 32 bits", Doc::BaseScripts, with_form_id("4294967296"), "4294967296 is not a form id"},
        {"form id beyond 64 bits", Doc::BaseScripts, with_form_id("36893488147419103232"), "is not a form id"},
        {"negative form id", Doc::BaseScripts, with_form_id("-1"), "-1 is not a form id"},
        {"fractional form id", Doc::BaseScripts, with_form_id("1.5"), "1.5 is not a form id"},
        {"form id with a fraction of zero", Doc::BaseScripts, with_form_id("7.0"), "is not a form id"},
        {"form id with an exponent", Doc::BaseScripts, with_form_id("1e3"), "is not a form id"},
        {"form id as text", Doc::BaseScripts, with_form_id(R"("7")"), "expected a form id, found string"},
    };
    for (const ReadCase& c : cases) {
        // Names the row in any failure below, as the rows share the same checks.
        SCOPED_TRACE(c.name);
        const std::optional<std::string> fault = fault_of(c.doc, c.text);
        // Null has to be handled first, because HasSubstr would build a string from it.
        if (c.fault == nullptr) {
            // Comparing with nullopt, and not just asking has_value(), makes a failure print the
            // unexpected fault.
            EXPECT_EQ(fault, std::nullopt);
        } else {
            ASSERT_TRUE(fault.has_value());
            // Only a part is compared, so the wording that follows "malformed: " is left
            // unchecked.
            EXPECT_THAT(*fault, HasSubstr(c.fault));
        }
    }
}

TEST(DataDocuments, ReadValuesAreKeptAsWritten) {
    const auto policy = parse_activation_policy(R"({
        "allowed_activation_scripts": [{"script": "SafeA"}, {"script": "safeb"}],
        "allowed_activation_bases": [{"plugin": "Mod.esp", "local_form_id": 4294967295}]})");
    ASSERT_TRUE(policy.has_value()) << fmt::format("{}", policy.error());
    // The lower-case "safeb" is kept as it is: reading does not fold case, so ignoring case is
    // left to the code that matches scripts against this list.
    EXPECT_THAT(policy->allowed_activation_scripts, ElementsAre(AllowedScript{"SafeA"}, AllowedScript{"safeb"}));
    // The largest id must arrive whole, without turning negative or being cut.
    EXPECT_THAT(policy->allowed_activation_bases, ElementsAre(AllowedBase{"Mod.esp", 4294967295u}));

    const auto generated =
        parse_base_scripts(R"({"base_scripts": [{"plugin": "Game.dat", "local_form_id": 9, "scripts": ["B", "A"]}]})");
    ASSERT_TRUE(generated.has_value());
    // Scripts keep the document's order, B before A, unlike the sync policy's names, which are
    // sorted.
    EXPECT_THAT(generated->base_scripts, ElementsAre(BaseScripts{"Game.dat", 9, {"B", "A"}}));
}

TEST(DataDocuments, ErrorsHaveTheirTwoForms) {
    const ActivationPolicyError e{ActivationDocument::BaseScripts, "duplicate key \"x\""};
    // The plain form inserts the description untouched, quotes included.
    EXPECT_EQ(fmt::format("{}", e), "embedded activation_base_scripts.json is malformed: duplicate key \"x\"");
    // The debug form prints the description as a quoted string, so its inner quotes gain
    // backslashes. The expected text is a raw literal, which means those backslashes are really
    // part of the output.
    EXPECT_EQ(fmt::format("{:?}", e),
              R"(Malformed { document: "activation_base_scripts.json", description: "duplicate key \"x\"" })");
    EXPECT_EQ(fmt::format("{:?}", SyncPolicyDataError{"x"}), R"(SyncPolicyDataError { description: "x" })");
}

// ---- The sync policy baseline ----------------------------------------------------

TEST(SyncPolicyBaseline, ListsBecomeOrderedSetsOfTheNamesAsWritten) {
    const auto baseline =
        SyncPolicyBaseline::read(R"({"quests": ["MQ02", "mq01", "MQ01", "MQ02"], "globals": ["b", "B", "a"]})");
    ASSERT_TRUE(baseline.has_value());
    // By byte value: upper case sorts first; an exact duplicate collapses,
    // names differing in case stay apart.
    EXPECT_THAT(baseline->quests, ElementsAre("MQ01", "MQ02", "mq01"));
    // B is byte 66, a is 97 and b is 98, hence this order; sorting without regard to case would
    // put a first.
    EXPECT_THAT(baseline->globals, ElementsAre("B", "a", "b"));

    // A list that is absent reads as an empty set and is no fault.
    const auto globals_only = SyncPolicyBaseline::read(R"({"globals": ["G"]})");
    ASSERT_TRUE(globals_only.has_value());
    EXPECT_TRUE(globals_only->quests.empty());
}

// The threadsafe style starts the test binary afresh for each child process instead of continuing
// from a bare fork, which is unreliable when other threads are running. The setting has to come
// before the first EXPECT_DEATH.
TEST(SyncPolicyBaselineDeathTest, AnUnreadableDocumentStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Runs in a child process, which must end with a failure status and write matching text to
    // stderr; the test process itself carries on.
    EXPECT_DEATH(SyncPolicyBaseline::read_or_stop(R"({"quests": [], "quests": []})"),
                 "the embedded sync policy data must be valid json");
    EXPECT_DEATH(SyncPolicyBaseline::read_or_stop("{} trailing"), "the embedded sync policy data must be valid json");
}

// ---- The shipped documents ---------------------------------------------------------

#if VYR_SHIPPED_GAME_DATA
constexpr bool shipped_data = true;
#else
// An undefined macro counts as 0 in #if, so a build that says nothing skips the shipped-data
// tests. Using a constant, not #if around the tests, keeps their bodies compiled in both builds.
constexpr bool shipped_data = false;
#endif

TEST(ShippedDocuments, SyncPolicyBaselineHoldsTheSyntheticLists) {
    // GTEST_SKIP returns from the test, so nothing below runs on other documents.
    if (!shipped_data) GTEST_SKIP() << "an operator's documents are compiled in";
    const SyncPolicyBaseline baseline = SyncPolicyBaseline::embedded();
    EXPECT_EQ(baseline.quests.size(), 6u);
    EXPECT_EQ(baseline.globals.size(), 24u);
    EXPECT_TRUE(baseline.quests.contains("SynthQuestA"));
    // A second call must give an equal value, so callers may ask for the baseline again instead of
    // keeping the first one.
    EXPECT_EQ(SyncPolicyBaseline::embedded(), baseline);
}

TEST(ShippedDocuments, ActivationPolicyAdmitsTheSyntheticBases) {
    if (!shipped_data) GTEST_SKIP() << "an operator's documents are compiled in";
    const auto policy = parsed_policy();
    ASSERT_TRUE(policy.has_value()) << fmt::format("{}", policy.error());
    EXPECT_EQ(policy->allowed_activation_scripts.size(), 10u);
    EXPECT_EQ(policy->allowed_activation_bases.size(), 2u);

    // Without arguments this uses the compiled-in documents, where other tests pass both texts
    // themselves.
    const auto allowed = baseline_allowed_bases();
    ASSERT_TRUE(allowed.has_value()) << fmt::format("{}", allowed.error());
    // 30 bases whose every script is listed (4 of them only when case is
    // ignored) and 2 listed one by one; the 6 with a quest script beside a
    // listed one stay out.
    EXPECT_EQ(allowed->size(), 32u);
    // Offsets are decimal and added to 0x010000: base(20) is id 0x010014 and base(56) is 0x010038.
    const auto base = [](std::uint32_t offset) { return AllowedBase{"Hostgame.dat", 0x010000 + offset}; };
    EXPECT_TRUE(allowed->contains(base(0)));
    EXPECT_TRUE(allowed->contains(base(20)));   // lower-case script name
    EXPECT_FALSE(allowed->contains(base(30)));  // one listed, one quest script
    EXPECT_FALSE(allowed->contains(base(36)));  // a quest script alone
    EXPECT_TRUE(allowed->contains(base(56)));   // listed as a base
}

}  // namespace
}  // namespace vyr::server
