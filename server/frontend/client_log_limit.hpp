// The log lines one connection's peer can cause by what it sends: a
// malformed or foreign datagram, a stream that fails, a message refused, and
// the DEBUG line every stream it opens writes on arrival. Each
// kind may write 10 lines per 10 seconds on a connection; what goes beyond is
// counted, and one WARN "suppressed log lines caused by client input" line
// {`connection_id`, `remote`, `kind`, `suppressed`} gives the count when that
// kind's window is over (written just before its next line) and when the
// owner is done with the connection.
//
// Budget: a client flooding 100,000 bad datagrams in a second or two gets at
// most 10 lines per kind in the window and one summary each, so the whole
// flood writes a few dozen lines; a flood kept up for an hour writes at most
// 5 kinds x 11 lines per 10 s = about 20,000, against the hundreds of
// millions the datagrams would have written.
//
// Used on the network thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/line_limiter.hpp"

namespace vyr::server {

enum class ClientLine : std::uint8_t {
    MalformedDatagram,     // "discarding malformed ... datagram"
    UnauthorizedDatagram,  // "discarding ... for unauthorized player"
    StreamFailed,          // "reliable stream failed" for a stream the client broke
    RejectedMessage,       // "rejecting reliable client message for ..."
    ReceivedPayload,       // "received reliable stream payload"
};
inline constexpr std::size_t client_line_kinds = 5;

std::string_view to_string(ClientLine kind);

class ClientLogLimit {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();

    ClientLogLimit(std::uint64_t connection_id, std::string remote, Clock clock = &std::chrono::steady_clock::now,
                   log::LineBudget budget = {});
    // Writes the summary of every kind that still has suppressed lines.
    ~ClientLogLimit();
    ClientLogLimit(const ClientLogLimit&) = delete;
    ClientLogLimit& operator=(const ClientLogLimit&) = delete;

    // Whether one more line of `kind` may be written now.
    bool admit(ClientLine kind);
    // Writes the summary of what each kind has suppressed so far.
    void flush();

private:
    void summarize(ClientLine kind, std::uint64_t suppressed) const;

    std::uint64_t connection_id_;
    std::string remote_;
    Clock clock_;
    log::LineLimiter<client_line_kinds> limiter_;
};

}  // namespace vyr::server
