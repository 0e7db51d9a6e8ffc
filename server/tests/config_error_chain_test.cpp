// The start-up error report: "{:?}" renders the chain that follows "Error: ".
#include <gtest/gtest.h>

#include "base/error_chain.hpp"
#include "config/config.hpp"
#include "config_test_util.hpp"

namespace vyr::server {
namespace {

// What the process writes to standard error when start-up fails.
std::string stderr_text(const ErrorChain& chain) { return fmt::format("Error: {:?}\n", chain); }

// With no causes, the report must stop after the first line, without a "Caused by:" block.
TEST(ErrorChain, OutermostAloneHasNoCauses) {
    const ErrorChain chain("Address already in use (os error 98)");
    EXPECT_TRUE(chain.causes().empty());
    EXPECT_EQ(stderr_text(chain), "Error: Address already in use (os error 98)\n");
}

// context puts its text in front, so the text given to the constructor becomes the cause. A lone
// cause is indented but carries no number.
TEST(ErrorChain, OneCauseIsIndentedByFourSpaces) {
    const auto chain = ErrorChain("invalid socket address syntax").context("server bind address must be host:port");
    EXPECT_EQ(chain.outermost(), "server bind address must be host:port");
    EXPECT_EQ(stderr_text(chain),
              "Error: server bind address must be host:port\n\nCaused by:\n    invalid socket address syntax\n");
}

TEST(ErrorChain, SeveralCausesAreNumberedFromZero) {
    auto chain = ErrorChain("Permission denied (os error 13)");
    // The result of this expression is discarded, so the check below holds only if context changes
    // chain itself and the second call reaches the same object.
    chain.context("creating server log directory /var/log/vyr").context("initializing server logging");
    // Numbering runs inwards from the text just below the outermost one, so the root error comes
    // last, here as 1.
    EXPECT_EQ(stderr_text(chain), "Error: initializing server logging\n\nCaused by:\n"
                                  "    0: creating server log directory /var/log/vyr\n"
                                  "    1: Permission denied (os error 13)\n");
}

// Plain "{}" leaves the causes out; the tests that expect them go through "{:?}" in stderr_text.
TEST(ErrorChain, DisplayIsTheOutermostTextAlone) {
    const auto chain =
        ErrorChain("stream reset by peer: error code 5").context("failed reading reliable stream payload");
    EXPECT_EQ(fmt::format("{}", chain), "failed reading reliable stream payload");
}

TEST(ErrorChain, MultiLineCausesKeepTheirIndentAndEndWithoutABlankLine) {
    struct Case {
        const char* name;
        std::string cause;
    };
    // The TOML reader ends its message with a line feed; blanks after the last
    // one must not turn into a line of indentation either.
    const std::string toml = "failed to parse config file vyr-server.toml: TOML parse error at line 2, column 1\n"
                             "  |\n2 | port = 1\n  | ^^^^\nunknown field `port`";
    const std::vector<Case> cases = {
        {"no line feed", toml},
        {"one line feed", toml + "\n"},
        {"line feeds and blanks", toml + "\n  \n\t\n"},
    };
    for (const auto& c : cases) {
        const auto chain = ErrorChain(c.cause).context("loading server config");
        // All three inputs must give this one text. Every line of the cause is shifted by four
        // spaces on top of its own indent, so the bar that had two spaces before it now has six.
        EXPECT_EQ(stderr_text(chain),
                  "Error: loading server config\n\nCaused by:\n"
                  "    failed to parse config file vyr-server.toml: TOML parse error at line 2, column 1\n"
                  "      |\n"
                  "    2 | port = 1\n"
                  "      | ^^^^\n"
                  "    unknown field `port`\n")
            << c.name;
    }
}

TEST(ErrorChain, ConfigParseFailureLeavesNoBlankOnlyLineOnStandardError) {
    testing::TempDir dir;
    testing::write_text(dir / "bad.toml", "[server]\nport = 1\n");
    const auto r = Config::load_from(dir / "bad.toml");
    ASSERT_FALSE(r.has_value());
    const std::string text = stderr_text(ErrorChain(fmt::format("{}", r.error())).context("loading server config"));
    // Matching the reason together with a single line feed shows that the one ending the parser's
    // report was not doubled by the one stderr_text adds.
    ASSERT_TRUE(text.ends_with("expected `bind_addr` or `max_players`\n")) << text;
    std::size_t start = 0;
    // start moves past the line feed before the next search, so line holds one line without its
    // terminator. The assertion above guarantees a final line feed, so the last line is visited
    // too.
    for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
        const auto line = std::string_view(text).substr(start, nl - start);
        // The one empty line separates the outermost text from "Caused by:".
        if (line.empty()) continue;
        EXPECT_NE(line.find_first_not_of(" \t"), std::string_view::npos) << "blank-only line in:\n" << text;
    }
}

}  // namespace
}  // namespace vyr::server
