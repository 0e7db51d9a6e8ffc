// Start-up helpers: the bind address, configuration-relative paths, the
// interest radius and the persisted world.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "frontend/startup.hpp"
#include "log/log.hpp"
#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "tests/temp_dir.hpp"

namespace vyr::server {
namespace {

using ::testing::ElementsAre;

// Checks the helpers that turn an address text, a configuration and files on disk into what a
// server starts with. The address, path and radius tests are plain calls with expected results,
// while the later ones build a session runtime and read the settings back through
// runtime.session(). The persisted-world tests share a fixture holding a temporary directory,
// write files there and load them with load_persisted_world. The last test follows the whole path:
// encode a save, load it, move it into build_session_runtime and connect players.
TEST(BindAddress, IpAndPortOnly) {
    struct Case {
        std::string text;
        std::string shown;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:27015", "127.0.0.1:27015"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:27015", "[::1]:27015"},
        {"[::]:65535", "[::]:65535"},
        {"localhost:27015", ""},
        {"127.0.0.1", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:-1", ""},
        {"127.0.0.1:+80", ""},
        {"::1:27015", ""},
        {"[127.0.0.1]:27015", ""},
        {"[fe80::1%eth0]:27015", ""},
        {"1.2.3:80", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_bind_address(c.text);
        if (c.shown.empty()) {
            // ASSERT leaves the test at once, so error() below is not read from a result that
            // holds an address.
            ASSERT_FALSE(parsed.has_value()) << c.text;
            // Every refusal has the same text, so a missing port, port 65536 and a host name
            // cannot be told apart by their message.
            EXPECT_EQ(parsed.error(), "invalid socket address syntax");
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            std::ostringstream out;
            // Printing the parsed address checks the round trip: IPv6 keeps its brackets and port
            // 0 stays 0.
            out << *parsed;
            EXPECT_EQ(out.str(), c.shown);
        }
    }
}

TEST(ConfigRelativePath, Rules) {
    using P = std::filesystem::path;
    // No configured path stays no path, even when the configuration's directory is known.
    EXPECT_EQ(resolve_config_relative_path(std::nullopt, P("/etc/vyr")), std::nullopt);
    EXPECT_EQ(resolve_config_relative_path("state/s.vyrg", std::nullopt), P("state/s.vyrg"));
    EXPECT_EQ(resolve_config_relative_path("/var/s.vyrg", P("/etc/vyr")), P("/var/s.vyrg"));
    EXPECT_EQ(resolve_config_relative_path("state/s.vyrg", P("/etc/vyr")), P("/etc/vyr/state/s.vyrg"));
    // An empty directory adds nothing, not even a leading slash, which would make the path
    // absolute.
    EXPECT_EQ(resolve_config_relative_path("state/s.vyrg", P("")), P("state/s.vyrg"));
    // A bare file name gives an empty path, not nullopt: there is a configuration file, and its
    // relative paths stay relative to the working directory.
    EXPECT_EQ(config_directory("vyr-server.toml"), P(""));
    EXPECT_EQ(config_directory("/etc/vyr/server.toml"), P("/etc/vyr"));
    EXPECT_EQ(config_directory(std::nullopt), std::nullopt);
}

TEST(InterestRadius, FallsBackUnlessPositive) {
    Config config;
    // NaN compares false with everything, so a test for "zero or less" would let it through; only
    // asking for "greater than zero" refuses all three values.
    for (const float bad : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        config.interest.exterior_radius_meters = bad;
        EXPECT_EQ(interest_radius_meters(config), 250.0f);
    }
    config.interest.exterior_radius_meters = 0.5f;
    EXPECT_EQ(interest_radius_meters(config), 0.5f);
}

TEST(SessionRuntimeAtStart, TakesTheConfiguredSettingsAndRules) {
    Config config;
    // Not positive, so the runtime below must show the fallback of 250 and not -1.
    config.interest.exterior_radius_meters = -1.0f;
    config.persistence.respawn_interval_secs = 600;
    // Zero is a real setting here and must arrive as 0; unlike the radius it has no fallback.
    config.authority.stall_seconds = 0;
    config.authority.honour_declared_pause = false;
    config.server.max_players = 4;
    config.gameplay.difficulty = "survival";
    config.gameplay.pings_enabled = false;
    config.presentation.nametags = "party";
    config.presentation.map_markers = "off";
    config.kill_experience = {"ranged", 40, 12.5f};
    const auto runtime = build_session_runtime(config);
    EXPECT_EQ(runtime.session().interest.radius_meters(), 250.0f);
    EXPECT_EQ(runtime.session().settings.respawn_interval_secs, 600u);
    EXPECT_EQ(runtime.session().cells.stall_rules().stall_seconds, 0u);
    EXPECT_FALSE(runtime.session().cells.stall_rules().honour_declared_pause);
    EXPECT_EQ(runtime.session().players.max_players(), 4);
    EXPECT_EQ(runtime.session().settings.gameplay_rules.difficulty, protocol::Difficulty::Survival);
    EXPECT_FALSE(runtime.session().settings.gameplay_rules.pings_enabled);
    EXPECT_EQ(runtime.session().settings.gameplay_rules.presentation.nametags, protocol::VisibilityScope::Party);
    EXPECT_EQ(runtime.session().settings.gameplay_rules.presentation.map_markers, protocol::VisibilityScope::Off);
    EXPECT_EQ(runtime.session().settings.kill_experience_rules,
              (KillExperienceRules{KillExperienceSharing::Ranged, 40, 12.5f}));
}

struct PersistedWorld : ::testing::Test {
    testing::TempDir temp;
    // Members are initialised in the order they are declared, so temp must stay above dir, which
    // reads its path.
    const std::filesystem::path dir = temp.path();
};

TEST_F(PersistedWorld, MissingFilesStartAnEmptyWorld) {
    // Must exist before the first load, or that load's line would not be recorded.
    log::Capture capture;
    ASSERT_TRUE(load_persisted_world(dir / "save.vyrg", dir / "snap.bin", 100.0f).has_value());
    ASSERT_TRUE(load_persisted_world(std::nullopt, dir / "snap.bin", 100.0f).has_value());
    // With neither path there is nothing to look for: the load succeeds without logging, and the
    // world takes the radius passed in.
    const auto none = load_persisted_world(std::nullopt, std::nullopt, 100.0f);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->session().interest.radius_meters(), 100.0f);
    // Three loads give exactly two lines. The first call also names a missing snapshot but reports
    // only the save, because a given save path leaves the snapshot unused.
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO vyr_server: server save game not found; starting with empty save path=" +
                                (dir / "save.vyrg").string(),
                            "INFO vyr_server: world mutation snapshot not found; starting with empty store "
                            "path=" +
                                (dir / "snap.bin").string()));
}

TEST_F(PersistedWorld, AFileThatCannotBeLoadedStopsStartUpWithItsChain) {
    std::ofstream(dir / "empty.vyrg").close();
    // These four bytes are 86, 89, 82 and 88, the numbers quoted in the expected magic error.
    std::ofstream(dir / "bad.bin") << "VYRX";
    // A directory exists under this name, so the load gets past the missing-file case and fails
    // when reading.
    std::filesystem::create_directories(dir / "dir.vyrg");
    std::ofstream(dir / "file") << "x";
    struct Case {
        std::optional<std::filesystem::path> save;
        std::optional<std::filesystem::path> snapshot;
        std::string context;
        std::string cause;  // empty: the operating system's text, not checked
    };
    const std::vector<Case> cases = {
        {dir / "empty.vyrg", std::nullopt, "decoding server save " + (dir / "empty.vyrg").string(),
         "server save game is too short"},
        {std::nullopt, dir / "bad.bin", "decoding world mutation snapshot " + (dir / "bad.bin").string(),
         "bad world mutation snapshot magic [86, 89, 82, 88]"},
        {dir / "dir.vyrg", std::nullopt, "reading server save " + (dir / "dir.vyrg").string(), ""},
        // Not a missing file: starting empty would overwrite the real save.
        {dir / "file" / "save.vyrg", std::nullopt, "examining server save " + (dir / "file" / "save.vyrg").string(),
         ""},
    };
    for (const auto& c : cases) {
        const auto loaded = load_persisted_world(c.save, c.snapshot, 100.0f);
        ASSERT_FALSE(loaded.has_value()) << c.context;
        // The outermost text names the step that failed (examining, reading or decoding) and the
        // path.
        EXPECT_EQ(loaded.error().outermost(), c.context);
        // Exactly one cause is required, which also keeps the index [0] below in range.
        ASSERT_EQ(loaded.error().causes().size(), 1u) << c.context;
        if (!c.cause.empty()) {
            EXPECT_EQ(loaded.error().causes()[0], c.cause);
        }
    }
}

TEST_F(PersistedWorld, ASavedIdentityGetsItsPlayerIdBack) {
    ServerSaveGame save;
    protocol::PublicKey key{};
    key[0] = 7;
    save.identity_sessions = {{PlayerId{5}, IdentityKey::local(key)}};
    // One above the saved id 5, so that a new identity cannot be given an id already in use.
    save.next_player_id = 6;
    const auto bytes = encode_server_save_game(save).value();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the load below. Binary mode keeps them untranslated.
    std::ofstream(dir / "save.vyrg", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    auto loaded = load_persisted_world(dir / "save.vyrg", dir / "ignored.bin", 100.0f);
    ASSERT_TRUE(loaded.has_value());
    // The loaded world is moved into the runtime, so loaded must not be read after this.
    auto runtime = build_session_runtime(Config{}, std::move(*loaded));
    EXPECT_EQ(runtime.connect_player_with_identity(IdentityKey::local(key), {"a", ""})->player_id, PlayerId{5});
    key[0] = 8;
    // A key that differs in one byte is an unknown identity and takes next_player_id, 6.
    EXPECT_EQ(runtime.connect_player_with_identity(IdentityKey::local(key), {"b", ""})->player_id, PlayerId{6});
}

}  // namespace
}  // namespace vyr::server
