// init_tracing: the log directory, the file behind its writer thread, the
// filter variable, and failures that leave nothing installed.
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "log/logging.hpp"

namespace vyr::server {
namespace {

using log::Level;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// No filter variable and nothing installed around each test.
class LogInstallation : public ::testing::Test {
protected:
    // Clears both variables first, because a value inherited from the shell running the tests
    // would change the filter or the colouring the tests expect.
    void SetUp() override {
        ::unsetenv("VYR_LOG");
        ::unsetenv("NO_COLOR");
    }
    void TearDown() override {
        // A second installation in one process ends it, so each test has to undo its own before
        // the next one calls init_tracing.
        log_detail::uninstall_for_tests();
        ::unsetenv("VYR_LOG");
        ::unsetenv("NO_COLOR");
    }
};

class LogInit : public LogInstallation {
protected:
    // The defaults 128 and 4 reappear as max_file_megabytes=128 and max_files=4 in the first line
    // that CreatesDirectoriesAndWritesTheFirstLineUncoloured compares, so change both together.
    static LoggingConfig logging_at(const std::string& path, std::uint64_t megabytes = 128, std::uint32_t files = 4) {
        return LoggingConfig{path, megabytes, files};
    }
    TempDir dir_;
};

// A death test's child process ends inside the test, so its fixture makes no
// directory that nothing would remove.
using LogInitDeathTest = LogInstallation;

TEST_F(LogInit, CreatesDirectoriesAndWritesTheFirstLineUncoloured) {
    const std::string path = dir_ / "a/b/c/vyr-server.log";
    {
        auto guard = init_tracing(logging_at(path));
        ASSERT_TRUE(guard.has_value()) << fmt::format("{:?}", guard.error());
        EXPECT_TRUE(static_cast<bool>(*guard));
        EXPECT_TRUE(log::enabled(Level::Debug, "vyr_server::runtime"));
        EXPECT_FALSE(log::enabled(Level::Debug, "other"));
        // The value holds a real line break, which must come out as a backslash and an n, so that
        // one record stays one line.
        VYR_LOG_WARN("vyr_server::runtime", "second line").field("value", "x\ny");
    }  // dropping the guard writes out the queue
    const std::string text = read_text(path);
    const auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(text.substr(0, first_end)
                    .ends_with("Z  INFO vyr_server: server file logging enabled path=" + path +
                               " max_file_megabytes=128 max_files=4"))
        << text;
    EXPECT_TRUE(text.ends_with("Z  WARN vyr_server::runtime: second line value=x\\ny\n")) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LogInit, EveryQueuedLineIsWrittenBeforeTheGuardReturns) {
    const std::string path = dir_ / "burst.log";
    {
        auto guard = init_tracing(logging_at(path));
        ASSERT_TRUE(guard.has_value());
        for (int i = 0; i < 2000; ++i) VYR_LOG_DEBUG("vyr_server", "burst").field("i", i);
    }
    const std::string text = read_text(path);
    // 2000 queued records plus the line init_tracing writes itself give 2001; a smaller count
    // would mean that records were dropped or the guard returned too early.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
    EXPECT_TRUE(text.ends_with("burst i=1999\n"));
}

TEST_F(LogInit, FilterVariableDecidesAndPlainSpdlogRecordsAreForwarded) {
    ::setenv("VYR_LOG", "warn", 1);
    const std::string path = dir_ / "warn.log";
    {
        auto guard = init_tracing(logging_at(path));
        ASSERT_TRUE(guard.has_value());
        EXPECT_FALSE(log::enabled(Level::Info, "vyr_server"));
        spdlog::info("plain info {}", 1);
        spdlog::warn("plain warning {}", 2);
    }
    const std::string text = read_text(path);
    // The opening line is an INFO record, so the warn filter holds it back too.
    EXPECT_EQ(text.find("server file logging enabled"), std::string::npos);
    EXPECT_EQ(text.find("plain info"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Z  WARN vyr_server: plain warning 2\n")) << text;
}

TEST_F(LogInit, OversizedLiveFileIsRotatedBeforeTheFirstLine) {
    const std::string path = dir_ / "big.log";
    // 1 << 20 is 1048576 bytes, exactly the one-megabyte limit passed below, and a file at its
    // limit already counts as full.
    write_text(path, std::string(1 << 20, 'o'));
    {
        auto guard = init_tracing(logging_at(path, 1, 2));
        ASSERT_TRUE(guard.has_value());
    }
    // The old content moved whole: had the first line been written before the rotation, this file
    // would be longer than 1048576 bytes.
    EXPECT_EQ(read_text(path + ".1").size(), 1u << 20);
    EXPECT_NE(read_text(path).find("server file logging enabled"), std::string::npos);
}

TEST_F(LogInit, BareFileNameIsCreatedInTheWorkingDirectory) {
    const auto cwd = std::filesystem::current_path();
    // The relative path is resolved against the process-wide working directory, so the change has
    // to come before init_tracing opens the file.
    std::filesystem::current_path(dir_.path());
    {
        auto guard = init_tracing(logging_at("bare.log"));
        ASSERT_TRUE(guard.has_value());
    }
    std::filesystem::current_path(cwd);
    EXPECT_NE(read_text(dir_ / "bare.log").find("path=bare.log "), std::string::npos);
}

TEST_F(LogInit, FailuresNameTheStepAndInstallNothing) {
    write_text(dir_ / "plain", "x");
    // plain is a regular file, so no directory can be made beneath it and the call fails before it
    // tries to open the log.
    auto r = init_tracing(logging_at(dir_ / "plain/sub/vyr.log"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outermost(), "creating server log directory " + (dir_ / "plain/sub"));
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_FALSE(log::enabled(Level::Error, "vyr_server"));

    // Calling again is possible only because the failed call installed nothing; after a success it
    // would end the process.
    r = init_tracing(logging_at(""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outermost(), "opening server log file ");
    EXPECT_EQ(r.error().causes()[0], "No such file or directory (os error 2)");
    EXPECT_EQ(fmt::format("Error: {:?}\n", std::move(r.error()).context("initializing server logging")),
              "Error: initializing server logging\n\nCaused by:\n"
              "    0: opening server log file \n"
              "    1: No such file or directory (os error 2)\n");
    EXPECT_FALSE(log::enabled(Level::Error, "vyr_server"));
}

TEST_F(LogInit, NoFileMeansNoWriterThread) {
    LoggingConfig logging;
    logging.file_path = std::nullopt;
    auto guard = init_tracing(logging);
    ASSERT_TRUE(guard.has_value());
    // The guard is empty because there is no writer to flush, yet the filter is installed and INFO
    // is enabled.
    EXPECT_FALSE(static_cast<bool>(*guard));
    EXPECT_TRUE(log::enabled(Level::Info, "vyr_server"));
}

TEST_F(LogInitDeathTest, SecondInstallationEndsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in a child process, so neither installation reaches this one; the text is
    // matched against what the child prints to stderr.
    EXPECT_DEATH(
        {
            LoggingConfig logging;
            logging.file_path = std::nullopt;
            auto first = init_tracing(logging);
            auto second = init_tracing(logging);
        },
        "failed to set global default subscriber");
}

}  // namespace
}  // namespace vyr::server
