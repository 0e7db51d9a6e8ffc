/*
 * Sets the options that let several UDP sockets hold one address, then binds one more socket that
 * turns later binds away. prepare_bind() runs before a socket's bind and finish_bind() after it,
 * so the same share() call falls on opposite sides of the bind for First and Member. close_port()
 * has to come last, once the whole group is bound, because its own bind relies on the SO_REUSEADDR
 * that share() left on those sockets.
 */
#include "net/port_sharing.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vyr::server::net::detail {

namespace {

// Reads errno, so it must be called straight after the system call that failed, before another
// call can overwrite it.
std::unexpected<SetupError> failure(EndpointError kind) {
    return std::unexpected(SetupError{kind, std::strerror(errno)});
}

bool set_flag(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

// SO_REUSEPORT lets the group's sockets share the address, SO_REUSEADDR lets
// the guard bind beside them (both cleared again by close_port).
bool share(int fd) { return set_flag(fd, SOL_SOCKET, SO_REUSEPORT, 1) && set_flag(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

// Binds `fd` beside the group: SO_REUSEADDR only for the bind itself, so that
// no later socket may pass it.
std::expected<void, SetupError> bind_beside(int fd, const sockaddr* address, socklen_t length) {
    if (!set_flag(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return failure(EndpointError::SocketOptions);
    if (::bind(fd, address, length) != 0) return failure(EndpointError::SocketBind);
    if (!set_flag(fd, SOL_SOCKET, SO_REUSEADDR, 0)) return failure(EndpointError::SocketOptions);
    return {};
}

// Where the connected guard points: its own address, or the loopback address
// for a wildcard one.
asio::ip::udp::endpoint guard_peer(const asio::ip::udp::endpoint& local) {
    if (!local.address().is_unspecified()) return local;
    if (local.address().is_v4()) return {asio::ip::address_v4::loopback(), local.port()};
    return {asio::ip::address_v6::loopback(), local.port()};
}

}  // namespace

std::expected<void, SetupError> prepare_bind(int fd, PortShare share_kind) {
    if (share_kind == PortShare::Member && !share(fd)) return failure(EndpointError::SocketOptions);
    return {};
}

std::expected<void, SetupError> finish_bind(int fd, PortShare share_kind) {
    if (share_kind == PortShare::First && !share(fd)) return failure(EndpointError::SocketOptions);
    return {};
}

PortGuard& PortGuard::operator=(PortGuard&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or overwriting fd_ would leak it; the
        // self-check above keeps a self-move from closing the one it should keep.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void PortGuard::close() {
    // fd_ becomes -1 as the descriptor is handed over, so a second close(), or the destructor
    // after an explicit one, does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<PortGuard, SetupError> PortGuard::close_port(const asio::ip::udp::endpoint& local,
                                                           std::span<const int> group) {
    std::optional<PortGuard> guard;
    if (local.address().is_v4() && local.address().is_unspecified()) {
        // The IPv6 wildcard guard, when this machine has IPv6.
        PortGuard dual(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(local.port());
        any.sin6_addr = in6addr_any;
        // A failure here is not reported: `guard` stays empty, `dual` closes its descriptor at the
        // end of the block, and the connected guard below is tried. IPV6_V6ONLY is cleared before
        // the bind because Linux refuses to change it on a bound socket.
        if (dual.fd_ >= 0 && set_flag(dual.fd_, IPPROTO_IPV6, IPV6_V6ONLY, 0) &&
            bind_beside(dual.fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any))
            guard = std::move(dual);
    }
    if (!guard) {
        PortGuard connected(::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (connected.fd_ < 0) return failure(EndpointError::SocketOpen);
        if (auto bound = bind_beside(connected.fd_, local.data(), static_cast<socklen_t>(local.size())); !bound)
            return std::unexpected(bound.error());
        const auto peer = guard_peer(local);
        // Connecting a UDP socket sends nothing; it only fixes the peer.
        if (::connect(connected.fd_, peer.data(), static_cast<socklen_t>(peer.size())) != 0)
            return failure(EndpointError::SocketOptions);
        guard = std::move(connected);
    }
    for (const int fd : group) {
        // Waits until the guard is bound, since SO_REUSEADDR must be set on both sides for that
        // bind. If one socket fails, returning destroys `guard` and so closes it.
        if (!set_flag(fd, SOL_SOCKET, SO_REUSEADDR, 0)) return failure(EndpointError::SocketOptions);
    }
    return std::move(*guard);
}

}  // namespace vyr::server::net::detail
