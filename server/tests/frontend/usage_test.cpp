// Which arguments ask for the usage: only "--help" or "-h" in the bind
// address's place; anything else, a near miss included, stays a bind address.
#include <gtest/gtest.h>

#include <vector>

#include "frontend/startup.hpp"
#include "frontend/usage.hpp"

namespace vyr::server {
namespace {

TEST(Usage, AskedForOnlyByHelpOrHInFirstPlace) {
    struct Case {
        std::vector<const char*> argv;
        bool usage;
    };
    const std::vector<Case> cases = {
        {{"vyr-server"}, false},
        {{"vyr-server", "--help"}, true},
        {{"vyr-server", "-h"}, true},
        {{"vyr-server", "--help", "127.0.0.1:1"}, true},
        {{"vyr-server", "127.0.0.1:27016"}, false},
        {{"vyr-server", "127.0.0.1:27016", "--help"}, false},
        {{"vyr-server", "-help"}, false},
        {{"vyr-server", "--HELP"}, false},
        {{"vyr-server", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(asks_for_usage(static_cast<int>(c.argv.size()), c.argv.data()), c.usage);
    }
}

// Anything that is not a request for the usage is still read as the bind
// address, and a bad one still fails start-up as before.
TEST(Usage, OtherArgumentsStayTheBindAddress) {
    const char* argv[] = {"vyr-server", "not-an-address"};
    const StartupInputs inputs = startup_inputs_from_process(2, argv);
    EXPECT_EQ(inputs.bind_argument, "not-an-address");
    EXPECT_FALSE(parse_bind_address(*inputs.bind_argument).has_value());
}

}  // namespace
}  // namespace vyr::server
