// The lock that keeps a second server off a save file: held while the lock
// object lives, refused to any other holder meanwhile, and every failure
// reported as an error chain naming the save file.
#include "persistence/save_file_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <stdlib.h>

namespace vyr::server {
namespace {

namespace fs = std::filesystem;
using Kind = SaveFileLockError::Kind;

class SaveFileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vyr-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(SaveFileLockTest, AnotherHolderIsRefusedUntilTheLockIsReleased) {
    // The directory does not exist yet: the lock makes it.
    const std::string save = path("state/server-save.vyrg");
    std::optional<SaveFileLock> first;
    {
        auto lock = lock_save_file(save, "server save");
        ASSERT_TRUE(lock.has_value()) << fmt::format("{}", lock.error());
        first.emplace(std::move(*lock));
    }
    EXPECT_TRUE(fs::exists(path("state/server-save.vyrg.lock")));

    // Each call opens the file anew, as another process would.
    auto second = lock_save_file(save, "server save");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, Kind::HeldElsewhere);
    const ErrorChain chain = second.error().to_error_chain();
    EXPECT_EQ(chain.outermost(), "another server holds server save " + save);
    ASSERT_EQ(chain.causes().size(), 1u);
    EXPECT_EQ(chain.causes()[0], save + ".lock is locked by another process");

    first.reset();
    EXPECT_TRUE(lock_save_file(save, "server save").has_value());
}

TEST_F(SaveFileLockTest, LocksOfDifferentFilesAreIndependent) {
    auto save = lock_save_file(path("a.vyrg"), "server save");
    auto snapshot = lock_save_file(path("a.bin"), "world mutation snapshot");
    EXPECT_TRUE(save.has_value());
    EXPECT_TRUE(snapshot.has_value());
}

TEST_F(SaveFileLockTest, ADirectoryThatCannotBeMadeIsAnErrorNamingTheFile) {
    std::ofstream(path("file")) << "x";
    const std::string save = path("file/world.bin");
    auto lock = lock_save_file(save, "world mutation snapshot");
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind, Kind::CreateDirectory);
    const ErrorChain chain = lock.error().to_error_chain();
    EXPECT_EQ(chain.outermost(), "locking world mutation snapshot " + save);
    ASSERT_EQ(chain.causes().size(), 1u);
    EXPECT_TRUE(chain.causes()[0].starts_with("creating the directory of " + save + ".lock: ")) << chain.causes()[0];
}

}  // namespace
}  // namespace vyr::server
