#include "async/group_commit.hpp"

#include <algorithm>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr::server::net {

namespace {

// Ends a write however the leading coroutine leaves it, so the waiters never
// wait on a write that is gone: one of them leads the next attempt.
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

GroupCommit::GroupCommit(asio::any_io_executor executor, Clock::duration spacing, Clock::duration first_retry,
                         Clock::duration max_retry)
    : spacing_(spacing),
      first_retry_(first_retry),
      max_retry_(std::max(first_retry, max_retry)),
      finished_waiters_(std::move(executor)),
      retry_delay_(first_retry) {}

asio::awaitable<bool> GroupCommit::commit(Write write, const bool* give_up) {
    const std::uint64_t ticket = ++requested_;
    while (finished_ < ticket) {
        // Only while writes fail: with a working disk the wait is short,
        // and the change is written and relayed as usual.
        if (give_up && *give_up && failures_in_a_row_ > 0) co_return false;
        // The first waiter to run after a write ends leads the next one;
        // the others find it writing and wait again. After a failure the
        // leader itself goes round and leads the retry, unless it gives up:
        // then a waiter takes over.
        if (writing_) {
            co_await finished_waiters_.async_wait(asio::use_awaitable);
        } else {
            co_await lead(write);
        }
    }
    co_return true;
}

asio::awaitable<void> GroupCommit::lead(const Write& write) {
    const Leading leading(writing_, finished_waiters_);
    if (Clock::now() < next_start_) {
        // Whoever asks meanwhile joins this write.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(next_start_);
        co_await timer.async_wait(asio::use_awaitable);
    }
    const Clock::time_point started = Clock::now();
    ++writes_started_;
    covered_ = requested_;
    const bool succeeded = co_await write();
    if (succeeded) {
        finished_ = std::max(finished_, covered_);
        failures_in_a_row_ = 0;
        retry_delay_ = first_retry_;
        next_start_ = started + spacing_;
        co_return;
    }
    ++failures_in_a_row_;
    next_start_ = Clock::now() + std::max(retry_delay_, spacing_);
    retry_delay_ = std::min(retry_delay_ * 2, max_retry_);
}

}  // namespace vyr::server::net
