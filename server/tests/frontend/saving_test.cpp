// The save writers of the front end, run on a real io_context and worker
// pool against files in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "frontend/saving.hpp"
#include "log/log.hpp"
#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"

namespace vyr::server {
namespace {

struct Saving : ::testing::Test {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("vyr-saving-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    asio::io_context io;
    net::WorkerPool pool{1};

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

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

TEST_F(Saving, AFailedWriteKeepsNoBytesSoTheNextSaveTriesAgain) {
    // The save path's directory is a file: creating it fails.
    std::ofstream(dir / "blocker") << "x";
    auto shared = state(dir / "blocker" / "save.vyrg", std::nullopt);
    log::Capture capture;
    run([&]() -> asio::awaitable<void> {
        co_await save_server_save_game(*shared);
        co_await save_server_save_game(*shared);
    });
    EXPECT_THAT(messages(capture), ::testing::ElementsAre("failed to create server save directory",
                                                          "failed to create server save directory"));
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
    auto write = [&]() -> asio::awaitable<void> {
        ++running;
        most_running = std::max(most_running, running);
        const int taken = version;
        commits.mark_state_taken();
        // The file operations take a turn of the executor.
        asio::steady_timer pause(io, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        on_disk = taken;
        --running;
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
