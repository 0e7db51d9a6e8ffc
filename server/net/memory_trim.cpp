/*
 * Trims the heap from a worker thread: note_release() stamps the time and raises a flag, and run()
 * waits for a lull, clears the flag and trims with the mutex released.
 */
#include "net/memory_trim.hpp"

#include <malloc.h>

#include <algorithm>

namespace vyr::server::net::detail {

MemoryTrim::MemoryTrim(std::chrono::milliseconds pause)
    : pause_(pause), thread_([this](std::stop_token stop) { run(stop); }) {}

// The stop request ends the waits in run(); thread_, declared last, is destroyed first and joins
// while the mutex still exists.
MemoryTrim::~MemoryTrim() {
    thread_.request_stop();
    wake_.notify_all();
}

void MemoryTrim::note_release() {
    {
        std::lock_guard lock(mutex_);
        last_release_ = std::chrono::steady_clock::now();
        if (wanted_) return;
        wanted_ = true;
    }
    wake_.notify_one();
}

void MemoryTrim::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!wake_.wait(lock, stop, [this] { return wanted_; })) return;
        // Wait for the burst to end: `pause_` without a release, but no
        // longer than 5 x `pause_` in all.
        const auto give_up = std::chrono::steady_clock::now() + pause_ * 5;
        while (!stop.stop_requested()) {
            // With a 100 ms pause, releases every 50 ms keep moving quiet_at on until give_up, 500
            // ms after the wake-up.
            const auto quiet_at = std::min(last_release_ + pause_, give_up);
            if (std::chrono::steady_clock::now() >= quiet_at) break;
            wake_.wait_until(lock, stop, quiet_at, [] { return false; });
        }
        if (stop.stop_requested()) return;
        // Cleared before the unlock, so a release during the trim asks for another.
        wanted_ = false;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        // At most one trim per pause.
        wake_.wait_for(lock, stop, pause_, [] { return false; });
        if (stop.stop_requested()) return;
    }
}

}  // namespace vyr::server::net::detail
