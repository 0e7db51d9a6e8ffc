/*
 * Turns each failed send into a log line, or into a count once its kind has used up its budget.
 * `unsent` grades the failure, stops early if that level is off, and asks the limiter for a
 * verdict; `sweep` collects the counts of windows that ended with no later line to report them.
 * Both share the limiter under `mutex_`, and the `pending_` flag, which spares `sweep` the lock
 * when nothing is held back. Lines are written after the mutex is released, so slow logging does
 * not hold up other callers.
 */
#include "frontend/send_failure_log.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
}  // namespace

SendFailureLog::SendFailureLog(Clock clock, log::LineBudget budget) : clock_(clock), limiter_(budget) {}

log::Level SendFailureLog::level_of(UnsentMessage message, net::SendError error) {
    if (message == UnsentMessage::Transform) return log::Level::Trace;
    return error == net::SendError::ConnectionLost ? log::Level::Debug : log::Level::Warn;
}

// Packs the pair into one index: Event with ConnectionLost gives 1 * 2 + 0 = 2, Event with another
// error gives 3. The table in `kind_name` relies on this order and on the enum's values, so the
// three change together.
std::size_t SendFailureLog::kind_of(UnsentMessage message, net::SendError error) {
    return static_cast<std::size_t>(message) * 2 + (error == net::SendError::ConnectionLost ? 0 : 1);
}

std::string_view SendFailureLog::kind_name(std::size_t kind) {
    constexpr std::string_view names[kinds] = {
        "snapshot to an ended connection",  "snapshot not sent",  "event to an ended connection", "event not sent",
        "transform to an ended connection", "transform not sent",
    };
    return names[kind];
}

void SendFailureLog::summarize(std::size_t kind, std::uint64_t suppressed) const {
    VYR_LOG_WARN(log_target, "suppressed log lines of failed sends")
        .field("kind", kind_name(kind))
        .field("suppressed", suppressed);
}

void SendFailureLog::unsent(UnsentMessage message, std::string_view line, protocol::PlayerId target,
                            net::SendError error) {
    const log::Level level = level_of(message, error);
    if (!log::enabled(level, log_target)) return;
    const std::size_t kind = kind_of(message, error);
    log::LineLimiter<kinds>::Verdict verdict;
    {
        std::lock_guard lock(mutex_);
        verdict = limiter_.admit(kind, clock_());
        // Set under the mutex because `sweep` stores the flag there too: otherwise its false could
        // overwrite this true and the count would wait for a later refusal.
        if (!verdict.write) pending_.store(true, std::memory_order_relaxed);
    }
    if (verdict.suppressed_before > 0) summarize(kind, verdict.suppressed_before);
    if (verdict.write) VYR_LOG(level, log_target, line).field("target", target.value).field("error", error);
}

void SendFailureLog::sweep() {
    // Relaxed order is enough: the counts themselves are read under the mutex, and a stale false
    // only delays a summary to a later sweep.
    if (!pending_.load(std::memory_order_relaxed)) return;
    std::uint64_t counts[kinds] = {};
    {
        std::lock_guard lock(mutex_);
        const time_point now = clock_();
        for (std::size_t kind = 0; kind < kinds; ++kind) counts[kind] = limiter_.take_suppressed_if_ended(kind, now);
        // Stays true while a window that is still open holds lines back, so the next sweep looks
        // again.
        pending_.store(limiter_.holds_suppressed(), std::memory_order_relaxed);
    }
    for (std::size_t kind = 0; kind < kinds; ++kind) {
        if (counts[kind] > 0) summarize(kind, counts[kind]);
    }
}

SendFailureLog& send_failure_log() {
    // Never destroyed: a dispatch on another thread may still write while
    // the program's statics go.
    static auto* log = new SendFailureLog;
    return *log;
}

}  // namespace vyr::server
