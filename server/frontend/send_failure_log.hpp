// The lines of messages the dispatch could not hand to a player's
// connection: snapshots, transforms and events.
//
// A connection that has ended stays registered until its task cleans it up,
// and under overload that can take long: every message of every tick meanwhile
// fails the same way (one run wrote 539,816 "failed to send player snapshot
// datagram ... connection lost" lines). A send to a connection that has ended
// only echoes that end, which the connection's task logs once, so it is a
// DEBUG line; any other failure (the peer takes no datagrams, a datagram too
// large for the path, an outbound queue full, which closes the connection)
// is WARN. Transforms keep their TRACE line.
//
// All of them are limited server-wide, per kind of message and per kind of
// failure (6 kinds), to 10 lines per 10 seconds; what goes beyond is counted,
// and one WARN "suppressed log lines of failed sends" {`kind`, `suppressed`}
// gives the count when that kind's window is over: just before its next line,
// or at the next dispatch (`sweep`). Budget: 6 kinds x 11 lines per 10 s,
// at most about 7 lines a second whatever the number of connections and
// ticks.
//
// Thread-safe: the dispatch runs on whichever thread holds the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "net/net_error.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {

enum class UnsentMessage : std::uint8_t { Snapshot, Event, Transform };

class SendFailureLog {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();
    static constexpr std::size_t kinds = 6;

    explicit SendFailureLog(Clock clock = &std::chrono::steady_clock::now, log::LineBudget budget = {});
    SendFailureLog(const SendFailureLog&) = delete;
    SendFailureLog& operator=(const SendFailureLog&) = delete;

    // Writes `line` {`target`, `error`} for one message not handed over, if
    // its level is on and its kind's budget allows.
    void unsent(UnsentMessage message, std::string_view line, protocol::PlayerId target, net::SendError error);
    // Writes the counts of windows that are over; costs one atomic load when
    // nothing was held back.
    void sweep();

    static log::Level level_of(UnsentMessage message, net::SendError error);

private:
    using time_point = std::chrono::steady_clock::time_point;
    static std::size_t kind_of(UnsentMessage message, net::SendError error);
    static std::string_view kind_name(std::size_t kind);
    void summarize(std::size_t kind, std::uint64_t suppressed) const;

    Clock clock_;
    std::mutex mutex_;
    log::LineLimiter<kinds> limiter_;
    std::atomic<bool> pending_{false};
};

// The server's one instance, which the dispatch writes through.
SendFailureLog& send_failure_log();

}  // namespace vyr::server
