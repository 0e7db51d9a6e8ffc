#include "frontend/client_log_limit.hpp"

#include "log/log.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
}

std::string_view to_string(ClientLine kind) {
    switch (kind) {
        case ClientLine::MalformedDatagram: return "malformed datagram";
        case ClientLine::UnauthorizedDatagram: return "datagram for unauthorized player";
        case ClientLine::StreamFailed: return "reliable stream failed";
        case ClientLine::RejectedMessage: return "rejected reliable client message";
        case ClientLine::ReceivedPayload: return "received reliable stream payload";
    }
    return "unknown";
}

ClientLogLimit::ClientLogLimit(std::uint64_t connection_id, std::string remote, Clock clock, log::LineBudget budget)
    : connection_id_(connection_id), remote_(std::move(remote)), clock_(clock), limiter_(budget) {}

ClientLogLimit::~ClientLogLimit() { flush(); }

bool ClientLogLimit::admit(ClientLine kind) {
    const auto verdict = limiter_.admit(static_cast<std::size_t>(kind), clock_());
    if (verdict.suppressed_before > 0) summarize(kind, verdict.suppressed_before);
    return verdict.write;
}

void ClientLogLimit::flush() {
    for (std::size_t i = 0; i < client_line_kinds; ++i) {
        if (const auto suppressed = limiter_.take_suppressed(i); suppressed > 0) {
            summarize(static_cast<ClientLine>(i), suppressed);
        }
    }
}

void ClientLogLimit::summarize(ClientLine kind, std::uint64_t suppressed) const {
    VYR_LOG_WARN(log_target, "suppressed log lines caused by client input")
        .field("connection_id", connection_id_)
        .field("remote", remote_)
        .field("kind", to_string(kind))
        .field("suppressed", suppressed);
}

}  // namespace vyr::server
