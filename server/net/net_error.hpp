// Errors of the QUIC endpoint: how a connection ended, why a stream or a send
// failed, and why the endpoint could not be set up.
//
// Each is shown through its fmt formatter: "{}" gives the transport's own
// wording, as log lines carry it; "{:?}" the variant and its fields, such as
// `PeerTransportClose { code: 10, reason: "" }`.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"

namespace vyr::server::net {

// How a connection ended. Only `PeerApplicationClose` is a normal end for the
// game road; every other kind is reported as an error.
enum class ConnectionEndKind : std::uint8_t {
    PeerApplicationClose,  // the peer closed with an application code and reason
    PeerTransportClose,    // the peer closed with a transport error code
    LocallyClosed,         // this server closed the connection itself
    TimedOut,              // idle timeout or handshake timeout
    Reset,                 // the peer sent a stateless reset
    TransportError,        // a protocol or TLS failure detected here
    EndpointShutDown,      // the endpoint was shut down
};

struct ConnectionError {
    ConnectionEndKind kind = ConnectionEndKind::TransportError;
    std::uint64_t code = 0;  // application or transport error code, when the kind has one
    std::string reason;      // close reason or library error text

    bool is_peer_application_close() const { return kind == ConnectionEndKind::PeerApplicationClose; }
};

enum class StreamErrorKind : std::uint8_t {
    ConnectionLost,  // the connection ended; `connection` says how
    ResetByPeer,     // the peer reset its sending half (code = its error code)
    StoppedByPeer,   // the peer asked us to stop sending (code = its error code)
    TooLong,         // the stream carried more than the read limit
    Finished,        // the sending half was already finished
    NotFinished,     // the sending half was never finished, or was reset
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::ConnectionLost;
    std::uint64_t code = 0;
    ConnectionError connection;  // meaningful for ConnectionLost only
};

enum class SendError : std::uint8_t {
    ConnectionLost,     // the connection has ended
    UnsupportedByPeer,  // the peer does not accept datagrams
    TooLarge,           // larger than the connection can carry in one datagram
    OutboundQueueFull,  // the client stopped taking data; it is being closed
};

enum class EndpointError : std::uint8_t {
    KeyGeneration,
    CertificateBuilding,
    CertificateSigning,
    CertificateEncoding,
    TlsConfiguration,
    SocketOpen,
    SocketBind,
    SocketOptions,
};

// Why the endpoint could not be set up, with the failing facility's text.
struct SetupError {
    EndpointError kind;
    std::string detail;
};

}  // namespace vyr::server::net

template <>
struct fmt::formatter<vyr::server::net::ConnectionError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::net::ConnectionError& e, format_context& ctx) const;
};

template <>
struct fmt::formatter<vyr::server::net::StreamError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::net::StreamError& e, format_context& ctx) const;
};

template <>
struct fmt::formatter<vyr::server::net::SendError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(vyr::server::net::SendError e, format_context& ctx) const;
};

// "{}" gives the failing facility's text, as start-up prints it.
template <>
struct fmt::formatter<vyr::server::net::SetupError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::net::SetupError& e, format_context& ctx) const;
};
