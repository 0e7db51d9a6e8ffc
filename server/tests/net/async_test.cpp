// The coroutine building blocks: the FIFO mutex, the worker pool and
// cancellable waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "async/async_mutex.hpp"
#include "async/worker_pool.hpp"

namespace vyr::server::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer lives in the coroutine frame and runs on the executor of the awaiting coroutine,
    // so only that coroutine is suspended and the io_context thread stays free.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, GrantsInArrivalOrderAcrossWaits) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    std::vector<int> order;
    int inside = 0;
    int most_inside = 0;
    // The coroutine reaches its captures through this closure object, so the closure must outlive
    // it; io.run returns only after the workers are done.
    auto worker = [&](int id) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        // The maximum is kept because inside falls back to 0 by the end; two holders at once would
        // leave 2 here. Plain ints suffice, as one thread runs the io_context.
        most_inside = std::max(most_inside, ++inside);
        order.push_back(id);
        co_await sleep_for(2ms);  // held across a wait
        --inside;
    };
    for (int id = 0; id < 5; ++id) asio::co_spawn(io, worker(id), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(most_inside, 1);
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    std::vector<std::string> events;
    bool gave_up = false;
    auto holder = [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        // Held until the impatient waiter gave up (bounded, should it never).
        for (int i = 0; i < 2000 && !gave_up; ++i) co_await sleep_for(1ms);
        events.push_back("holder done");
    };
    auto impatient = [&]() -> asio::awaitable<void> {
        // Gives up after 5 ms: the timer wins and the lock wait is cancelled.
        // The race is built in a statement of its own: a statement that
        // awaits holds no || (docs/architecture.md, "Coroutines").
        auto lock_or_timeout = mutex.lock() || sleep_for(5ms);
        auto result = co_await std::move(lock_or_timeout);
        // The variant's index names the operand that finished first: 0 is the lock, 1 the timer.
        gave_up = result.index() == 1;
        events.push_back(gave_up ? "gave up" : "got lock");
    };
    auto patient = [&]() -> asio::awaitable<void> {
        // The 1 ms delay puts this waiter in the queue behind the impatient one. If the cancelled
        // waiter kept its place, the holder's release would go to it and this coroutine would not
        // be next.
        co_await sleep_for(1ms);
        auto guard = co_await mutex.lock();
        events.push_back("patient got lock");
    };
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, impatient(), asio::detached);
    asio::co_spawn(io, patient(), asio::detached);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"gave up", "holder done", "patient got lock"}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    auto first = mutex.try_lock();
    EXPECT_TRUE(first.owns_lock());
    // The failed attempt returns a guard that owns nothing, so dropping it must not unlock what
    // first holds.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    // release gives the mutex back here, unlike std::unique_lock::release, which only lets go of
    // the ownership without unlocking.
    first.release();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(WorkerPool, RunsOffTheNetworkThreadAndResumesOnIt) {
    asio::io_context io;
    WorkerPool pool(2);
    const auto network_thread = std::this_thread::get_id();
    std::thread::id worker_thread;
    std::thread::id resumed_on;
    int result = 0;
    std::atomic<int> ticks = 0;
    auto ticker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            co_await sleep_for(2ms);
            ++ticks;
        }
    };
    auto task = [&]() -> asio::awaitable<void> {
        result = co_await pool.run([&] {
            worker_thread = std::this_thread::get_id();
            std::this_thread::sleep_for(30ms);  // blocking work
            return 42;
        });
        // Taken after the co_await, so it shows where the coroutine continues, which must be the
        // thread in io.run and not one of the pool's.
        resumed_on = std::this_thread::get_id();
    };
    asio::co_spawn(io, task(), asio::detached);
    asio::co_spawn(io, ticker(), asio::detached);
    io.run();
    EXPECT_EQ(result, 42);
    EXPECT_NE(worker_thread, network_thread);
    EXPECT_EQ(resumed_on, network_thread);
    EXPECT_EQ(ticks, 5);  // the loop kept running meanwhile
}

TEST(WorkerPool, RethrowsInTheCoroutineAndRunsVoidFunctions) {
    asio::io_context io;
    WorkerPool pool(1);
    bool caught = false;
    bool ran = false;
    auto task = [&]() -> asio::awaitable<void> {
        co_await pool.run([&] { ran = true; });
        try {
            // The explicit int return type is needed: a body that only throws would be deduced as
            // void, and the form that returns a value would not be tried with an exception.
            co_await pool.run([]() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "disk full";
        }
    };
    // detached discards an exception that leaves the coroutine, so the outcome is recorded in
    // flags and checked after io.run.
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace vyr::server::net
