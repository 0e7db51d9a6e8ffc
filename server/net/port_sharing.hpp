// Keeping the server's UDP port to the server's own sockets.
//
// With more than one transport thread the endpoint binds one socket per
// thread to the same address with SO_REUSEPORT (cid_routing.hpp). Linux lets
// any later socket join such a group when it sets SO_REUSEPORT too and
// belongs to the same user: a second server started on the address by
// mistake would bind without an error, and the kernel would hand it part of
// the first server's players. Two measures keep the port to this process:
//
// 1. The first socket binds without SO_REUSEPORT, so its bind fails with
//    EADDRINUSE when any socket already holds the address (another server at
//    any thread count included), and it turns SO_REUSEPORT on only once it is
//    bound. Two servers starting at the same moment cannot both succeed: the
//    kernel checks and binds under one lock.
//
// 2. Once the group is complete, a guard socket binds the same address
//    without SO_REUSEPORT and stays open for the endpoint's life. A bind
//    checks the sockets already on the port from the most recently inserted
//    (a socket bound without SO_REUSEPORT goes first in the kernel's list
//    for its port) and stops at the first one that shares the address: the
//    guard, which lets no one join. The guard can bind itself because it and
//    the group's sockets set SO_REUSEADDR for that moment, which each then
//    clears. It never receives a datagram: it is connected to its own
//    address, and the kernel gives a connected socket only the datagrams of
//    its peer, so the group's routing program keeps deciding every packet.
//    (Measured on Linux 6.18 with 2, 4, 12 and 64 sockets: a later bind of
//    the address fails with EADDRINUSE with or without SO_REUSEPORT and
//    SO_REUSEADDR, from IPv4 and IPv6 sockets, and no datagram reaches the
//    guard.)
//
//    On the IPv4 wildcard address, connecting would narrow the guard to one
//    local address (the kernel fills in the source): the guard is instead
//    an unconnected IPv6 socket on the wildcard address that also takes
//    IPv4. It shares the port without being a candidate for the group's
//    IPv4 datagrams, since the kernel prefers an IPv4 socket for those; it
//    only swallows IPv6 datagrams, which nothing on this port serves. On the
//    IPv6 wildcard address, and on the IPv4 one of a machine without IPv6,
//    the guard is connected to the loopback address instead: there a
//    program that sets SO_REUSEPORT can still bind one other specific
//    address of the machine on the port (another server cannot: its first
//    socket fails as in 1).
//
// Between the first socket's bind and the guard's, a few system calls at
// start-up, a program that sets SO_REUSEPORT can still join; another server
// cannot.
#pragma once

#include <expected>
#include <span>
#include <utility>

#include <asio/ip/udp.hpp>

#include "net/net_error.hpp"

namespace vyr::server::net::detail {

// How one transport thread's socket takes the address.
enum class PortShare : std::uint8_t {
    Alone,   // the only socket: a plain bind
    First,   // the first of a group: a plain bind, then shared
    Member,  // a later one: shared before it binds
};

// The socket options `share` needs before the bind.
std::expected<void, SetupError> prepare_bind(int fd, PortShare share);
// The socket options `share` needs after the bind.
std::expected<void, SetupError> finish_bind(int fd, PortShare share);

// The guard of 2 above; closing it reopens the port to joiners.
class PortGuard {
public:
    PortGuard() = default;
    PortGuard(PortGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PortGuard& operator=(PortGuard&& other) noexcept;
    ~PortGuard() { close(); }
    void close();

    // Binds the guard on `local`, the group's bound address, and then
    // clears SO_REUSEADDR on the group's sockets `group`.
    static std::expected<PortGuard, SetupError> close_port(const asio::ip::udp::endpoint& local,
                                                           std::span<const int> group);

private:
    explicit PortGuard(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vyr::server::net::detail
