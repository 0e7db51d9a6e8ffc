// Gives freed heap pages back to the system after connections end.
//
// glibc keeps pages freed in the middle of its heap: after 2,000 handshakes
// that ended, the process stayed at its peak size for good (measured: 337
// MiB against an 8 MiB baseline, 45 s after the flood). malloc_trim(0)
// returns them; giving back 205 MiB took about 20 ms (measured), so it runs
// on a thread of its own rather than the network thread, at most once per
// `pause`, and
// only after connection ends have stopped for `pause` (or `pause` x 5 after
// the first of a steady stream of them), so a burst costs one trim and a
// quiet server none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vyr::server::net::detail {

class MemoryTrim {
public:
    explicit MemoryTrim(std::chrono::milliseconds pause);
    ~MemoryTrim();
    MemoryTrim(const MemoryTrim&) = delete;
    MemoryTrim& operator=(const MemoryTrim&) = delete;

    // A connection released its state; cheap, called on the network thread.
    void note_release();

private:
    void run(std::stop_token stop);

    std::chrono::milliseconds pause_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::chrono::steady_clock::time_point last_release_{};
    bool wanted_ = false;
    std::jthread thread_;  // last: started once the rest exists
};

}  // namespace vyr::server::net::detail
