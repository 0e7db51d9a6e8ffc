// The port of a group of transport-thread sockets stays theirs: once bound as
// the endpoint binds them, no other socket binds the address, with or without
// SO_REUSEPORT and SO_REUSEADDR, from either address family.
#include "net/port_sharing.hpp"
#include "tests/net/socket_fd.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vyr::server::net::detail {
namespace {

using testing::Fd;

// `sockets` sockets on `address` (port 0: the first one's), bound as the
// endpoint binds them, and the guard.
struct Group {
    std::vector<Fd> sockets;
    // Declared after the sockets, so it is destroyed before them.
    PortGuard guard;
    // Starts as the requested address and ends with the port the kernel chose.
    asio::ip::udp::endpoint local;
};

// Checks use EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
// returns a Group; a failed step is therefore recorded and the rest still runs.
Group bind_group(const asio::ip::udp::endpoint& address, std::size_t sockets) {
    Group group;
    group.local = address;
    std::vector<int> fds;
    for (std::size_t i = 0; i < sockets; ++i) {
        Fd fd(::socket(address.protocol().family(), SOCK_DGRAM, 0));
        // The first socket takes its own role, and both prepare_bind and finish_bind must be told
        // the same one around the bind.
        const auto share = i == 0 ? PortShare::First : PortShare::Member;
        EXPECT_TRUE(prepare_bind(fd.get(), share).has_value());
        EXPECT_EQ(::bind(fd.get(), group.local.data(), static_cast<socklen_t>(group.local.size())), 0)
            << std::strerror(errno);
        EXPECT_TRUE(finish_bind(fd.get(), share).has_value());
        // The kernel reads this as the room available, so it is the capacity, not the size of the
        // current address.
        socklen_t length = static_cast<socklen_t>(group.local.capacity());
        // Writes the bound address back into group.local. With port 0 the first pass learns the
        // chosen port here, and every later socket then binds that same port instead of getting
        // one of its own.
        EXPECT_EQ(getsockname(fd.get(), group.local.data(), &length), 0);
        fds.push_back(fd.get());
        group.sockets.push_back(std::move(fd));
    }
    // Runs once all sockets are bound, since it needs the real port and the whole list of
    // descriptors.
    auto guard = PortGuard::close_port(group.local, fds);
    EXPECT_TRUE(guard.has_value()) << (guard ? "" : guard.error().detail);
    if (guard) group.guard = std::move(*guard);
    return group;
}

// The errno of binding a fresh socket with these options on `address`, 0 on
// success.
int join_errno(const asio::ip::udp::endpoint& address, bool reuse_port, bool reuse_address) {
    Fd fd(::socket(address.protocol().family(), SOCK_DGRAM, 0));
    const int on = 1;
    if (reuse_port) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (reuse_address) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // errno is copied into the return value before the local socket is destroyed, so closing it
    // cannot change the result.
    return ::bind(fd.get(), address.data(), static_cast<socklen_t>(address.size())) == 0 ? 0 : errno;
}

// Port 0 lets the kernel pick, so a port in use cannot be mistaken for missing IPv6.
bool ipv6_loopback_available() { return join_errno({asio::ip::address_v6::loopback(), 0}, false, false) == 0; }

asio::ip::address v4(const char* text) { return asio::ip::make_address_v4(text); }
asio::ip::address v6(const char* text) { return asio::ip::make_address_v6(text); }

TEST(PortSharing, NoOtherSocketBindsTheGroupsAddress) {
    struct Case {
        const char* what;
        asio::ip::address group;
        std::vector<asio::ip::address> joiners;  // on the group's port
        // Skips the whole case without IPv6; the first case runs anyway and leaves out only its
        // IPv6 joiner.
        bool needs_ipv6;
    };
    const std::vector<Case> cases = {
        {"IPv4 address", v4("127.0.0.1"), {v4("127.0.0.1"), v4("0.0.0.0"), v6("::")}, false},
        {"IPv4 wildcard", v4("0.0.0.0"), {v4("0.0.0.0"), v4("127.0.0.1"), v4("127.0.0.2"), v6("::"), v6("::1")}, true},
        {"IPv6 address", v6("::1"), {v6("::1"), v6("::")}, true},
    };
    const bool ipv6 = ipv6_loopback_available();
    for (const auto& c : cases) {
        if (c.needs_ipv6 && !ipv6) continue;
        for (const std::size_t sockets : {2u, 4u, 12u}) {
            // A new group on a new port for each size, alive until all its joiners have been
            // tried.
            const Group group = bind_group({c.group, 0}, sockets);
            for (const auto& joiner : c.joiners) {
                if (joiner.is_v6() && !ipv6) continue;
                for (const bool reuse_port : {false, true}) {
                    for (const bool reuse_address : {false, true}) {
                        // Four option combinations per joiner, so three joiners and three sizes
                        // make 36 attempts. Another errno, such as a permission error, fails as
                        // surely as a successful bind.
                        EXPECT_EQ(join_errno({joiner, group.local.port()}, reuse_port, reuse_address), EADDRINUSE)
                            << c.what << ", " << sockets << " sockets, joiner " << joiner.to_string()
                            << (reuse_port ? " SO_REUSEPORT" : "") << (reuse_address ? " SO_REUSEADDR" : "");
                    }
                }
            }
        }
    }
    // Comes last so that the IPv4 checks have already run; failures recorded above still fail the
    // test.
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback: the IPv4 address case alone ran";
}

}  // namespace
}  // namespace vyr::server::net::detail
