#include "async/group_commit.hpp"

#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr::server::net {

namespace {

// Ends a write however the leading coroutine leaves it, so the waiters never
// wait on a write that is gone.
class Leading {
public:
    Leading(bool& writing, WaiterQueue& waiters) : writing_(writing), waiters_(waiters) { writing_ = true; }
    Leading(const Leading&) = delete;
    Leading& operator=(const Leading&) = delete;
    ~Leading() {
        writing_ = false;
        waiters_.wake_all();
    }

private:
    bool& writing_;
    WaiterQueue& waiters_;
};

}  // namespace

GroupCommit::GroupCommit(asio::any_io_executor executor, Clock::duration spacing)
    : spacing_(spacing), finished_waiters_(std::move(executor)) {}

asio::awaitable<void> GroupCommit::commit(Write write) {
    const std::uint64_t ticket = ++requested_;
    while (finished_ < ticket) {
        // The first waiter to run after a write ends leads the next one;
        // the others find it writing and wait again.
        if (writing_) {
            co_await finished_waiters_.async_wait(asio::use_awaitable);
        } else {
            co_await lead(write);
        }
    }
}

asio::awaitable<void> GroupCommit::lead(const Write& write) {
    const Leading leading(writing_, finished_waiters_);
    const Clock::time_point earliest = last_start_ + spacing_;
    if (Clock::now() < earliest) {
        // Whoever asks meanwhile joins this write.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(earliest);
        co_await timer.async_wait(asio::use_awaitable);
    }
    last_start_ = Clock::now();
    ++writes_started_;
    covered_ = requested_;
    co_await write();
    finished_ = std::max(finished_, covered_);
}

}  // namespace vyr::server::net
