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
#include <utility>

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

    // As `take_suppressed`, but only once the kind's window is over, so a
    // sweep can report what a sender that went quiet had held back.
    std::uint64_t take_suppressed_if_ended(std::size_t kind, time_point now) {
        const auto& slot = slots_[kind];
        if (!slot.window_start || now - *slot.window_start < budget_.window) return 0;
        return take_suppressed(kind);
    }

    // Counts a line of `kind` that another budget held back after this one
    // let it through, so that this budget's summary tells of it.
    void count_suppressed(std::size_t kind) { ++slots_[kind].suppressed; }

    // Whether any kind holds a count not yet taken.
    bool holds_suppressed() const {
        for (const auto& slot : slots_) {
            if (slot.suppressed > 0) return true;
        }
        return false;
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

// A budget in bytes for one kind of line whose size the sender decides, such
// as a line carrying what it sent: at most `bytes_per_window` bytes in each
// window; lines beyond are counted, not written, and summarised as a
// `LineLimiter`'s are. A line is admitted while any of the budget is left
// and charged once it is built, so the window's last line may go over by
// the size of one line, which its writer bounds. Not thread-safe.
class ByteLimiter {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using Verdict = LineLimiter<1>::Verdict;

    ByteLimiter(std::uint64_t bytes_per_window, std::chrono::steady_clock::duration window)
        : bytes_per_window_(bytes_per_window), window_(window) {}

    Verdict admit(time_point now) {
        Verdict verdict;
        if (!window_start_ || now - *window_start_ >= window_) {
            verdict.suppressed_before = suppressed_;
            window_start_ = now;
            spent_ = 0;
            suppressed_ = 0;
        }
        if (spent_ < bytes_per_window_) {
            verdict.write = true;
        } else {
            ++suppressed_;
        }
        return verdict;
    }
    // What an admitted line came to.
    void charge(std::uint64_t bytes) { spent_ += bytes; }
    // A line this budget let through and another held back.
    void count_suppressed() { ++suppressed_; }
    std::uint64_t take_suppressed() { return std::exchange(suppressed_, 0); }

private:
    std::uint64_t bytes_per_window_;
    std::chrono::steady_clock::duration window_;
    std::optional<time_point> window_start_;
    std::uint64_t spent_ = 0;
    std::uint64_t suppressed_ = 0;
};

}  // namespace vyr::server::log

namespace vyr::server::log {

// The lines the session writes for what one client sent, which that
// client's connection budgets like the lines the front end writes for it.
enum class CausedLine : std::uint8_t {
    AdminRefused,          // admin commands refused; password attempts refused (none configured, locked out)
    AdminAttemptFailed,    // "admin password attempt failed"
    PartyRefused,          // "party invite refused", "party invite could not be accepted"
    ReviveRejected,        // "revive report rejected"
    CommandFailed,         // "runtime command failed"
    ContainerRefused,      // container requests refused ("container seed snapshot rejected: ...")
    ReportRejected,        // world reports refused (mutations, created references, activations, animations)
    CombatReportRejected,  // damage, detection and kill-credit reports refused
};
inline constexpr std::size_t caused_line_kinds = 8;

// The lines written for what one client sent that are budgeted in bytes.
enum class CausedBytes : std::uint8_t {
    SessionLine,  // the session's INFO and finer lines (a change it reported recorded, a cell it entered)
    SentEvent,    // "sent reliable server event", once per recipient of what it caused
};
inline constexpr std::size_t caused_bytes_kinds = 2;

class CausedLineBudget {
public:
    // Whether one more line of `kind` may be written now.
    virtual bool admit(CausedLine kind) = 0;
    // Lines held to bytes, since the client decides how many it causes and
    // how long their names are; charged with the line's size once built.
    virtual bool admit_bytes(CausedBytes kind) = 0;
    virtual void charge_bytes(CausedBytes kind, std::uint64_t bytes) = 0;

protected:
    ~CausedLineBudget() = default;
};

// While one lives, the lines of the work running on this thread are charged
// to `budget` (none: every line is written). The work it covers must be
// synchronous: a scope never lives across a suspension point, where another
// client's work could run on this thread under it.
class CausedBy {
public:
    explicit CausedBy(CausedLineBudget* budget) noexcept : previous_(current_) { current_ = budget; }
    ~CausedBy() { current_ = previous_; }
    CausedBy(const CausedBy&) = delete;
    CausedBy& operator=(const CausedBy&) = delete;

    // Whether the line may be written; outside any scope it always may.
    static bool admit(CausedLine kind) { return current_ == nullptr || current_->admit(kind); }
    static bool admit_bytes(CausedBytes kind) { return current_ == nullptr || current_->admit_bytes(kind); }
    static void charge_bytes(CausedBytes kind, std::uint64_t bytes) {
        if (current_ != nullptr) current_->charge_bytes(kind, bytes);
    }

private:
    CausedLineBudget* previous_;
    static inline thread_local CausedLineBudget* current_ = nullptr;
};

}  // namespace vyr::server::log
