// The save writers of the front end, run on a real io_context and worker
// pool against files in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "frontend/deferred_events.hpp"
#include "frontend/saving.hpp"
#include "log/log.hpp"
#include "persistence/atomic_write.hpp"
#include "persistence/file_steps.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"
#include "tests/temp_dir.hpp"

namespace vyr::server {
namespace {

struct Saving : ::testing::Test {
    testing::TempDir temp;
    const std::filesystem::path dir = temp.path();
    asio::io_context io;
    net::WorkerPool pool{1};

    std::shared_ptr<TransportState> state(std::optional<std::filesystem::path> save,
                                          std::optional<std::filesystem::path> snapshot) {
        TransportSettings settings;
        settings.save_game_path = std::move(save);
        settings.world_snapshot_path = std::move(snapshot);
        settings.worker_pool = &pool;
        return std::make_shared<TransportState>(io.get_executor(), SessionRuntime{}, std::move(settings));
    }

    // Runs `body` on the io_context to its end.
    template <class F>
    void run(F body) {
        asio::co_spawn(io, body(), asio::detached);
        io.run();
        io.restart();
    }

    static protocol::Bytes file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// The lines of the save writers, without the session's own.
std::vector<std::string> messages(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.message.find("save") != std::string::npos || r.message.find("snapshot") != std::string::npos) {
            out.push_back(r.message);
        }
    }
    return out;
}

TEST_F(Saving, EqualBytesAreNotRewrittenAndAChangeIsWritten) {
    const auto path = dir / "state" / "save.vyrg";
    auto shared = state(path, std::nullopt);
    log::Capture capture;
    run([&]() -> asio::awaitable<void> {
        co_await save_server_save_game(*shared);
        co_await save_server_save_game(*shared);
    });
    EXPECT_THAT(messages(capture),
                ::testing::ElementsAre("saved server save game",
                                       "server save game unchanged since the last write, not rewritten"));
    const auto empty = file(path);
    ServerSaveGame nothing;
    nothing.next_player_id = 1;
    nothing.next_quest_sequence = 1;
    nothing.next_server_ref_id = 1;
    EXPECT_EQ(empty, encode_server_save_game(nothing).value());

    // Someone else touching the file does not matter: the skip compares with
    // what this process wrote last.
    std::filesystem::remove(path);
    capture.clear();
    run([&]() -> asio::awaitable<void> {
        co_await save_server_save_game(*shared);
        {
            auto runtime = co_await shared->runtime.lock();
            protocol::PublicKey key{};
            (void)runtime->connect_player_with_identity(IdentityKey::local(key), {"a", ""});
        }
        co_await save_server_save_game(*shared);
    });
    EXPECT_THAT(messages(capture),
                ::testing::ElementsAre("server save game unchanged since the last write, not rewritten",
                                       "saved server save game"));
    const auto saved = decode_server_save_game(file(path)).value();
    EXPECT_EQ(saved.identity_sessions.size(), 1u);
    EXPECT_EQ(saved.next_player_id, 2u);
}

// Real file steps, except that one step fails its next `failures` calls.
class FlakySteps : public FileSteps {
public:
    using Step = AtomicWriteError::Step;
    FlakySteps(Step step, int failures) : step_(step), failures_(failures) {}
    int writes = 0;  // temporary files written, failed ones included

    std::expected<void, IoError> create_directories(const std::string& dir) override {
        return fails(Step::CreateDirectory) ? failure() : FileSteps::create_directories(dir);
    }
    std::expected<void, IoError> write_file_synced(const std::string& path, protocol::ByteSpan bytes) override {
        ++writes;
        return fails(Step::Write) ? failure() : FileSteps::write_file_synced(path, bytes);
    }
    std::expected<void, IoError> rename(const std::string& from, const std::string& to) override {
        return fails(Step::Rename) ? failure() : FileSteps::rename(from, to);
    }
    std::expected<void, IoError> sync_directory(const std::string& dir) override {
        return fails(Step::SyncDirectory) ? failure() : FileSteps::sync_directory(dir);
    }

private:
    bool fails(Step step) {
        if (step != step_ || failures_ == 0) return false;
        --failures_;
        return true;
    }
    static std::unexpected<IoError> failure() { return std::unexpected(IoError::from_errno(ENOSPC)); }
    Step step_;
    int failures_;
};

// A failed write releases none of its callers: it is retried, with a
// growing delay, until a write succeeds, and only then do the callers
// resume, with their changes in the file. The failure is logged at WARN once
// for the streak, the retries quietly, and the success says how many
// attempts failed. A failed directory flush comes after the new file is in
// place: the retry must still write (the bytes count as written only once
// the flush succeeded), not skip them as unchanged.
TEST_F(Saving, AFailedWriteIsRetriedAndItsCallersResumeOnlyOnceAWriteSucceeds) {
    using Step = AtomicWriteError::Step;
    struct Case {
        Step step;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {Step::Write, "failed to write server save game"},
        {Step::Rename, "failed to publish server save game"},
        {Step::SyncDirectory, "failed to flush server save directory"},
    };
    for (const Case& c : cases) {
        constexpr int failures = 3;
        FlakySteps steps(c.step, failures);
        const auto path = dir / "save.vyrg";
        std::filesystem::remove(path);
        TransportSettings settings;
        settings.save_game_path = path;
        settings.worker_pool = &pool;
        settings.file_steps = &steps;
        auto shared = std::make_shared<TransportState>(io.get_executor(), SessionRuntime{}, std::move(settings));
        log::Capture capture;
        constexpr int callers = 10;
        int resumed_with_change_on_disk = 0;
        const auto join_and_save = [&](int i) -> asio::awaitable<void> {
            protocol::PublicKey key{};
            key[0] = static_cast<std::uint8_t>(i + 1);
            {
                auto runtime = co_await shared->runtime.lock();
                (void)runtime->connect_player_with_identity(IdentityKey::local(key), {"p", ""});
            }
            co_await save_server_save_game(*shared);
            const auto saved = decode_server_save_game(file(path));
            if (saved && std::ranges::any_of(saved->identity_sessions, [&](const auto& record) {
                    return record.identity == IdentityKey::local(key);
                })) {
                ++resumed_with_change_on_disk;
            }
        };
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < callers; ++i) asio::co_spawn(io, join_and_save(i), asio::detached);
        io.run();
        io.restart();
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(resumed_with_change_on_disk, callers) << c.warning;
        // Every caller joined the one pending write: three failed attempts
        // and the success, or one write more for the callers that arrived
        // while the first attempt ran.
        EXPECT_LE(shared->save_commits.writes_started(), failures + 2u) << c.warning;
        EXPECT_EQ(steps.writes, static_cast<int>(shared->save_commits.writes_started())) << c.warning;
        // The delays grow: 25 + 50 + 100 ms before the attempts after the
        // failures.
        EXPECT_GE(took, std::chrono::milliseconds(175)) << c.warning;
        EXPECT_EQ(shared->save_commits.failures_in_a_row(), 0u);

        std::vector<std::pair<log::Level, std::string>> lines;
        for (const auto& r : capture.records()) {
            if (r.message.find("server save") != std::string::npos) lines.emplace_back(r.level, r.message);
        }
        using L = log::Level;
        const auto debug_retry = std::pair{L::Debug, c.warning};
        EXPECT_THAT(lines, ::testing::ElementsAre(std::pair{L::Warn, c.warning}, debug_retry, debug_retry,
                                                  std::pair{L::Info, std::string("saved server save game")},
                                                  std::pair{L::Info, std::string("server save game written again "
                                                                                 "after failed attempts")}))
            << c.warning;
        EXPECT_EQ(capture.records().back().field("failed_attempts"), std::to_string(failures)) << c.warning;
    }
}

// The tasks a change starts that outlive its stream or datagram (a
// background save, the deferred peer events) share the state: when the
// io_context is destroyed with one still waiting for a save that keeps
// failing, the task's clean-up writes into the state, which is gone unless
// the task holds it (ASan reports the write then).
TEST_F(Saving, ATaskWaitingWhenTheLoopIsDestroyedKeepsTheStateItCleansUp) {
    struct Case {
        const char* task;
        void (*start)(const std::shared_ptr<TransportState>&);
    };
    const Case cases[] = {
        {"background save",
         [](const std::shared_ptr<TransportState>& state) { save_in_background(state, SaveAfter::SaveFile); }},
        {"deferred peer events",
         [](const std::shared_ptr<TransportState>& state) {
             TickResult change;
             change.outbound.resize(1);
             change.save = SaveAfter::SaveFile;
             defer_peer_events(state, change);
         }},
    };
    for (const Case& c : cases) {
        FlakySteps never(AtomicWriteError::Step::Write, std::numeric_limits<int>::max());
        std::optional<asio::io_context> loop(std::in_place);
        // The case's own pool, joined before the loop goes, as the server
        // orders them: once the loop has run a write's completion, the pool
        // thread that posted it may still be inside that post.
        std::optional<net::WorkerPool> workers(std::in_place, 1);
        TransportSettings settings;
        settings.save_game_path = dir / "save.vyrg";
        settings.worker_pool = &*workers;
        settings.file_steps = &never;
        // Not make_shared: with the state apart from its count, the weak
        // pointer below does not keep the state's memory, and ASan sees a
        // write into it once it is freed.
        std::shared_ptr<TransportState> shared(
            new TransportState(loop->get_executor(), SessionRuntime{}, std::move(settings)));
        log::Capture capture;  // the failed writes' lines
        c.start(shared);
        // Until the first write failed: the task then waits for the retry.
        while (shared->save_commits.failures_in_a_row() == 0) ASSERT_EQ(loop->run_one(), 1u) << c.task;
        const std::weak_ptr<TransportState> weak = shared;
        shared.reset();
        EXPECT_FALSE(weak.expired()) << c.task;
        workers.reset();
        loop.reset();
        EXPECT_TRUE(weak.expired()) << c.task;
    }
}

// The legacy snapshot is retried the same way.
TEST_F(Saving, AFailedLegacySnapshotWriteIsRetriedUntilItSucceeds) {
    FlakySteps steps(AtomicWriteError::Step::Write, 2);
    const auto snapshot = dir / "world.bin";
    TransportSettings settings;
    settings.world_snapshot_path = snapshot;
    settings.worker_pool = &pool;
    settings.file_steps = &steps;
    auto shared = std::make_shared<TransportState>(io.get_executor(), SessionRuntime{}, std::move(settings));
    log::Capture capture;
    bool on_disk_when_resumed = false;
    run([&]() -> asio::awaitable<void> {
        co_await save_as(*shared, SaveAfter::SaveFileOrLegacySnapshot);
        on_disk_when_resumed = std::filesystem::exists(snapshot);
    });
    EXPECT_TRUE(on_disk_when_resumed);
    EXPECT_EQ(steps.writes, 3);
    EXPECT_THAT(messages(capture),
                ::testing::ElementsAre("failed to write world mutation snapshot",
                                       "failed to write world mutation snapshot", "saved world mutation snapshot",
                                       "world mutation snapshot written again after failed "
                                       "attempts"));
}

TEST_F(Saving, WithoutPathsNothingIsWrittenOrLogged) {
    auto shared = state(std::nullopt, std::nullopt);
    log::Capture capture;
    run([&]() -> asio::awaitable<void> {
        co_await save_as(*shared, SaveAfter::SaveFile);
        co_await save_as(*shared, SaveAfter::SaveFileOrLegacySnapshot);
    });
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(Saving, TheLegacySnapshotIsWrittenOnlyWithoutASavePath) {
    const auto snapshot = dir / "world.bin";
    auto legacy_only = state(std::nullopt, snapshot);
    log::Capture capture;
    run([&]() -> asio::awaitable<void> {
        co_await save_as(*legacy_only, SaveAfter::SaveFileOrLegacySnapshot);
        co_await save_as(*legacy_only, SaveAfter::SaveFileOrLegacySnapshot);  // rewritten every time
        co_await save_as(*legacy_only, SaveAfter::SaveFile);                  // no save path: nothing
    });
    EXPECT_THAT(messages(capture),
                ::testing::ElementsAre("saved world mutation snapshot", "saved world mutation snapshot"));
    EXPECT_EQ(decode_world_mutation_snapshot(file(snapshot)).value().size(), 0u);

    std::filesystem::remove(snapshot);
    auto both = state(dir / "save.vyrg", snapshot);
    run([&]() -> asio::awaitable<void> { co_await save_as(*both, SaveAfter::SaveFileOrLegacySnapshot); });
    EXPECT_TRUE(std::filesystem::exists(dir / "save.vyrg"));
    EXPECT_FALSE(std::filesystem::exists(snapshot));
}

// A burst of changes, each followed by its own save request as the stream
// road makes them: every request resumes with its change already in the file
// on disk, and the burst costs two writes (the first change's, then one for
// everybody who asked while it ran), not one per change.
TEST_F(Saving, ABurstOfSavesCoalescesAndEachResumesWithItsChangeOnDisk) {
    const auto path = dir / "save.vyrg";
    auto shared = state(path, std::nullopt);
    log::Capture capture;
    constexpr int burst = 40;
    int resumed_on_disk = 0;
    // A new identity is the change; the caller then awaits its save.
    const auto join_and_save = [&](int i) -> asio::awaitable<void> {
        protocol::PublicKey key{};
        key[0] = static_cast<std::uint8_t>(i + 1);
        protocol::PlayerId player;
        {
            auto runtime = co_await shared->runtime.lock();
            player = runtime->connect_player_with_identity(IdentityKey::local(key), {"p", ""})->player_id;
        }
        co_await save_server_save_game(*shared);
        const auto saved = decode_server_save_game(file(path)).value();
        for (const auto& record : saved.identity_sessions) {
            if (record.player_id == player && record.identity == IdentityKey::local(key)) ++resumed_on_disk;
        }
    };
    for (int i = 0; i < burst; ++i) asio::co_spawn(io, join_and_save(i), asio::detached);
    io.run();
    EXPECT_EQ(resumed_on_disk, burst);
    EXPECT_EQ(shared->save_commits.writes_started(), 2u);
    EXPECT_THAT(messages(capture), ::testing::ElementsAre("saved server save game", "saved server save game"));
}

// The legacy snapshot coalesces the same way, and is still rewritten by a
// request made after the last write.
TEST_F(Saving, ABurstOfLegacySnapshotSavesCoalesces) {
    const auto snapshot = dir / "world.bin";
    auto shared = state(std::nullopt, snapshot);
    log::Capture capture;
    const auto save = [&]() -> asio::awaitable<void> {
        co_await save_as(*shared, SaveAfter::SaveFileOrLegacySnapshot);
    };
    for (int i = 0; i < 10; ++i) asio::co_spawn(io, save(), asio::detached);
    io.run();
    io.restart();
    EXPECT_EQ(shared->snapshot_commits.writes_started(), 2u);
    run([&]() -> asio::awaitable<void> { co_await save_world_mutation_snapshot(*shared); });
    EXPECT_THAT(messages(capture),
                ::testing::ElementsAre("saved world mutation snapshot", "saved world mutation snapshot",
                                       "saved world mutation snapshot"));
}

// Each caller waits for a write that began after its call: a caller that
// arrives while a write runs is not released by that write, and the writes
// never overlap.
TEST(GroupCommit, ACallerArrivingDuringAWriteWaitsForTheNextOne) {
    asio::io_context io;
    net::GroupCommit commits(io.get_executor(), std::chrono::milliseconds(0));
    int version = 0;   // the state the writes save
    int on_disk = -1;  // what the last completed write saved
    int running = 0;
    int most_running = 0;
    std::vector<std::pair<int, int>> resumed;  // (the caller's version, on disk when it resumed)
    auto write = [&]() -> asio::awaitable<bool> {
        ++running;
        most_running = std::max(most_running, running);
        const int taken = version;
        commits.mark_state_taken();
        // The file operations take a turn of the executor.
        asio::steady_timer pause(io, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        on_disk = taken;
        --running;
        co_return true;
    };
    auto caller = [&](int delay_ms) -> asio::awaitable<void> {
        asio::steady_timer wait(io, std::chrono::milliseconds(delay_ms));
        co_await wait.async_wait(asio::use_awaitable);
        const int mine = ++version;
        co_await commits.commit(write);
        resumed.emplace_back(mine, on_disk);
    };
    for (const int delay : {0, 0, 0, 0, 2, 2, 2, 2, 2, 2}) asio::co_spawn(io, caller(delay), asio::detached);
    io.run();
    ASSERT_EQ(resumed.size(), 10u);
    for (const auto& [mine, saved] : resumed) EXPECT_GE(saved, mine) << "a caller resumed before its change was saved";
    EXPECT_EQ(most_running, 1);
    EXPECT_LE(commits.writes_started(), 4u);
}

// A write that fails releases nobody. The leader tries again after a delay
// that doubles up to its cap, callers that arrive meanwhile join the pending
// attempt instead of adding writes, and everybody resumes with the first
// success.
TEST(GroupCommit, AFailedWriteIsRetriedWithAGrowingDelayAndReleasesNobody) {
    using namespace std::chrono_literals;
    asio::io_context io;
    net::GroupCommit commits(io.get_executor(), 0ms, 4ms, 16ms);
    constexpr int failures = 5;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    bool on_disk = false;
    auto write = [&]() -> asio::awaitable<bool> {
        attempts.push_back(std::chrono::steady_clock::now());
        commits.mark_state_taken();
        on_disk = attempts.size() > failures;
        co_return on_disk;
    };
    int resumed_on_disk = 0;
    auto caller = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer wait(io, delay);
        co_await wait.async_wait(asio::use_awaitable);
        co_await commits.commit(write);
        if (on_disk) ++resumed_on_disk;
    };
    for (const auto delay : {0ms, 0ms, 10ms, 30ms}) asio::co_spawn(io, caller(delay), asio::detached);
    io.run();
    EXPECT_EQ(resumed_on_disk, 4);
    ASSERT_EQ(attempts.size(), failures + 1u);
    EXPECT_EQ(commits.writes_started(), failures + 1u);
    EXPECT_EQ(commits.failures_in_a_row(), 0u);
    const std::vector<std::chrono::milliseconds> least = {4ms, 8ms, 16ms, 16ms, 16ms};
    for (std::size_t i = 0; i < least.size(); ++i) {
        EXPECT_GE(attempts[i + 1] - attempts[i], least[i]) << "before attempt " << i + 2;
    }
}

// A caller whose client has gone stops waiting for a disk that stays broken
// (its task would otherwise live until the disk comes back), even when it
// leads the attempts; the others wait on, and one of them takes over.
TEST(GroupCommit, ACallerThatGivesUpStopsWaitingAndTheOthersWaitOn) {
    using namespace std::chrono_literals;
    asio::io_context io;
    net::GroupCommit commits(io.get_executor(), 0ms, 2ms, 4ms);
    bool disk_broken = true;
    int attempts = 0;
    auto write = [&]() -> asio::awaitable<bool> {
        ++attempts;
        co_return !disk_broken;
    };
    bool gone[2] = {false, false};
    std::optional<bool> outcome[2];
    auto caller = [&](int i) -> asio::awaitable<void> { outcome[i] = co_await commits.commit(write, &gone[i]); };
    auto client_leaves = [&](int i, std::chrono::milliseconds after) -> asio::awaitable<void> {
        asio::steady_timer wait(io, after);
        co_await wait.async_wait(asio::use_awaitable);
        gone[i] = true;
        commits.wake_waiters();
    };
    auto disk_comes_back = [&]() -> asio::awaitable<void> {
        asio::steady_timer wait(io, 60ms);
        co_await wait.async_wait(asio::use_awaitable);
        EXPECT_EQ(outcome[0], false) << "the leader that left still waits";
        EXPECT_FALSE(outcome[1].has_value()) << "a caller released by a failed write";
        disk_broken = false;
    };
    asio::co_spawn(io, caller(0), asio::detached);  // leads the attempts
    asio::co_spawn(io, caller(1), asio::detached);
    asio::co_spawn(io, client_leaves(0, 20ms), asio::detached);
    asio::co_spawn(io, disk_comes_back(), asio::detached);
    io.run();
    EXPECT_EQ(outcome[0], false);
    EXPECT_EQ(outcome[1], true);
    EXPECT_GT(attempts, 3);
}

TEST(SaveAfter, ReportsOfDurableStateSaveAndOthersDoNot) {
    using M = protocol::ReliableClientMessage;
    struct Case {
        protocol::ReliableClientMessage message;
        SaveAfter want;
    };
    const std::vector<Case> cases = {
        {M{M::ReportWorldMutation{}}, SaveAfter::SaveFileOrLegacySnapshot},
        {M{M::ReportReferenceStateObserved{}}, SaveAfter::SaveFileOrLegacySnapshot},
        {M{M::ReportEnvironmentSnapshot{}}, SaveAfter::SaveFile},
        {M{M::ReportQuestProgress{}}, SaveAfter::SaveFile},
        {M{M::ReportGlobalVariable{}}, SaveAfter::SaveFile},
        {M{M::SeedActorRoster{}}, SaveAfter::Nothing},
        {M{M::LeaveParty{}}, SaveAfter::Nothing},
    };
    for (const auto& c : cases) EXPECT_EQ(save_after(c.message), c.want) << protocol::to_debug_string(c.message);
}

}  // namespace
}  // namespace vyr::server
