#include "net/net_error.hpp"

#include <fmt/format.h>

namespace vyr::server::net {

std::string ConnectionError::display() const {
    switch (kind) {
    case ConnectionEndKind::PeerApplicationClose:
        return fmt::format("closed by peer: application code {} reason \"{}\"", code, reason);
    case ConnectionEndKind::PeerTransportClose:
        return fmt::format("closed by peer: transport error {:#x} reason \"{}\"", code, reason);
    case ConnectionEndKind::LocallyClosed:
        return fmt::format("closed locally: application code {} reason \"{}\"", code, reason);
    case ConnectionEndKind::TimedOut:
        return "timed out";
    case ConnectionEndKind::Reset:
        return "reset by peer";
    case ConnectionEndKind::TransportError:
        return fmt::format("transport error {:#x}: {}", code, reason);
    case ConnectionEndKind::EndpointShutDown:
        return "endpoint shut down";
    }
    return "unknown connection end";
}

std::string StreamError::display() const {
    switch (kind) {
    case StreamErrorKind::ConnectionLost:
        return fmt::format("connection lost: {}", connection.display());
    case StreamErrorKind::ResetByPeer:
        return fmt::format("stream reset by peer: error code {}", code);
    case StreamErrorKind::StoppedByPeer:
        return fmt::format("stream stopped by peer: error code {}", code);
    case StreamErrorKind::TooLong:
        return "stream longer than the read limit";
    case StreamErrorKind::Finished:
        return "stream already finished";
    case StreamErrorKind::NotFinished:
        return "stream not finished";
    }
    return "unknown stream error";
}

const char* to_string(SendError error) {
    switch (error) {
    case SendError::ConnectionLost:
        return "connection lost";
    case SendError::UnsupportedByPeer:
        return "datagrams unsupported by peer";
    case SendError::TooLarge:
        return "datagram too large";
    case SendError::OutboundQueueFull:
        return "outbound queue full";
    }
    return "unknown send error";
}

std::string SetupError::display() const { return detail; }

}  // namespace vyr::server::net
