// Finding, writing and loading the configuration file, and the token file.
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace vyr::server {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(ConfigResolve, OverridePathMustExistAndIsNeverCreated) {
    TempDir dir;
    const std::string missing = dir / "missing.toml";
    // The second argument is the default location. It must not serve as a fallback when an
    // explicit path is missing, and the directory staying empty shows that neither file was
    // created.
    const auto r = Config::resolve_at(missing, dir / "vyr-server.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()),
              "failed to read config file " + missing + ": No such file or directory (os error 2)");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // An empty string still counts as an override, unlike nullopt. It fails as a read error and
    // does not lead to the default file being written.
    const auto empty = Config::resolve_at(std::string(), dir / "vyr-server.toml");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, ConfigError::Kind::Read);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ConfigResolve, OverridePathIsReadWhenItExists) {
    TempDir dir;
    // Both files exist with different values, so 4 proves that the override was read and the
    // default location ignored.
    write_text(dir / "other.toml", "[server]\nmax_players = 4\n");
    write_text(dir / "vyr-server.toml", "[server]\nmax_players = 7\n");
    const auto r = Config::resolve_at(dir / "other.toml", dir / "vyr-server.toml");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->config.server.max_players, 4);
    EXPECT_EQ(r->config_path, dir / "other.toml");
    EXPECT_FALSE(r->wrote_default);
    EXPECT_FALSE(r->write_error.has_value());
}

TEST(ConfigResolve, FirstStartWritesTheDocumentedFileAndReadsItBack) {
    TempDir dir;
    // Neither parent directory exists yet, so resolving has to create both before it can write the
    // file.
    const std::string path = dir / "nested/dirs/vyr-server.toml";
    const auto r = Config::resolve_at(std::nullopt, path);
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_TRUE(r->wrote_default);
    EXPECT_EQ(r->config_path, path);
    EXPECT_EQ(r->config, Config::defaults());
    EXPECT_EQ(read_text(path), documented_default_config());

    // The next start reads the file it finds.
    const auto again = Config::resolve_at(std::nullopt, path);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->wrote_default);
}

TEST(ConfigResolve, ExistingFilesAreReadWhateverTheyAre) {
    TempDir dir;
    // An empty file counts as existing: it yields the defaults but is not filled with the
    // documented text, as the last check of this block confirms.
    write_text(dir / "vyr-server.toml", "");
    auto r = Config::resolve_at(std::nullopt, dir / "vyr-server.toml");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->config, Config::defaults());
    EXPECT_FALSE(r->wrote_default);
    EXPECT_EQ(read_text(dir / "vyr-server.toml"), "");

    std::filesystem::create_directory(dir / "dir.toml");
    // Something that exists but cannot be read is an error. The fall back to built-in defaults is
    // for a default file that could not be written.
    r = Config::resolve_at(std::nullopt, dir / "dir.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()),
              "failed to read config file " + (dir / "dir.toml") + ": Is a directory (os error 21)");

    write_text(dir / "bad.toml", "[server]\nport = 1\n");
    r = Config::resolve_at(std::nullopt, dir / "bad.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
    // The message is the path followed by the parser's full report, including its closing line
    // feed.
    EXPECT_EQ(fmt::format("{}", r.error()), "failed to parse config file " + (dir / "bad.toml") +
                                                ": TOML parse error at line 2, column 1\n  |\n2 | port = 1\n  | ^^^^\n"
                                                "unknown field `port`, expected `bind_addr` or `max_players`\n");

    // The byte E9 followed by a quote is not valid UTF-8. The message has the wording of a read
    // failure, so the text is refused before any TOML error is reported.
    write_text(dir / "latin1.toml", "[query]\nname = \"caf\xE9\"\n");
    r = Config::resolve_at(std::nullopt, dir / "latin1.toml");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()),
              "failed to read config file " + (dir / "latin1.toml") + ": stream did not contain valid UTF-8");
}

TEST(ConfigResolve, UnwritableDefaultFallsBackToBuiltInDefaults) {
    TempDir dir;
    // A dangling symbolic link is never written through, and is left alone.
    std::filesystem::create_symlink(dir / "nowhere.toml", dir / "vyr-server.toml");
    auto r = Config::resolve_at(std::nullopt, dir / "vyr-server.toml");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->config, Config::defaults());
    // No file backs these settings, so there is no path to report; the reason is in write_error
    // instead.
    EXPECT_EQ(r->config_path, std::nullopt);
    EXPECT_FALSE(r->wrote_default);
    ASSERT_TRUE(r->write_error.has_value());
    // EEXIST shows that creation refuses a name that is already taken, even though the link's
    // target is missing. Following the link would have created nowhere.toml.
    EXPECT_EQ(r->write_error->os_code, EEXIST);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "vyr-server.toml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.toml"));

    // A path below a regular file cannot be created.
    write_text(dir / "plain", "x");
    // "plain" is a regular file, so it cannot act as a parent directory. The exact error code is
    // left open here.
    r = Config::resolve_at(std::nullopt, dir / "plain/vyr-server.toml");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->write_error.has_value());
    EXPECT_EQ(r->config_path, std::nullopt);
}

TEST(ConfigResolve, ReadOnlyDirectoryFallsBackWithThePermissionError) {
    if (testing::running_as_root()) GTEST_SKIP() << "root ignores directory permissions";
    TempDir dir;
    std::filesystem::create_directory(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    // Mode 0555 allows looking the file up but not creating it. The lookup finds nothing, the
    // write fails with EACCES, and the start still succeeds.
    const auto r = Config::resolve_at(std::nullopt, dir / "ro/vyr-server.toml");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->write_error.has_value());
    EXPECT_EQ(r->write_error->os_code, EACCES);
}

TEST(ConfigTokenFile, TrailingLineEndsAreDroppedAndNothingElse) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* token;
    };
    // All trailing carriage returns and line feeds go, however many there are. Line feeds inside
    // the token, spaces and tabs stay, so " secret \n" keeps both of its spaces.
    for (const Case c : {Case{"secret\r\n\n", "secret"}, Case{" secret \n", " secret "}, Case{"a\nb\r\n", "a\nb"},
                         Case{"\ttok\t", "\ttok\t"}}) {
        write_text(dir / "token", c.content);
        Config config;
        // A token set beforehand shows that the one from the file replaces it.
        config.registry.token = "from-file";
        ASSERT_TRUE(config.apply_registry_token_file(dir / "token").has_value());
        EXPECT_EQ(config.registry.token, c.token);
    }
}

TEST(ConfigTokenFile, EmptyOrUnreadableTokenLeavesTheConfigUnchanged) {
    TempDir dir;
    Config config;
    config.registry.token = "kept";
    // Nothing remains once the line ends are dropped, so this fails like an empty file. It is
    // reported as a parse error, while the absent file further down gives a read error.
    write_text(dir / "token", "\r\n\n\r");
    auto r = config.apply_registry_token_file(dir / "token");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()),
              "failed to parse config file " + (dir / "token") + ": registry token secret must not be empty");
    EXPECT_EQ(config.registry.token, "kept");

    write_text(dir / "empty", "");
    EXPECT_FALSE(config.apply_registry_token_file(dir / "empty").has_value());

    r = config.apply_registry_token_file(dir / "absent");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Read);
    EXPECT_EQ(r.error().path, dir / "absent");
    // The token is replaced only on success, so the old value has survived all three failed calls.
    EXPECT_EQ(config.registry.token, "kept");
}

TEST(ConfigError, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
    // The byte FF cannot occur in UTF-8. The message shows U+FFFD in its place, encoded as EF BF
    // BD, so the text stays valid UTF-8.
    const auto error = ConfigError::read("bad\xFFname.toml", IoError::from_errno(ENOENT));
    EXPECT_EQ(fmt::format("{}", error),
              "failed to read config file bad\xEF\xBF\xBDname.toml: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vyr::server
