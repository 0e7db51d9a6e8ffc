/*
 * Exercises how saves reach the disk and come back: loading with its distinct failure cases, and
 * writing through a temporary file that a rename puts in the target's place. Most tests share
 * small helpers that make a throwaway directory, encode a save recognisable by its next player id,
 * and compare raw bytes. Failures come in two ways: file steps that report an error at one chosen
 * step, and a forked child that is killed while saving. The crash test reads the child's
 * acknowledgements from a pipe and holds the file on disk against them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.hpp"
#include "persistence/save_files.hpp"
#include "persistence/world_mutation_snapshot.hpp"
#include "persistence_fixture.hpp"

namespace vyr::server {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Step = AtomicWriteError::Step;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    // mkdtemp fills in the Xs inside the string's own buffer and returns a pointer into it, so
    // `pattern` must be writable and `path_` has to take its copy before the string goes.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vyr-persist-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A file that cannot be opened reads as no bytes at all, so comparing the result with an encoded
// save also fails when the file is absent.
Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes in place, without the steps under test, so that a test can plant any content. The stream
// is a temporary: it is flushed and closed by the end of the statement, and the next line can read
// the file. The directory must exist already.
void write_raw_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Equal arguments have to give equal bytes, since tests call this again to state what a file
// should hold. Records are numbered from 1: `save_bytes(2, 5)` has next player id 2 and records 1
// to 5.
Bytes save_bytes(std::uint64_t next_player_id, std::size_t mutations = 0) {
    ServerSaveGame save;
    for (std::size_t i = 0; i < mutations; ++i) save.world_mutations.push_back(open_record(i + 1));
    save.next_player_id = next_player_id;
    return encode_server_save_game(save).value();
}

// Real file steps, except that the chosen step fails while `armed`.
class FailingSteps : public FileSteps {
public:
    explicit FailingSteps(Step step) : step_(step) {}
    // Set from the start; a test clears it to go on with the same object as plain file steps.
    bool armed = true;

    std::expected<void, IoError> create_directories(const std::string& dir) override {
        return fails(Step::CreateDirectory) ? failure() : FileSteps::create_directories(dir);
    }
    std::expected<void, IoError> write_file_synced(const std::string& path, protocol::ByteSpan bytes) override {
        if (!fails(Step::Write)) return FileSteps::write_file_synced(path, bytes);
        // A write that dies half way leaves a partial temporary file.
        (void)FileSteps::write_file_synced(path, bytes.first(bytes.size() / 2));
        return failure();
    }
    std::expected<void, IoError> rename(const std::string& from, const std::string& to) override {
        return fails(Step::Rename) ? failure() : FileSteps::rename(from, to);
    }
    // The real flush is not attempted on failure.
    std::expected<void, IoError> sync_directory(const std::string& dir) override {
        return fails(Step::SyncDirectory) ? failure() : FileSteps::sync_directory(dir);
    }

private:
    bool fails(Step step) const { return armed && step == step_; }
    // One fixed errno, so that the expected text of the logged error is the same whichever step
    // fails. The result converts to the `std::expected` type of the step that returns it.
    static std::unexpected<IoError> failure() { return std::unexpected(IoError::from_errno(ENOSPC)); }
    Step step_;
};

TEST(TemporaryPath, BesideTheTargetAndNeverTheTargetItself) {
    // The last extension gives way to `.tmp`, and is added when there is none. For a target that
    // ends in `.tmp` replacing would give the target back, and the new bytes would be written
    // straight over the old file, so there `.tmp` is appended instead.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"state/server-save.vyrg", "state/server-save.tmp"},
        {"save", "save.tmp"},
        {"/var/lib/vyr/world.vyrw", "/var/lib/vyr/world.tmp"},
        {"x.tmp", "x.tmp.tmp"},
        {"state/x.tmp", "state/x.tmp.tmp"},
    };
    for (const auto& [target, temp] : cases) EXPECT_EQ(temporary_path_for(target), temp) << target;
}

TEST(LoadServerSaveGame, MissingFileStartsEmptyAndEveryOtherFailureIsAnError) {
    TempDir dir;
    log::Capture capture;
    // Not even the directory `none` exists; that too counts as a missing file, not as an error.
    const auto missing = load_server_save_game(dir / "none/save.vyrg");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing.value(), ServerSaveGame{});
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "server save game not found; starting with empty save");

    // A directory passes the existence check and fails only at the read, which separates the
    // "reading" context from the "examining" one below.
    fs::create_directory(dir / "a-directory");
    const LoadError unreadable = load_server_save_game(dir / "a-directory").error();
    EXPECT_EQ(unreadable.context, "reading server save " + (dir / "a-directory"));
    EXPECT_EQ(unreadable.cause, "Is a directory (os error 21)");

    // An empty file exists, so it must fail to decode; taking it for a new save would hide the
    // loss of the old one.
    write_raw_file(dir / "empty.vyrg", {});
    EXPECT_EQ(fmt::format("{}", load_server_save_game(dir / "empty.vyrg").error()),
              "decoding server save " + (dir / "empty.vyrg") + ": server save game is too short");

    // A file that exists but cannot be examined must not count as missing.
    struct Unexaminable : FileSteps {
        std::expected<bool, IoError> exists(const std::string&) override {
            return std::unexpected(IoError::from_errno(EACCES));
        }
    } unexaminable;
    // `save.vyrg` was never created. The real check would report it missing and yield an empty
    // save, so the error can come only from the override.
    const LoadError denied = load_server_save_game(dir / "save.vyrg", unexaminable).error();
    EXPECT_EQ(denied.context, "examining server save " + (dir / "save.vyrg"));
    EXPECT_EQ(denied.to_error_chain().causes()[0], "Permission denied (os error 13)");
}

TEST(LoadServerSaveGame, ReadsWhatWasWrittenAndLogsIt) {
    TempDir dir;
    const std::string path = dir / "state/server-save.vyrg";
    ASSERT_TRUE(write_server_save_game(path, save_bytes(9, 2)).has_value());
    // Capturing starts after the write, which logs a record of its own; the count of one below is
    // the load's alone.
    log::Capture capture;
    const ServerSaveGame save = load_server_save_game(path).value();
    EXPECT_EQ(save.next_player_id, 9u);
    EXPECT_EQ(save.world_mutations.size(), 2u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), "INFO vyr_server: loaded server save game path=" + path + " bytes=" +
                                     std::to_string(save_bytes(9, 2).size()) + " world_mutations=2 containers=0");
}

TEST(LoadWorldMutations, NoPathOrMissingFileGiveAnEmptyStore) {
    TempDir dir;
    EXPECT_TRUE(load_world_mutations(std::nullopt).value().empty());
    EXPECT_TRUE(load_world_mutations(dir / "none.vyrw").value().empty());

    const std::string path = dir / "world.vyrw";
    ASSERT_TRUE(
        write_world_mutation_snapshot(path, encode_world_mutation_snapshot(std::vector{open_record(4)}).value()));
    // The store continues after the highest loaded sequence: record 4 makes the next one 5.
    EXPECT_EQ(load_world_mutations(path).value().next_sequence(), 5u);

    // The magic, then 9 as a little-endian 16-bit version, and no body: the version is refused
    // before anything after it is missed.
    write_raw_file(path, hex("'VYRW' 09 00"));
    EXPECT_EQ(fmt::format("{}", load_world_mutations(path).error()),
              "decoding world mutation snapshot " + path + ": unsupported world mutation snapshot version 9");
}

TEST(WriteServerSaveGame, CreatesTheDirectoryAndReplacesTheFileWhole) {
    TempDir dir;
    const std::string path = dir / "state/deeper/server-save.vyrg";
    log::Capture capture;
    // Neither `state` nor `deeper` exists yet, so the first save has to make both levels.
    ASSERT_TRUE(write_server_save_game(path, save_bytes(1)).has_value());
    ASSERT_TRUE(write_server_save_game(path, save_bytes(2, 3)).has_value());
    EXPECT_EQ(read_all(path), save_bytes(2, 3));
    EXPECT_FALSE(fs::exists(temporary_path_for(path)));
    EXPECT_EQ(capture.records().back().text(), "INFO vyr_server: saved server save game path=" + path +
                                                   " bytes=" + std::to_string(save_bytes(2, 3).size()));

    // A target whose own extension is "tmp" still goes through a distinct file.
    const std::string tmp_target = dir / "state/odd.tmp";
    // The temporary file here is `odd.tmp.tmp`.
    ASSERT_TRUE(write_server_save_game(tmp_target, save_bytes(3)).has_value());
    EXPECT_EQ(read_all(tmp_target), save_bytes(3));
    EXPECT_FALSE(fs::exists(tmp_target + ".tmp"));
}

TEST(WriteServerSaveGame, AFailedStepLeavesTheTargetIntactAndTheNextSaveSucceeds) {
    struct Case {
        Step step;
        std::string warning;
        std::string field;  // the path field the warning names besides `path`
    };
    const std::vector<Case> cases = {
        {Step::CreateDirectory, "failed to create server save directory", "parent"},
        {Step::Write, "failed to write server save game", "temp_path"},
        {Step::Rename, "failed to publish server save game", "temp_path"},
        {Step::SyncDirectory, "failed to flush server save directory", "parent"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "state/server-save.vyrg";
        // A good save with the real steps comes first, so that there is an old file for the failed
        // save to spare.
        ASSERT_TRUE(write_server_save_game(path, save_bytes(1)).has_value());

        FailingSteps steps(c.step);
        log::Capture capture;
        const auto failed = write_server_save_game(path, save_bytes(2, 5), steps);
        ASSERT_FALSE(failed.has_value()) << c.warning;
        EXPECT_EQ(failed.error().step, c.step);
        const auto line = capture.records().back();
        EXPECT_EQ(line.level, log::Level::Warn);
        EXPECT_EQ(line.message, c.warning);
        EXPECT_EQ(line.field("error"), "No space left on device (os error 28)");
        EXPECT_TRUE(line.field(c.field).has_value()) << c.warning;
        // Only a failed directory flush comes after the new file is in place.
        EXPECT_EQ(read_all(path), c.step == Step::SyncDirectory ? save_bytes(2, 5) : save_bytes(1)) << c.warning;
        if (c.step == Step::Rename) {
            EXPECT_FALSE(fs::exists(temporary_path_for(path)));
        }

        // Whatever the failed save left behind, such as the half-written temporary file of the
        // Write case, must not hinder the next one.
        steps.armed = false;
        ASSERT_TRUE(write_server_save_game(path, save_bytes(3), steps).has_value()) << c.warning;
        EXPECT_EQ(load_server_save_game(path).value().next_player_id, 3u) << c.warning;
    }
}

TEST(WriteWorldMutationSnapshot, UsesItsOwnTexts) {
    TempDir dir;
    FailingSteps steps(Step::Rename);
    log::Capture capture;
    // Four bytes are no complete snapshot, but the writer stores what it is given without decoding
    // it.
    ASSERT_FALSE(write_world_mutation_snapshot(dir / "world.vyrw", hex("'VYRW'"), steps).has_value());
    EXPECT_EQ(capture.records().back().message, "failed to publish world mutation snapshot");
    steps.armed = false;
    ASSERT_TRUE(write_world_mutation_snapshot(dir / "world.vyrw", hex("'VYRW'"), steps).has_value());
    EXPECT_EQ(capture.records().back().message, "saved world mutation snapshot");
}

// The child: saves `first`, `first + 1`, ... as the next player id, with a
// record count that varies the file's length, and acknowledges each save
// whose write returned by sending its number down `ack`. Never returns.
[[noreturn]] void save_until_killed(const std::string& path, int ack, std::uint64_t first) {
    // The number also fixes the record count, so the parent can tell from a loaded file whether
    // its parts belong to one save. A failed save is not acknowledged.
    for (std::uint64_t n = first;; ++n) {
        if (write_file_atomically(path, save_bytes(n, n % 37)).has_value()) {
            // Eight bytes go into a pipe whole or not at all, so a kill cannot leave half a
            // number. `_exit` skips the destructors and exit handlers copied from the parent, and
            // its status fails the parent's check for death by SIGKILL.
            if (::write(ack, &n, sizeof n) != sizeof n) ::_exit(2);
        }
    }
}

// The last number the child acknowledged, 0 when none.
std::uint64_t last_ack(int fd) {
    // Reading ends when no write end of the pipe is open. The parent must have closed its own and
    // the child must be dead, or this blocks for good.
    std::uint64_t last = 0, n = 0;
    while (::read(fd, &n, sizeof n) == sizeof n) last = n;
    return last;
}

TEST(SaveCrash, AKilledWriterLeavesALoadableFileWithEveryAcknowledgedSave) {
    TempDir dir;
    const std::string path = dir / "state/server-save.vyrg";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(2, 60);
    std::uint64_t acknowledged = 0;
    // Each round starts at its own million, so later rounds carry higher numbers than the ones
    // before: round 2 begins at 2,000,000. That lets one running maximum span all rounds.
    for (std::uint64_t round = 1; round <= 15; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not fall through into the rest of the test, where it would fork again and
        // remove the shared directory.
        if (child == 0) {
            ::close(fds[0]);
            save_until_killed(path, fds[1], round * 1'000'000);
        }
        ::close(fds[1]);
        // A forked child under sanitizers on a loaded machine may take longer
        // than the longest delay to acknowledge its first save; until one
        // has, each round waits longer.
        const int wait_ms = acknowledged == 0 && round > 1 ? 100 * static_cast<int>(round) : delay_ms(random);
        // The first round waits 2 to 60 ms; if nothing has been acknowledged by round 3, that one
        // waits 300 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Any other end, such as the child's own exit with status 2, means that the kill did not
        // interrupt the saving and the round proves nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
        acknowledged = std::max(acknowledged, last_ack(fds[0]));
        ::close(fds[0]);

        // Before the first acknowledgement no file was promised, so there may be none to load.
        if (acknowledged == 0) continue;
        const auto loaded = load_server_save_game(path);
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << fmt::format("{}", loaded.error());
        // Not equality: the kill can fall between the rename and the acknowledgement. The file may
        // then hold 3,000,041 while the last number received is 3,000,040.
        EXPECT_GE(loaded->next_player_id, acknowledged) << "round " << round;
        // For id 3,000,041 the file must have 7 records; another count would mean a mix of two
        // saves.
        EXPECT_EQ(loaded->world_mutations.size(), loaded->next_player_id % 37) << "round " << round;
    }
    // Without this the test would pass when every round was skipped above.
    EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace vyr::server
