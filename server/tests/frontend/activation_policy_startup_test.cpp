// Start-up installs the activation policy built from the compiled-in
// documents, with nothing denied.
#include <gtest/gtest.h>

#include "frontend/startup.hpp"
#include "runtime/runtime.hpp"

namespace vyr::server {
namespace {

// Checks that a new SessionRuntime allows nothing until install_activation_policy runs, and that
// it then allows exactly the set baseline_allowed_bases returns.
TEST(StartupActivationPolicy, TheCompiledInDocumentsAreInstalled) {
    SessionRuntime runtime;
    EXPECT_TRUE(runtime.session().settings.activation_policy.allowed().empty());
    const auto installed = install_activation_policy(runtime);
    ASSERT_TRUE(installed.has_value()) << fmt::format("{:?}", installed.error());
    const auto expected = baseline_allowed_bases();
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(runtime.session().settings.activation_policy.allowed(), *expected);
    EXPECT_TRUE(runtime.session().settings.activation_policy.denied().empty());
#if VYR_SHIPPED_GAME_DATA
    // This count belongs to the shipped documents, so it is compiled in only with them.
    EXPECT_EQ(expected->size(), 32u);
#endif
}

}  // namespace
}  // namespace vyr::server
