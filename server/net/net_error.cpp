/*
 * Turns the endpoint's errors into text. The connection, stream and send formatters at the end
 * pick one of two helpers by debug(): display_text() gives the log wording, debug_form() the
 * enumerator's name with its fields. A stream error that wraps a connection error formats it
 * through that type's own formatter, so the chosen form carries down to the inner error. The
 * switches have no default label; a value outside the enumerators reaches the fallback return
 * after them.
 */
#include "net/net_error.hpp"

#include "protocol/identifiers.hpp"

namespace vyr::server::net {
namespace {

using protocol::debug_quote;

std::string display_text(const ConnectionError& e) {
    // Application codes are printed in decimal, transport codes in hex with a prefix: code 10
    // reads "10" for an application close and "0xa" for a transport one.
    switch (e.kind) {
    case ConnectionEndKind::PeerApplicationClose:
        return fmt::format("closed by peer: application code {} reason \"{}\"", e.code, e.reason);
    case ConnectionEndKind::PeerTransportClose:
        return fmt::format("closed by peer: transport error {:#x} reason \"{}\"", e.code, e.reason);
    case ConnectionEndKind::LocallyClosed:
        return fmt::format("closed locally: application code {} reason \"{}\"", e.code, e.reason);
    case ConnectionEndKind::TimedOut: return "timed out";
    case ConnectionEndKind::Reset: return "reset by peer";
    case ConnectionEndKind::TransportError: return fmt::format("transport error {:#x}: {}", e.code, e.reason);
    case ConnectionEndKind::EndpointShutDown: return "endpoint shut down";
    }
    return "unknown connection end";
}

// The kinds that carry a code and a reason show them as named fields.
std::string debug_form(const ConnectionError& e) {
    // The doubled braces print as single ones. The code is decimal for every kind here, so a
    // transport error that display_text() shows as 0xa appears as `code: 10`.
    const auto with_fields = [&](std::string_view name) {
        return fmt::format("{} {{ code: {}, reason: {} }}", name, e.code, debug_quote(e.reason));
    };
    switch (e.kind) {
    case ConnectionEndKind::PeerApplicationClose: return with_fields("PeerApplicationClose");
    case ConnectionEndKind::PeerTransportClose: return with_fields("PeerTransportClose");
    case ConnectionEndKind::LocallyClosed: return with_fields("LocallyClosed");
    case ConnectionEndKind::TimedOut: return "TimedOut";
    case ConnectionEndKind::Reset: return "Reset";
    case ConnectionEndKind::TransportError: return with_fields("TransportError");
    case ConnectionEndKind::EndpointShutDown: return "EndpointShutDown";
    }
    return "Unknown";
}

std::string display_text(const StreamError& e) {
    switch (e.kind) {
    // The nested error brings its own wording, as in "connection lost: timed out".
    case StreamErrorKind::ConnectionLost: return fmt::format("connection lost: {}", e.connection);
    case StreamErrorKind::ResetByPeer: return fmt::format("stream reset by peer: error code {}", e.code);
    case StreamErrorKind::StoppedByPeer: return fmt::format("stream stopped by peer: error code {}", e.code);
    case StreamErrorKind::TooLong: return "stream longer than the read limit";
    case StreamErrorKind::Finished: return "stream already finished";
    case StreamErrorKind::NotFinished: return "stream not finished";
    }
    return "unknown stream error";
}

std::string debug_form(const StreamError& e) {
    switch (e.kind) {
    // The `:?` reaches the nested error's formatter too: a timeout gives ConnectionLost(TimedOut),
    // while a transport close puts its code and reason inside the parentheses.
    case StreamErrorKind::ConnectionLost: return fmt::format("ConnectionLost({:?})", e.connection);
    case StreamErrorKind::ResetByPeer: return fmt::format("ResetByPeer({})", e.code);
    case StreamErrorKind::StoppedByPeer: return fmt::format("StoppedByPeer({})", e.code);
    case StreamErrorKind::TooLong: return "TooLong";
    case StreamErrorKind::Finished: return "Finished";
    case StreamErrorKind::NotFinished: return "NotFinished";
    }
    return "Unknown";
}

// A SendError carries no fields, so both of its forms are string literals: the views stay valid
// after the return and nothing is allocated.
std::string_view display_text(SendError e) {
    switch (e) {
    case SendError::ConnectionLost: return "connection lost";
    case SendError::UnsupportedByPeer: return "datagrams unsupported by peer";
    case SendError::TooLarge: return "datagram too large";
    case SendError::OutboundQueueFull: return "outbound queue full";
    }
    return "unknown send error";
}

std::string_view debug_form(SendError e) {
    switch (e) {
    case SendError::ConnectionLost: return "ConnectionLost";
    case SendError::UnsupportedByPeer: return "UnsupportedByPeer";
    case SendError::TooLarge: return "TooLarge";
    case SendError::OutboundQueueFull: return "OutboundQueueFull";
    }
    return "Unknown";
}

// Serves the debug form of SetupError only; the plain form leaves the kind out.
std::string_view kind_name(EndpointError kind) {
    switch (kind) {
    case EndpointError::KeyGeneration: return "KeyGeneration";
    case EndpointError::CertificateBuilding: return "CertificateBuilding";
    case EndpointError::CertificateSigning: return "CertificateSigning";
    case EndpointError::CertificateEncoding: return "CertificateEncoding";
    case EndpointError::TlsConfiguration: return "TlsConfiguration";
    case EndpointError::SocketOpen: return "SocketOpen";
    case EndpointError::SocketBind: return "SocketBind";
    case EndpointError::SocketOptions: return "SocketOptions";
    }
    return "Unknown";
}

}  // namespace
}  // namespace vyr::server::net

namespace net = vyr::server::net;

// The helpers sit in an unnamed namespace inside net, yet net:: still finds them within this
// source file.
fmt::format_context::iterator fmt::formatter<net::ConnectionError>::format(const net::ConnectionError& e,
                                                                           format_context& ctx) const {
    // The text goes in as an argument, not as the format string, so braces in it, from
    // debug_form() or a peer's reason, are printed as they stand.
    return fmt::format_to(ctx.out(), "{}", debug() ? net::debug_form(e) : net::display_text(e));
}

fmt::format_context::iterator fmt::formatter<net::StreamError>::format(const net::StreamError& e,
                                                                       format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug() ? net::debug_form(e) : net::display_text(e));
}

fmt::format_context::iterator fmt::formatter<net::SendError>::format(net::SendError e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug() ? net::debug_form(e) : net::display_text(e));
}

fmt::format_context::iterator fmt::formatter<net::SetupError>::format(const net::SetupError& e,
                                                                      format_context& ctx) const {
    // The plain form is the detail alone, so a log line that needs the kind has to use "{:?}",
    // which gives the name, such as SocketBind, and the quoted detail in parentheses.
    if (!debug()) return fmt::format_to(ctx.out(), "{}", e.detail);
    return fmt::format_to(ctx.out(), "{}({})", net::kind_name(e.kind), vyr::protocol::debug_quote(e.detail));
}
