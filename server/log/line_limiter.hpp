// A budget for log lines that someone else decides to cause, such as a client
// sending bytes the server must refuse: per kind, at most `lines_per_window`
// lines in each window of `window`; the rest are counted, not written, and
// the owner writes one summary line with the count when the window is over
// (at the next line of that kind) or when it is done (`take_suppressed`).
//
// The set of kinds is fixed at compile time, so a limiter is a small array
// whatever the sender does. It reads no clock: every call passes the time,
// so a test drives it with made-up instants. Not thread-safe; each owner
// keeps its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vyr::server::log {

struct LineBudget {
    std::uint32_t lines_per_window = 10;
    std::chrono::steady_clock::duration window = std::chrono::seconds(10);
};

template <std::size_t Kinds>
class LineLimiter {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // What to do with one line: write it or not, and first the summary of
    // the window that just ended, when it suppressed anything.
    struct Verdict {
        bool write = false;
        std::uint64_t suppressed_before = 0;
    };

    explicit LineLimiter(LineBudget budget = {}) : budget_(budget) {}

    Verdict admit(std::size_t kind, time_point now) {
        auto& slot = slots_[kind];
        Verdict verdict;
        if (!slot.window_start || now - *slot.window_start >= budget_.window) {
            verdict.suppressed_before = slot.suppressed;
            slot = Slot{now, 0, 0};
        }
        if (slot.written < budget_.lines_per_window) {
            ++slot.written;
            verdict.write = true;
        } else {
            ++slot.suppressed;
        }
        return verdict;
    }

    // The count suppressed in the current window, now reported: the window
    // goes on, but its count starts again from zero.
    std::uint64_t take_suppressed(std::size_t kind) {
        const auto count = slots_[kind].suppressed;
        slots_[kind].suppressed = 0;
        return count;
    }

    static constexpr std::size_t kinds = Kinds;

private:
    struct Slot {
        std::optional<time_point> window_start;
        std::uint32_t written = 0;
        std::uint64_t suppressed = 0;
    };

    LineBudget budget_;
    std::array<Slot, Kinds> slots_{};
};

}  // namespace vyr::server::log
