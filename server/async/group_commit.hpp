// Group commit for a file the server rewrites whole after changes: however
// many callers ask for a write, at most one write runs and at most one more
// is pending, and each caller resumes only once a write that began after its
// call has succeeded.
//
//     change the state under its lock, release it, then:
//     co_await commits.commit([&] { return write_file(state); });
//     // the file on disk holds the change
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
// A failed write releases nobody: it is tried again, with the state as it is
// then, after a delay that doubles with each failure in a row (25 ms, 50 ms,
// ... up to 3.2 s), and its callers resume when a write succeeds. However
// long the disk stays broken, what waits is one pending write and the
// callers' own suspended tasks.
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
    // Completes with true when the file holds the state the write took (it
    // may have found the file already holding it), false when it does not.
    using Write = std::function<asio::awaitable<bool>()>;

    // 25 ms: at most 40 writes a second. A change waits at most this long
    // plus one write before it is acknowledged, which no player notices.
    static constexpr std::chrono::milliseconds min_spacing{25};
    // The delay after a first failure, doubled after each further one up to
    // the cap: 25 ms x 2^7 = 3.2 s, so a disk that comes back is noticed
    // within about 3 s, and a disk that stays broken costs one attempt (and
    // at most one log line, see the writers) every 3.2 s.
    static constexpr std::chrono::milliseconds first_retry_delay{25};
    static constexpr std::chrono::milliseconds max_retry_delay{3200};

    explicit GroupCommit(asio::any_io_executor executor, Clock::duration spacing = min_spacing,
                         Clock::duration first_retry = first_retry_delay, Clock::duration max_retry = max_retry_delay);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Completes with true once a run of `write` that began after this call
    // has succeeded. The caller's change must already be in the state
    // `write` reads. `write` runs one at a time; a failure is the writer's
    // to log.
    //
    // With `give_up`, completes with false instead once `*give_up` is true
    // while the last write failed (a caller whose client has gone, waiting
    // for a broken disk): it is looked at whenever the caller wakes, after
    // the attempt it leads or when `wake_waiters` is called, so such a
    // caller gives up at the latest when the attempt in progress ends. The
    // change stays in the state and goes into the next write anyone asks
    // for. While writes succeed, `give_up` changes nothing.
    asio::awaitable<bool> commit(Write write, const bool* give_up = nullptr);

    // Wakes every waiting caller to look at its `give_up` again; the others
    // wait on.
    void wake_waiters() { finished_waiters_.wake_all(); }

    // Called by a running write at the moment it reads the state: every
    // commit asked for until now is covered by this write. Without it, a
    // write covers the commits asked for before it started.
    void mark_state_taken() { covered_ = requested_; }

    // Writes begun so far, retries included.
    std::uint64_t writes_started() const { return writes_started_; }
    // Writes that failed since the last success (0 after a success): a
    // writer logs the first failure of a streak loudly and the rest quietly.
    std::uint64_t failures_in_a_row() const { return failures_in_a_row_; }

private:
    asio::awaitable<void> lead(const Write& write);

    Clock::duration spacing_;
    Clock::duration first_retry_;
    Clock::duration max_retry_;
    WaiterQueue finished_waiters_;
    bool writing_ = false;
    std::uint64_t requested_ = 0;  // commits asked for; each call takes the next number
    std::uint64_t covered_ = 0;    // the last commit the running write covers
    std::uint64_t finished_ = 0;   // the last commit a successful write covered
    std::uint64_t writes_started_ = 0;
    std::uint64_t failures_in_a_row_ = 0;
    Clock::duration retry_delay_{};   // the wait after the next failure
    Clock::time_point next_start_{};  // no write starts before this
};

}  // namespace vyr::server::net
