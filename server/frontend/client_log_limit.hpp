// The log lines a client can cause by what it sends: a malformed or foreign
// datagram, a stream that fails, a message refused, the DEBUG line every
// stream it opens writes on arrival, and the session's refusals of what it
// asked (admin commands and password attempts, party invites, revives,
// commands that fail). Each kind may write 10 lines per 10 seconds on a
// connection; what goes beyond is counted, and one WARN "suppressed log lines
// caused by client input" line {`connection_id`, `remote`, `kind`,
// `suppressed`} gives the count when that kind's window is over (written just
// before its next line) and when the owner is done with the connection.
//
// Until the connection has joined, its lines count against its source's
// budget instead (`SourceLogLimit`): a flood of connections that never join,
// each opened and dropped, would otherwise write a fresh budget's worth of
// lines per connection.
//
// One line is written for every message a client sends and carries the
// message itself: INFO "decoded reliable client message". Its size is the
// client's to choose (a roster of entries with 255-byte plug-in names makes
// lines of 8 KB), so it is held to bytes rather than lines: its `reliable`
// field shows at most `max_logged_message_bytes` of the message's debug
// form, and a connection may write `message_line_bytes_per_window` of these
// lines per 10 seconds; the lines beyond are counted and summarised like the
// others, under the kind "decoded reliable client message".
//
//   - A line is at most 1,024 bytes of debug form, a marker of about 30 and
//     the rest of the line (time, level, target, message, the connection id
//     and protocol version) of about 120: under 1.2 KiB.
//   - An ordinary message's line is 200 to 400 bytes, so 64 KiB per 10 s is
//     160 or more lines in a burst and 16 a second kept up, which ordinary
//     play does not reach; a flood writes at most 64 KiB + 1.2 KiB per 10 s,
//     about 6.6 KB a second or 24 MB an hour per connection, where 255-byte
//     names made 12 MB a second.
//
// The session's INFO and finer lines written for a client's work (a change
// it reported recorded, a cell it entered, a quest it advanced) are held to
// bytes the same way, under the kind "session line": a connection may write
// `session_line_bytes_per_window` of them per 10 seconds. Such a line is 200
// to 700 bytes (a reference's plug-in name is at most 256), so 256 KiB per
// 10 s is 370 or more lines in a burst and 37 to 130 a second kept up, more
// than a player changes the world; a client reporting changes as fast as it
// may under 255-byte names made 3 to 4 MiB of these lines a second, and now
// makes at most 256 KiB + 0.7 KiB per 10 s, about 26 KB a second.
//
// The DEBUG "sent reliable server event" lines of what a client caused (one
// per player told of its change: a report heard by 16 players is 16 lines,
// about 11 KB under long names) are held to `sent_event_bytes_per_window`
// of that client's, under the kind "sent reliable server event". 1 MiB per
// 10 s logs in full some 9 such reports a second kept up; a client
// recording changes as fast as it may beside 16 players made about 550 KB
// of these lines a second, and now makes at most about 100 KB.
//
// Every one of these budgets is held twice once the connection has joined:
// by the connection, and by all joined connections of its network (an IPv4
// /24 or an IPv6 /48, `NetworkLogLimits`) together, which may write what four
// connections may. Keys are free, so without the second one a client would
// multiply its budget by opening more connections: from one address, 4 keys
// logged 440 KB a second and 32 keys 5.3 MB. A line the network's budget
// holds back is counted in its connection's summary. At most, a network then
// writes 4 x (64 KiB + 256 KiB + 1 MiB) per 10 s of the byte-held kinds,
// about 550 KB a second, and 4 x 10 lines of each other kind, whatever the
// number of its keys; honest players, a household or a shared address,
// stay far below it (a player's ordinary play reaches none of the
// per-connection budgets, and four of them on one network a quarter of its).
//
// Budget: a client flooding 100,000 bad datagrams in a second or two gets at
// most 10 lines per kind in the window and one summary each, so the whole
// flood writes a few dozen lines; a flood kept up for an hour writes at most
// 16 kinds x 11 lines per 10 s = about 63,000, against the hundreds of
// millions the datagrams would have written (the byte-limited kind above
// included: its summaries are at most one per 10 s).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/address_key.hpp"
#include "log/line_limiter.hpp"

namespace vyr::server {

enum class ClientLine : std::uint8_t {
    MalformedDatagram,     // "discarding malformed ... datagram"
    UnauthorizedDatagram,  // "discarding ... for unauthorized player"
    StreamFailed,          // "reliable stream failed" for a stream the client broke
    RejectedMessage,       // "rejecting reliable client message for ..."
    ReceivedPayload,       // "received reliable stream payload"
    CommandErrorReturned,  // "runtime command error returned to transport"
    HandshakeFailed,       // "failed to establish incoming connection"
    ConnectionEnded,       // "client connection ended with error"
    DecodedMessage,        // "decoded reliable client message" (limited by bytes)
    SessionLine,           // the session's INFO and finer lines for the client's work (limited by bytes)
    SentEvent,             // "sent reliable server event" for what the client caused (limited by bytes)
    // The session's lines, in the order of `log::CausedLine`.
    AdminRefused,
    AdminAttemptFailed,
    PartyRefused,
    ReviveRejected,
    CommandFailed,
    ContainerRefused,
    ReportRejected,
    CombatReportRejected,
};
inline constexpr std::size_t client_line_kinds = 19;
inline constexpr std::size_t first_caused_line = static_cast<std::size_t>(ClientLine::AdminRefused);
static_assert(first_caused_line + log::caused_line_kinds == client_line_kinds);

std::string_view to_string(ClientLine kind);

// The budget of lines caused by connections that never joined, per source
// address (an IPv4 address or an IPv6 /64, `address_key`), and all sources
// together. Each source may write 10 lines per kind per 10 seconds, and all
// sources together 100 lines per 10 seconds; the rest are counted, and one
// WARN "suppressed log lines caused by connections that never joined"
// {`remote` (the source, or "all sources"), `kind`, `suppressed`} gives the
// count when one of the source's connections ends (at most once a second per
// source), once the window is over (at the source's next line, or at a sweep
// at most once a second), or when the source's record is evicted.
//
// Bound: at most 4,096 sources are remembered; a new one beyond that evicts
// the one idle longest, after writing what it held back. A record is the
// source text and a limiter of 17 kinds x 32 bytes, about 650 bytes with the
// hash node: 4,096 x 650 B = about 2.6 MiB at the bound. A handshake flood
// from 2,000 source ports of one address writes at most 10 lines per kind
// per 10 s and a summary; from many addresses at most 100 lines per 10 s
// server-wide and a summary.
//
// Thread-safe: connections of any thread share one.
class SourceLogLimit {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();
    static constexpr std::size_t max_sources = 4'096;
    static constexpr std::uint32_t all_sources_lines_per_window = 100;

    explicit SourceLogLimit(Clock clock = &std::chrono::steady_clock::now, log::LineBudget budget = {});
    SourceLogLimit(const SourceLogLimit&) = delete;
    SourceLogLimit& operator=(const SourceLogLimit&) = delete;

    // Whether one more line of `kind` from `source` may be written now.
    bool admit(const std::string& source, ClientLine kind);
    // Writes the counts of windows that are over; at most once a second.
    void sweep();
    // Writes what `source` has held back so far, windows still open
    // included, at most once a second per source: the end of one of its
    // connections reports at once, a flood of them once a second.
    void flush(const std::string& source);
    std::size_t sources() const;

private:
    using time_point = std::chrono::steady_clock::time_point;
    struct Entry {
        log::LineLimiter<client_line_kinds> limiter;
        time_point last_used;
        bool pending = false;  // something suppressed, not yet reported
        time_point next_flush{};
    };

    void sweep_locked(time_point now, bool force);
    void report(Entry& entry, const std::string& source, time_point now, bool ended_only);
    Entry& entry_for(const std::string& source, time_point now);

    Clock clock_;
    log::LineBudget budget_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    log::LineLimiter<1> all_;
    bool all_pending_ = false;
    bool any_pending_ = false;
    time_point next_sweep_{};
};

// What all joined connections of one network may log together: each
// budget of a connection (lines per kind, the three byte-held kinds) times
// `connections_per_network`. Thread-safe; shared by the network's
// connections while any of them lives.
class NetworkLogShare {
public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr std::uint32_t connections_per_network = 4;
    // The byte-held kinds, in this order.
    enum class Bytes : std::uint8_t { MessageLine, SessionLine, SentEvent };

    explicit NetworkLogShare(log::LineBudget budget = {});

    bool admit(ClientLine kind, time_point now);
    bool admit_bytes(Bytes kind, time_point now);
    void charge_bytes(Bytes kind, std::uint64_t bytes);

private:
    std::mutex mutex_;
    log::LineLimiter<client_line_kinds> lines_;
    std::array<log::ByteLimiter, 3> bytes_;
};

// The shares of the networks that have a joined connection: an entry lives
// while one of its connections does, so there are never more than there
// are connections. Thread-safe.
class NetworkLogLimits : public std::enable_shared_from_this<NetworkLogLimits> {
public:
    explicit NetworkLogLimits(log::LineBudget budget = {}) : budget_(budget) {}

    // The share of the network `address` is in; none for text that is no
    // address (an in-process caller), which nothing outside can choose.
    std::shared_ptr<NetworkLogShare> share_for(std::string_view address);
    std::size_t networks() const;

private:
    log::LineBudget budget_;
    mutable std::mutex mutex_;
    std::unordered_map<AddressBlock, std::weak_ptr<NetworkLogShare>> shares_;
};

class ClientLogLimit final : public log::CausedLineBudget {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();
    static constexpr std::size_t max_logged_message_bytes = 1'024;
    static constexpr std::uint64_t message_line_bytes_per_window = 64 * 1'024;
    static constexpr std::uint64_t session_line_bytes_per_window = 256 * 1'024;
    static constexpr std::uint64_t sent_event_bytes_per_window = 1'024 * 1'024;

    ClientLogLimit(std::uint64_t connection_id, std::string remote, Clock clock = &std::chrono::steady_clock::now,
                   log::LineBudget budget = {});
    // Writes the summary of every kind that still has suppressed lines.
    ~ClientLogLimit();
    ClientLogLimit(const ClientLogLimit&) = delete;
    ClientLogLimit& operator=(const ClientLogLimit&) = delete;

    // Until `mark_joined`, lines count against `sources` under `source`.
    void share_source_budget(std::shared_ptr<SourceLogLimit> sources, std::string source);
    // Once joined, lines count against `network` as well as against the
    // connection's own budget.
    void share_network_budget(std::shared_ptr<NetworkLogShare> network) { network_ = std::move(network); }
    // The connection speaks for a player: its own budget applies from now.
    void mark_joined() { joined_.store(true, std::memory_order_relaxed); }
    bool joined() const { return joined_.load(std::memory_order_relaxed); }

    // Whether one more line of `kind` may be written now.
    bool admit(ClientLine kind);
    bool admit(log::CausedLine kind) override {
        return admit(static_cast<ClientLine>(first_caused_line + static_cast<std::size_t>(kind)));
    }
    // Whether the line of one more decoded message may be written now; the
    // caller charges it with `charge_message_line` once built.
    bool admit_message_line();
    void charge_message_line(std::size_t bytes);
    bool admit_bytes(log::CausedBytes kind) override;
    void charge_bytes(log::CausedBytes kind, std::uint64_t bytes) override;
    // Writes the summary of what each kind has suppressed so far.
    void flush();

private:
    void summarize(ClientLine kind, std::uint64_t suppressed) const;

    std::uint64_t connection_id_;
    std::string remote_;
    Clock clock_;
    log::LineLimiter<client_line_kinds> limiter_;
    log::ByteLimiter message_bytes_;
    std::array<log::ByteLimiter, log::caused_bytes_kinds> caused_bytes_;
    // The network's share, for a joined connection.
    NetworkLogShare* network() const { return network_ && joined() ? network_.get() : nullptr; }

    std::shared_ptr<SourceLogLimit> sources_;
    std::string source_;
    std::shared_ptr<NetworkLogShare> network_;
    std::atomic<bool> joined_{false};
};

}  // namespace vyr::server
