// Registry ownership and the end-of-connection clean-up rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "frontend/connection_registry.hpp"
#include "log/log.hpp"

namespace vyr::server {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Connections stand in as names.
using Registry = BasicConnectionRegistry<std::string>;

// The expected log lines print this id as player_id=7.
constexpr PlayerId alice{7};
constexpr PlayerId bob{8};

// Registering returns the pair it displaced, and both halves are empty the first time. Here the
// second call hands back conn-1 and id 1, and the size stays 1 because the player's entry is
// replaced, not added to.
TEST(ConnectionRegistry, NewerConnectionTakesThePlayerOverAndHandsBackWhatItReplaced) {
    Registry registry;
    const auto first = registry.register_owner(alice, "conn-1", 1);
    EXPECT_FALSE(first.connection);
    EXPECT_FALSE(first.owner);

    const auto second = registry.register_owner(alice, "conn-2", 2);
    EXPECT_EQ(second.connection, "conn-1");
    EXPECT_EQ(second.owner, 1u);
    EXPECT_TRUE(registry.owns(alice, 2));
    EXPECT_FALSE(registry.owns(alice, 1));
    EXPECT_EQ(registry.connection_of(alice), "conn-2");
    ASSERT_NE(registry.find_connection(alice), nullptr);
    EXPECT_EQ(*registry.find_connection(alice), "conn-2");
    EXPECT_EQ(registry.size(), 1u);
}

// Removal takes the connection id as proof of ownership. With alice at id 2, ids 1 and 3 are
// refused and change nothing, and id 2 removes both the connection and the owner. Repeating id 2
// then returns false, since the entry is gone.
TEST(ConnectionRegistry, OnlyTheOwnerRemovesAndBothEntriesGoTogether) {
    Registry registry;
    registry.register_owner(alice, "conn-2", 2);
    registry.register_owner(bob, "conn-3", 3);

    EXPECT_FALSE(registry.remove_if_owner(alice, 1));  // a replaced connection
    EXPECT_FALSE(registry.remove_if_owner(alice, 3));  // another player's connection
    EXPECT_EQ(registry.connection_of(alice), "conn-2");
    EXPECT_EQ(registry.owner_of(alice), 2u);

    EXPECT_TRUE(registry.remove_if_owner(alice, 2));
    EXPECT_FALSE(registry.connection_of(alice));
    EXPECT_EQ(registry.find_connection(alice), nullptr);
    EXPECT_FALSE(registry.owner_of(alice));
    EXPECT_FALSE(registry.remove_if_owner(alice, 2));
    EXPECT_TRUE(registry.owns(bob, 3));
}

TEST(ConnectionRegistry, UnknownPlayerIsOwnedByNobody) {
    Registry registry;
    EXPECT_FALSE(registry.owns(alice, 1));
    EXPECT_FALSE(registry.remove_if_owner(alice, 1));
    EXPECT_FALSE(registry.connection_of(alice));
}

// Runs one coroutine to its end.
template <class F>
auto run(asio::io_context& io, F make) {
    using T = typename decltype(make())::value_type;
    // Filled by the completion handler; an optional spares T from needing a default constructor.
    std::optional<T> result;
    // The coroutine refers to its lambda's captures through the closure, so make has to stay alive
    // until the coroutine ends. As a parameter it outlives io.run() below, as does result, which
    // the handler captures by reference. An exception from the coroutine is rethrown in the
    // handler and leaves through io.run() into the test.
    asio::co_spawn(io, make(), [&](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        result = std::move(value);
    });
    io.run();
    // Once out of work, run() leaves the context stopped, and a later run() would return at once
    // without executing anything. The fixture calls this helper many times on one context, so it
    // has to be restarted.
    io.restart();
    return *result;
}

// The three cells share one io_context, which makes progress only inside run(). It is declared
// first because the cells take their executor from it while being constructed.
struct CleanupFixture : ::testing::Test {
    asio::io_context io;
    AsyncCell<Registry> registry{io.get_executor()};
    AuthenticatedPlayerCell authenticated{io.get_executor()};
    // Stands in for the session runtime: counts the disconnects ticked.
    AsyncCell<int> runtime{io.get_executor(), 0};
    std::vector<PlayerId> disconnected;
    // Starts as true so that a clean-up that never reaches the disconnect callback cannot pass the
    // check for false.
    bool owned_during_disconnect = true;

    void register_owner(PlayerId player, std::string connection, std::uint64_t id) {
        // The coroutine returns a dummy 0 because run() stores the result in an optional, which
        // cannot hold void.
        run(io, [&]() -> asio::awaitable<int> {
            auto locked = co_await registry.lock();
            locked->register_owner(player, connection, id);
            co_return 0;
        });
    }
    // Sets the identity of the connection without touching the registry. Ownership needs both this
    // and register_owner with the matching id.
    void prove(PlayerId player) {
        run(io, [&]() -> asio::awaitable<int> {
            auto locked = co_await authenticated.lock();
            *locked = player;
            co_return 0;
        });
    }
    CleanupOutcome cleanup(std::uint64_t connection_id) {
        return run(io, [&]() {
            return cleanup_owned_player(runtime, registry, connection_id, authenticated,
                                        [&](AsyncCell<int>::Locked ticked, PlayerId player) -> asio::awaitable<void> {
                                            // The entries are gone before the disconnect runs, the
                                            // registry lock is free again, and the runtime locked
                                            // before the removal is handed over.
                                            ++*ticked;
                                            // The callback received the runtime already locked; it
                                            // lets go before waiting for the registry.
                                            ticked.release();
                                            auto locked = co_await registry.lock();
                                            // Either a matching owner id or a connection still
                                            // listed for the player counts as owned, so both
                                            // entries must be gone to give false.
                                            owned_during_disconnect = locked->owns(player, connection_id) ||
                                                                      locked->connection_of(player).has_value();
                                            disconnected.push_back(player);
                                        });
        });
    }
    // The waiting read, checked against the immediate one the datagram
    // reader uses when nothing holds the cell or the registry.
    std::optional<PlayerId> owned(std::uint64_t connection_id) {
        // The result is nested: an empty outer optional means a lock was not available, an empty
        // inner one means that this connection owns no player.
        const auto now = try_owned_player(registry, authenticated, connection_id);
        const auto waited = run(io, [&]() { return owned_player(registry, authenticated, connection_id); });
        // Wrapping the waited result keeps the two levels apart. If waited is empty, the expected
        // value is a filled outer optional around an empty inner one, so a read that failed to get
        // a lock does not compare equal.
        EXPECT_EQ(now, std::optional<std::optional<PlayerId>>(waited));
        return waited;
    }
};

// Each block holds one of the two cells and lets it go at its closing brace, so either holder
// alone is shown to be enough to make the immediate read give up.
TEST_F(CleanupFixture, ImmediateReadOfTheOwnerGivesWayToAHolder) {
    prove(alice);
    register_owner(alice, "conn-1", 1);
    {
        auto held = registry.try_lock();
        ASSERT_TRUE(held);
        EXPECT_FALSE(registry.try_lock());
        // Comparing with nullopt tests the outer optional: the read reports that it could not
        // look, not that nobody owns the player.
        EXPECT_EQ(try_owned_player(registry, authenticated, 1), std::nullopt);
    }
    {
        auto held = authenticated.try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(try_owned_player(registry, authenticated, 1), std::nullopt);
    }
    EXPECT_EQ(owned(1), alice);
}

TEST_F(CleanupFixture, ConnectionWithoutIdentityTouchesNothing) {
    register_owner(alice, "conn-1", 1);
    log::Capture capture;
    // The registry does list id 1, but prove() was not called, so clean-up has no player to look
    // up and stops there.
    EXPECT_EQ(cleanup(1), CleanupOutcome::Unregistered);
    EXPECT_THAT(disconnected, IsEmpty());
    EXPECT_THAT(
        capture.lines(),
        ElementsAre("DEBUG vyr_server::transport: cleanup skipped for unregistered connection connection_id=1"));
    EXPECT_EQ(owned(1), std::nullopt);  // an empty cell never consults the registry's entries
}

// Both connections belong to alice, but the registry now holds id 2. Clean-up of id 1 finds a
// proven player whose owner id differs, so it must leave the entries alone and must not disconnect
// her.
TEST_F(CleanupFixture, ReplacedConnectionLeavesThePlayerToItsSuccessor) {
    prove(alice);
    register_owner(alice, "conn-1", 1);
    register_owner(alice, "conn-2", 2);
    EXPECT_EQ(owned(1), std::nullopt);
    // Created after the set-up and right before the clean-up; ElementsAre requires that exactly
    // this one line is captured.
    log::Capture capture;
    EXPECT_EQ(cleanup(1), CleanupOutcome::StaleOwnership);
    EXPECT_THAT(disconnected, IsEmpty());
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO vyr_server::transport: cleanup skipped for stale connection ownership "
                            "connection_id=1 player_id=7"));
    // Checks the owner id and the connection together, since the successor must keep both.
    auto still = run(io, [&]() -> asio::awaitable<bool> {
        auto locked = co_await registry.lock();
        co_return locked->owns(alice, 2) && locked->connection_of(alice) == "conn-2";
    });
    EXPECT_TRUE(still);
}

TEST_F(CleanupFixture, OwnerEndRemovesTheEntriesThenDisconnects) {
    prove(alice);
    register_owner(alice, "conn-1", 1);
    register_owner(bob, "conn-5", 5);
    EXPECT_EQ(owned(1), alice);
    log::Capture capture;
    EXPECT_EQ(cleanup(1), CleanupOutcome::Disconnected);
    EXPECT_THAT(disconnected, ElementsAre(alice));
    EXPECT_FALSE(owned_during_disconnect);
    // Contains, not ElementsAre, so further lines logged on this path do not fail the test.
    EXPECT_THAT(capture.lines(),
                Contains("INFO vyr_server::transport: cleaned up disconnected player connection_id=1 player_id=7"));
    EXPECT_EQ(owned(1), std::nullopt);
    // The cell keeps its player; a second clean-up finds no ownership.
    EXPECT_EQ(cleanup(1), CleanupOutcome::StaleOwnership);
    // Still a single entry, so the second clean-up did not run the callback again.
    EXPECT_THAT(disconnected, ElementsAre(alice));
}

}  // namespace
}  // namespace vyr::server
