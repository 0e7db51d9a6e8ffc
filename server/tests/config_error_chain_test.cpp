// The start-up error report.
#include <gtest/gtest.h>

#include "base/error_chain.hpp"

namespace vyr::server {
namespace {

TEST(ErrorChain, OutermostAloneHasNoCauses) {
    const ErrorChain chain("Address already in use (os error 98)");
    EXPECT_TRUE(chain.causes().empty());
    EXPECT_EQ(chain.report(), "Error: Address already in use (os error 98)\n");
}

TEST(ErrorChain, OneCauseIsIndentedByFourSpaces) {
    const auto chain = ErrorChain("invalid socket address syntax").context("server bind address must be host:port");
    EXPECT_EQ(chain.outermost(), "server bind address must be host:port");
    EXPECT_EQ(chain.report(),
              "Error: server bind address must be host:port\n\nCaused by:\n    invalid socket address syntax\n");
}

TEST(ErrorChain, SeveralCausesAreNumberedFromZero) {
    auto chain = ErrorChain("Permission denied (os error 13)");
    chain.context("creating server log directory /var/log/vyr").context("initializing server logging");
    EXPECT_EQ(chain.report(),
              "Error: initializing server logging\n\nCaused by:\n"
              "    0: creating server log directory /var/log/vyr\n"
              "    1: Permission denied (os error 13)\n");
}

TEST(ErrorChain, MultiLineCausesKeepTheirIndent) {
    const auto chain = ErrorChain("failed to parse config file vyr-server.toml: TOML parse error at line 2, column 1\n"
                                  "  |\n2 | port = 1\n  | ^^^^\nunknown field `port`\n")
                           .context("loading server config");
    EXPECT_EQ(chain.report(),
              "Error: loading server config\n\nCaused by:\n"
              "    failed to parse config file vyr-server.toml: TOML parse error at line 2, column 1\n"
              "      |\n"
              "    2 | port = 1\n"
              "      | ^^^^\n"
              "    unknown field `port`\n"
              "    \n");
}

}  // namespace
}  // namespace vyr::server
