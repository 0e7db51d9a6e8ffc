// Start-up installs the admin policy and the chat rules from the
// configuration, and the payload debug line never shows a password.
#include <gtest/gtest.h>

#include "frontend/game_road.hpp"
#include "frontend/startup.hpp"
#include "log/log.hpp"

namespace vyr::server {
namespace {

// Installs an admin policy from a hand-made Config and follows its values into the log line, the
// session's settings and the status event a joining player receives, then checks the error chain
// for a hash that cannot be read. The second test works on raw payload bytes and checks how many
// of them may be logged.
TEST(AdminStartupTest, PolicyAndChatRulesComeFromTheConfiguration) {
    Config config;
    // The blanks around the hash are deliberate: installing must still succeed with them.
    config.admin.password_hash = " $argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA ";
    config.admin.max_password_attempts = 3;
    config.chat.rate_limit_per_10s = 4;
    config.chat.enabled = false;
    auto runtime = build_session_runtime(config);
    // The capture has to exist before the install call, whose log line it records.
    log::Capture capture("vyr_server::admin=info");
    ASSERT_TRUE(install_admin_policy(config, runtime));
    EXPECT_EQ(capture.lines().at(0),
              "INFO vyr_server::admin: admin policy set password_configured=true max_attempts=3 lockout_secs=60");
    EXPECT_EQ(runtime.session().settings.chat_rules, (ChatRules{false, 4096.0f, 4}));

    // A joining player is told the installed policy, not a fixed default.
    auto joined = runtime.connect_player_with_identity(IdentityKey::local(protocol::PublicKey{}), {"a", ""});
    ASSERT_TRUE(joined);
    // This will point into joined->messages, so joined must outlive it.
    const protocol::AdminStatus* status = nullptr;
    for (const OutboundMessage& m : joined->messages) {
        if (const auto* e = m.event()) {
            if (const auto* s = e->event.get_if<protocol::ServerEvent::AdminStatusUpdated>()) status = &s->status;
        }
    }
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->password_configured);
    EXPECT_EQ(status->attempts_remaining, 3);

    config.admin.password_hash = "hunter2";
    const auto refused = install_admin_policy(config, runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "reading the [admin] section");
    ASSERT_EQ(refused.error().causes().size(), 1u);
    // Only the start is compared, which leaves the detail after the parenthesis free to change.
    EXPECT_TRUE(refused.error().causes()[0].starts_with("[admin] password_hash is not a readable Argon2 hash ("));
}

TEST(AdminStartupTest, ThePayloadPrefixStopsBeforeThePasswordAndItsLength) {
    // "VYRR", version 62, kind 70, then the password's length and bytes.
    std::vector<std::uint8_t> attempt{'V', 'Y', 'R', 'R', 62, 0, 70, 15, 0};
    for (const char c : std::string("secret-password")) attempt.push_back(static_cast<std::uint8_t>(c));
    EXPECT_TRUE(is_admin_attempt_payload(attempt));
    // 4 bytes of magic, 2 of version and 1 of kind make 7; the length 15 that follows is already
    // held back.
    EXPECT_EQ(loggable_payload_prefix(attempt).size(), 7u);
    std::vector<std::uint8_t> chat{'V', 'Y', 'R', 'R', 62, 0, 60, 0, 40, 0};
    chat.resize(50, 'x');
    // A payload of another kind is cut at 16 of its 50 bytes.
    EXPECT_EQ(loggable_payload_prefix(chat).size(), 16u);
    const std::vector<std::uint8_t> short_one{'V', 'Y', 'R'};
    // Shorter than the header, it is returned whole.
    EXPECT_EQ(loggable_payload_prefix(short_one).size(), 3u);
}

}  // namespace
}  // namespace vyr::server
