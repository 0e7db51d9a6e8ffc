// Group commit for a file the server rewrites whole after changes: however
// many callers ask for a write, at most one write runs and at most one more
// is pending, and each caller resumes only once a write that began after its
// call has finished.
//
//     change the state under its lock, release it, then:
//     co_await commits.commit([&] { return write_file(state); });
//     // the file on disk holds the change (unless the write failed)
//
// A write takes the state as it is when it starts, so it covers every change
// made before its start: a caller that arrives while a write runs waits for
// the next one, which covers everybody who arrived meanwhile. A burst of N
// changes therefore costs two writes, not N.
//
// Writes start at least `min_spacing` apart. A lone change after a quiet
// spell is written at once; under a steady stream of changes the writes run
// back to back, but never more often than one per 25 ms: at most 40 a
// second, whatever the rate of changes and however small the file.
//
// Single-threaded: use it only from the thread that runs its executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/waiter_queue.hpp"

namespace vyr::server::net {

class GroupCommit {
public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<asio::awaitable<void>()>;

    // 25 ms: at most 40 writes a second. A change waits at most this long
    // plus one write before it is acknowledged, which no player notices.
    static constexpr std::chrono::milliseconds min_spacing{25};

    explicit GroupCommit(asio::any_io_executor executor, Clock::duration spacing = min_spacing);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Completes once a run of `write` that began after this call has
    // completed. The caller's change must already be in the state `write`
    // reads. `write` runs one at a time; it completes when its file is
    // written or given up (a failure is the writer's to log).
    asio::awaitable<void> commit(Write write);

    // Called by a running write at the moment it reads the state: every
    // commit asked for until now is covered by this write. Without it, a
    // write covers the commits asked for before it started.
    void mark_state_taken() { covered_ = requested_; }

    // Writes begun so far.
    std::uint64_t writes_started() const { return writes_started_; }

private:
    asio::awaitable<void> lead(const Write& write);

    Clock::duration spacing_;
    WaiterQueue finished_waiters_;
    bool writing_ = false;
    std::uint64_t requested_ = 0;  // commits asked for; each call takes the next number
    std::uint64_t covered_ = 0;    // the last commit the running write covers
    std::uint64_t finished_ = 0;   // the last commit a completed write covered
    std::uint64_t writes_started_ = 0;
    Clock::time_point last_start_{};
};

}  // namespace vyr::server::net
