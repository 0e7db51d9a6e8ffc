// The coroutine check against its fixtures (tests/coroutine_check/): each
// line a fixture marks "// refused" is reported with the fixture's rule, and
// nothing else is; the safe forms pass.
#include "tools/coroutine_rules.hpp"

#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vyr::server {
namespace {

// A file that cannot be opened gives an empty string, not an error; the test asserts on that
// before it compares anything.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(VYR_SOURCE_DIR) + "/tests/coroutine_check/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts lines from 1, as the lexer does, so the two sets compare directly. The mark must be the
// very end of the line: a trailing space hides it.
std::set<std::size_t> marked_lines(const std::string& source) {
    std::set<std::size_t> lines;
    std::istringstream in(source);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.ends_with("// refused")) lines.insert(number);
    }
    return lines;
}

struct Fixture {
    const char* name;
    const char* file;
    std::optional<CoroutineRule> rule;  // none: nothing may be refused
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a failing case.
void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.file; }

class CoroutineRulesTest : public testing::TestWithParam<Fixture> {};

TEST_P(CoroutineRulesTest, RefusesExactlyTheMarkedLines) {
    const std::string source = read_fixture(GetParam().file);
    ASSERT_FALSE(source.empty()) << GetParam().file;
    std::set<std::size_t> reported;
    // Aggregates come from this fixture alone, so it must itself declare any type it builds with
    // parentheses.
    for (const auto& finding : find_coroutine_faults(source, find_aggregate_types(source))) {
        // The line is that of the offending token (the brace, type name or co_await), which may
        // lie below the statement's start; several findings on one line count once.
        reported.insert(finding.line);
        // Stops the test before an empty rule is dereferenced below.
        ASSERT_TRUE(GetParam().rule.has_value()) << "line " << finding.line << ": " << finding.statement;
        EXPECT_EQ(finding.rule, *GetParam().rule) << "line " << finding.line << ": " << finding.statement;
    }
    EXPECT_EQ(reported, marked_lines(source));
    // Catches a fixture that has a rule but no marks and no findings, where two empty sets would
    // compare equal.
    EXPECT_EQ(reported.empty(), !GetParam().rule.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CoroutineRulesTest,
    testing::Values(Fixture{"BracedTemporary", "braced_temporary.cpp", CoroutineRule::BracedTemporary},
                    Fixture{"ParenthesisedAggregate", "parenthesised_aggregate.cpp",
                            CoroutineRule::ParenthesisedAggregate},
                    Fixture{"AwaitInCondition", "await_in_condition.cpp", CoroutineRule::AwaitInCondition},
                    Fixture{"SafeForms", "safe_forms.cpp", std::nullopt}),
    [](const testing::TestParamInfo<Fixture>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vyr::server
