// The cross-field checks of a configuration and the settings derived from it.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace vyr::server {
namespace {

// Runs small TOML documents through Config::from_toml_str and compares each outcome with an exact
// error text, or with acceptance. One parameterised test walks the table of documents. The
// ConfigAccessors tests take the other way in: they start from a default Config and assign its
// fields directly, so the accessors also meet words that from_toml_str would have refused. No
// state is shared between the tests, so they can run in any order.
struct ValidationCase {
    // Both members point at string literals, which live as long as the program, so GoogleTest can
    // copy a case freely.
    const char* doc;
    const char* error;  // nullptr: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValidationCase. Without it a parameter is printed as raw bytes, here two pointer values that can
// differ from run to run.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << testing::label(c.doc); }

class ConfigValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ConfigValidation, FirstFailingCheckIsTheResult) {
    const auto config = Config::from_toml_str(GetParam().doc);
    if (GetParam().error == nullptr) {
        // error() may be read only when there is no value, hence the conditional in the message.
        EXPECT_TRUE(config.has_value()) << GetParam().doc << (config ? "" : config.error());
    } else {
        // ASSERT rather than EXPECT: the test must stop here if the document was accepted, because
        // the next line reads error().
        ASSERT_FALSE(config.has_value()) << GetParam().doc;
        EXPECT_EQ(config.error(), GetParam().error);
    }
}

// Words are matched in two ways. Difficulty, visibility scope and sharing mode are compared as
// written, so "Hard" and " hard" both fail, while the two policies are trimmed and lower-cased
// first, so " ALLOW_List " passes and " Everything " is reported as "everything". Some checks
// depend on a switch: a ping duration of 0 passes with pings off, and a radius of 0 passes for
// "party". Others do not: the chat radius is checked with chat off, and share_percent with sharing
// "none". 1e-45 passes because it is still above zero as a float.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValidation,
    ::testing::Values(
        ValidationCase{"[gameplay]\ndifficulty = \"Hard\"\n",
                       "unknown difficulty \"Hard\", expected one of: very_easy, easy, normal, hard, very_hard, "
                       "survival"},
        ValidationCase{"[gameplay]\ndifficulty = \" hard\"\n",
                       "unknown difficulty \" hard\", expected one of: very_easy, easy, normal, hard, very_hard, "
                       "survival"},
        ValidationCase{"[gameplay]\ndifficulty = \"survival\"\n", nullptr},
        ValidationCase{"[gameplay]\nping_duration_seconds = 0\n",
                       "gameplay.ping_duration_seconds must be at least 1 when pings are enabled"},
        ValidationCase{"[gameplay]\npings_enabled = false\nping_duration_seconds = 0\n", nullptr},
        ValidationCase{"[presentation]\nnametags = \"Everyone\"\n",
                       "presentation.nametags: unknown visibility scope \"Everyone\", expected one of: off, party, "
                       "everyone"},
        ValidationCase{"[presentation]\nmap_markers = \"friends\"\n",
                       "presentation.map_markers: unknown visibility scope \"friends\", expected one of: off, party, "
                       "everyone"},
        ValidationCase{"[presentation]\nnametags = \"off\"\nmap_markers = \"party\"\n", nullptr},
        ValidationCase{"[query]\npublic = true\n",
                       "identity.allow_local_accounts and query.public cannot both be true: a publicly listed server "
                       "must require signed-in accounts. Set one of them to false."},
        ValidationCase{"[query]\npublic = true\n[identity]\nallow_local_accounts = false\n", nullptr},
        ValidationCase{"[chat]\nenabled = false\nproximity_radius_units = 0\n",
                       "chat.proximity_radius_units must be a finite number greater than 0"},
        ValidationCase{"[chat]\nproximity_radius_units = -0.0\n",
                       "chat.proximity_radius_units must be a finite number greater than 0"},
        ValidationCase{"[chat]\nproximity_radius_units = inf\n",
                       "chat.proximity_radius_units must be a finite number greater than 0"},
        ValidationCase{"[chat]\nproximity_radius_units = nan\n",
                       "chat.proximity_radius_units must be a finite number greater than 0"},
        ValidationCase{"[chat]\nproximity_radius_units = 1e-45\n", nullptr},
        ValidationCase{"[kill_experience]\nsharing = \"Party\"\n",
                       "unknown kill experience sharing mode \"Party\", expected one of none, party, party_ranged, "
                       "ranged"},
        ValidationCase{"[kill_experience]\nsharing = \"party\"\nradius_meters = 0\n", nullptr},
        ValidationCase{"[kill_experience]\nsharing = \"ranged\"\nradius_meters = 0\n",
                       "kill_experience.radius_meters must be a finite number greater than 0 for sharing = "
                       "\"ranged\""},
        ValidationCase{"[kill_experience]\nsharing = \"party_ranged\"\nradius_meters = nan\n",
                       "kill_experience.radius_meters must be a finite number greater than 0 for sharing = "
                       "\"party_ranged\""},
        ValidationCase{"[kill_experience]\nsharing = \"none\"\nshare_percent = 101\n",
                       "kill_experience.share_percent must be between 0 and 100"},
        ValidationCase{"[kill_experience]\nsharing = \"ranged\"\nshare_percent = 100\n", nullptr},
        ValidationCase{"[quests]\npolicy = \" ALLOW_List \"\n[globals]\npolicy = \"\\tall_but_denied\\n\"\n", nullptr},
        ValidationCase{"[quests]\npolicy = \" Everything \"\n",
                       "quests.policy: unknown quest policy \"everything\", expected one of allow_list, "
                       "all_but_denied"},
        ValidationCase{"[globals]\npolicy = \"deny \\\"all\\\"\"\n",
                       "globals.policy: unknown global policy \"deny \\\"all\\\"\", expected one of allow_list, "
                       "all_but_denied"},
        // Only the first failure is reported.
        ValidationCase{"[gameplay]\ndifficulty = \"x\"\n[quests]\npolicy = \"y\"\n",
                       "unknown difficulty \"x\", expected one of: very_easy, easy, normal, hard, very_hard, "
                       "survival"}));

// A default Config has a save path but no snapshot path, so the first two checks differ.
TEST(ConfigAccessors, PathsTurnEmptyIntoNone) {
    Config c;
    EXPECT_EQ(c.effective_save_game_path(), "state/server-save.vyrg");
    EXPECT_EQ(c.effective_world_snapshot_path(), std::nullopt);
    c.persistence.save_game_path = "";
    c.persistence.world_snapshot_path = "";
    EXPECT_EQ(c.effective_save_game_path(), std::nullopt);
    EXPECT_EQ(c.effective_world_snapshot_path(), std::nullopt);
    // An absent save path does not bring back the default: that path is the field's initial value,
    // not something the accessor fills in.
    c.persistence.save_game_path = std::nullopt;
    c.persistence.world_snapshot_path = "w.bin";
    EXPECT_EQ(c.effective_save_game_path(), std::nullopt);
    EXPECT_EQ(c.effective_world_snapshot_path(), "w.bin");
}

// The effective accessors return a usable value for a word they cannot convert, where
// presentation_rules() returns the error. The first half sets valid words that differ from the
// fallbacks, so a fallback cannot pass for a conversion.
TEST(ConfigAccessors, EnumerationsFallBackWhenTheyDoNotConvert) {
    Config c;
    c.gameplay.difficulty = "very_hard";
    c.kill_experience = {"party_ranged", 40, 12.5f};
    c.presentation.nametags = "party";
    c.presentation.map_markers = "off";
    EXPECT_EQ(c.effective_difficulty(), protocol::Difficulty::VeryHard);
    EXPECT_EQ(c.effective_presentation_rules(),
              (protocol::PresentationRules{protocol::VisibilityScope::Party, protocol::VisibilityScope::Off}));
    EXPECT_EQ(c.kill_experience_rules(), (KillExperienceRules{KillExperienceSharing::PartyRanged, 40, 12.5f}));
    c.gameplay.difficulty = "impossible";
    // "everyone" is a visibility scope but not a sharing mode, so it does not convert here.
    c.kill_experience.sharing = "everyone";
    // Refused only for its capital letter; nametags keeps the valid "party" from above.
    c.presentation.map_markers = "Off";
    EXPECT_EQ(c.effective_difficulty(), protocol::Difficulty::Normal);
    EXPECT_EQ(c.presentation_rules().error(),
              "presentation.map_markers: unknown visibility scope \"Off\", expected one of: off, party, everyone");
    // One failing word gives everyone for both.
    EXPECT_EQ(c.effective_presentation_rules(), protocol::PresentationRules{});
    // Only the sharing mode falls back, to Party. The 40 and 12.5 beside it are kept.
    EXPECT_EQ(c.kill_experience_rules(), (KillExperienceRules{KillExperienceSharing::Party, 40, 12.5f}));
}

// The large input is 2^63 - 1, the greatest signed 64-bit number. A value within the limit, such
// as 60, comes back unchanged.
TEST(ConfigAccessors, DurationsAreClampedBeforeUse) {
    EXPECT_EQ(clamp_duration_secs(60), 60u);
    EXPECT_EQ(clamp_duration_secs(9223372036854775807ull), max_duration_secs);
    // Clamped values can be added to any Unix time or steady-clock reading.
    const auto huge = clamped_duration(9223372036854775807ull);
    // A steady clock that counts nanoseconds in 64 bits spans about 292 years, so adding the
    // unclamped seconds would overflow it. The deadline must still lie ahead of a second, slightly
    // later reading of the clock.
    const auto deadline = std::chrono::steady_clock::now() + huge;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace vyr::server
