// Size-based rotation of the log file and its generations.
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "log/log_rotation.hpp"

namespace vyr::server {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t mib = 1 << 20;

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

RotatingLogFile open_ok(const std::string& path, std::uint64_t megabytes, std::uint32_t files) {
    auto file = RotatingLogFile::open(path, megabytes, files);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message);
    return std::move(file.value());
}

void write_ok(RotatingLogFile& file, std::string_view bytes) {
    const auto n = file.write(bytes);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    ASSERT_EQ(*n, bytes.size());
}

TEST(LogRotation, GenerationNames) {
    EXPECT_EQ(generation_path(".logs/vyr-server.log", 1), ".logs/vyr-server.log.1");
    EXPECT_EQ(generation_path("x", 4294967295u), "x.4294967295");
}

TEST(LogRotation, ByteLimitFromMegabytes) {
    TempDir dir;
    EXPECT_EQ(open_ok(dir / "a.log", 128, 4).max_bytes(), 134217728u);
    EXPECT_EQ(open_ok(dir / "a.log", (1ull << 44) - 1, 4).max_bytes(), ((1ull << 44) - 1) << 20);
    EXPECT_EQ(open_ok(dir / "a.log", 1ull << 44, 4).max_bytes(), ~0ull);
}

TEST(LogRotation, LiveFileAtItsLimitIsRotatedWhenOpened) {
    TempDir dir;
    const std::string path = dir / "vyr.log";
    const std::string old(mib, 'o');
    write_text(path, old);
    auto file = open_ok(path, 1, 3);
    EXPECT_EQ(file.size(), 0u);
    EXPECT_EQ(read_text(path), "");
    EXPECT_EQ(read_text(path + ".1"), old);
    write_ok(file, "first\n");
    EXPECT_EQ(read_text(path), "first\n");

    // One byte under the limit is left alone and its size counted.
    write_text(path, std::string(mib - 1, 'p'));
    EXPECT_EQ(open_ok(path, 1, 3).size(), mib - 1);
}

TEST(LogRotation, SizeIsTestedBeforeEachWriteSoLinesAreNeverSplit) {
    TempDir dir;
    const std::string path = dir / "vyr.log";
    auto file = open_ok(path, 1, 3);
    write_ok(file, std::string(mib - 1, 'a'));
    write_ok(file, "whole line\n");  // starts below the limit: written whole
    EXPECT_EQ(file.size(), mib + 10);
    EXPECT_FALSE(exists(path + ".1"));
    write_ok(file, "next\n");  // finds the file over its limit: rotates first
    EXPECT_EQ(read_text(path), "next\n");
    EXPECT_EQ(read_text(path + ".1").size(), mib + 10);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The log names players' addresses. Under the usual umask (022) a file made
// with 0666 would be readable by every local user: the live file the server
// creates, at start and at each rotation, is its owner's alone. A file that
// was already there keeps the mode its owner gave it.
TEST(LogRotation, FilesItCreatesAreOwnerOnly) {
    const mode_t old_umask = ::umask(022);
    TempDir dir;
    const std::string path = dir / "vyr.log";
    {
        auto file = open_ok(path, 1, 3);
        EXPECT_EQ(mode_of(path), 0600u);
        write_ok(file, std::string(mib, 'a'));
        write_ok(file, "rotated\n");
        EXPECT_EQ(read_text(path), "rotated\n");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(path + ".1"), 0600u);
    }
    const std::string shared = dir / "shared.log";
    write_text(shared, "kept\n");
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    open_ok(shared, 1, 3);
    EXPECT_EQ(mode_of(shared), 0640u);
    ::umask(old_umask);
}

TEST(LogRotation, MaxFilesThreeKeepsTwoGenerations) {
    TempDir dir;
    const std::string path = dir / "vyr.log";
    auto file = open_ok(path, 1, 3);
    const std::string chunk(mib, 'x');
    for (const char tag : {'A', 'B', 'C', 'D'}) {
        write_ok(file, std::string(1, tag));
        write_ok(file, chunk);
    }
    EXPECT_EQ(read_text(path)[0], 'D');
    EXPECT_EQ(read_text(path + ".1")[0], 'C');
    EXPECT_EQ(read_text(path + ".2")[0], 'B');
    EXPECT_FALSE(exists(path + ".3"));
}

TEST(LogRotation, MaxFilesOneDeletesTheLiveFile) {
    TempDir dir;
    const std::string path = dir / "vyr.log";
    auto file = open_ok(path, 1, 1);
    write_ok(file, std::string(mib, 'x'));
    write_ok(file, "fresh\n");
    EXPECT_EQ(read_text(path), "fresh\n");
    EXPECT_FALSE(exists(path + ".1"));
}

TEST(LogRotation, MissingGenerationsAreSkipped) {
    TempDir dir;
    const std::string path = dir / "vyr.log";
    write_text(path + ".1", "one");
    write_text(path + ".3", "three");
    write_text(path, std::string(mib, 'l'));
    auto file = open_ok(path, 1, 4);
    EXPECT_EQ(read_text(path + ".1").size(), mib);
    EXPECT_EQ(read_text(path + ".2"), "one");
    EXPECT_FALSE(exists(path + ".3"));  // the oldest kept generation is deleted
}

TEST(LogRotation, HugeFileCountRotatesWithoutProbingEveryGeneration) {
    TempDir dir;
    const std::string path = dir / "vyr.log";
    write_text(path + ".1", "one");
    write_text(path + ".3", "three");
    write_text(path + ".03", "not a generation");
    write_text(path, std::string(mib, 'l'));
    auto file = open_ok(path, 1, 4294967295u);
    EXPECT_EQ(read_text(path + ".1").size(), mib);
    EXPECT_EQ(read_text(path + ".2"), "one");
    EXPECT_EQ(read_text(path + ".4"), "three");
    EXPECT_FALSE(exists(path + ".3"));
    EXPECT_EQ(read_text(path + ".03"), "not a generation");
}

TEST(LogRotation, ZeroLimitOrCountNeverRotates) {
    TempDir dir;
    for (const auto& [megabytes, files] : {std::pair<std::uint64_t, std::uint32_t>{0, 4}, {1, 0}}) {
        const std::string path = dir / ("vyr" + std::to_string(files) + ".log");
        write_text(path, std::string(2 * mib, 'z'));
        auto file = open_ok(path, megabytes, files);
        write_ok(file, "more\n");
        EXPECT_EQ(file.size(), 2 * mib + 5);
        EXPECT_FALSE(exists(path + ".1"));
    }
}

TEST(LogRotation, PathsThatAreNotRegularFilesAreNeverRotated) {
    TempDir dir;
    // A link to /dev/null: a broken fix would only rename the link.
    const std::string path = dir / "null.log";
    std::filesystem::create_symlink("/dev/null", path);
    for (const std::uint32_t files : {1u, 3u}) {
        auto file = open_ok(path, 1, files);
        write_ok(file, std::string(mib, 'x'));
        write_ok(file, "more\n");
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_FALSE(exists(path + ".1"));
    }
}

TEST(LogRotation, EmptyPathCannotBeOpened) {
    const auto file = RotatingLogFile::open("", 128, 4);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().os_code, ENOENT);
}

TEST(LogRotation, FailedReopenKeepsTheGenerationsAndRetriesTheOpen) {
    TempDir dir;
    // The live path is a link into a directory that vanishes, so the reopen
    // after the shift fails until the directory comes back.
    std::filesystem::create_directory(dir / "sub");
    const std::string path = dir / "vyr.log";
    std::filesystem::create_symlink(dir / "sub/real.log", path);
    auto file = open_ok(path, 1, 3);
    write_ok(file, std::string(mib, 'x'));
    write_text(path + ".1", "one");
    write_text(path + ".2", "two");
    std::filesystem::remove_all(dir / "sub");

    EXPECT_FALSE(file.write("lost\n").has_value());
    // The one rotation shifted the generations once...
    EXPECT_EQ(read_text(path + ".2"), "one");
    EXPECT_FALSE(exists(path + ".1"));
    // ...and further failures do not shift (and so delete) them again.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.write("lost\n").has_value());
    EXPECT_EQ(read_text(path + ".2"), "one");

    std::filesystem::create_directory(dir / "sub");
    write_ok(file, "back\n");
    EXPECT_EQ(read_text(dir / "sub/real.log"), "back\n");
    EXPECT_EQ(file.size(), 5u);
    EXPECT_EQ(read_text(path + ".2"), "one");
}

}  // namespace
}  // namespace vyr::server
