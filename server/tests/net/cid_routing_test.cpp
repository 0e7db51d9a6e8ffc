// The kernel's choice of socket by the owner byte of the destination
// connection ID, or by a hash of it when no thread that owns connections is
// named: real sockets sharing one loopback port as the endpoint binds them
// (the guard that keeps other sockets off the port included), the filter
// attached, and crafted QUIC headers sent to them.
#include "net/cid_routing.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/port_sharing.hpp"
#include "tests/net/socket_fd.hpp"

namespace vyr::server::net {
namespace {

constexpr std::size_t cid_length = 16;

using testing::Fd;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// As many sockets on one port as the parameter says, the filter on the
// first, as the endpoint binds them for that many transport threads.
class CidRouting : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        std::uint16_t port = 0;
        for (std::size_t i = 0; i < sockets(); ++i) {
            Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
            const auto share = i == 0 ? detail::PortShare::First : detail::PortShare::Member;
            ASSERT_TRUE(detail::prepare_bind(fd.get(), share).has_value());
            auto address = loopback(port);
            ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_TRUE(detail::finish_bind(fd.get(), share).has_value());
            socklen_t length = sizeof address;
            ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
            port = ntohs(address.sin_port);
            servers_.push_back(std::move(fd));
        }
        port_ = port;
        auto program = owner_filter(cid_length, sockets());
        sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
        ASSERT_EQ(setsockopt(servers_[0].get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog), 0);
        std::vector<int> group;
        for (const auto& server : servers_) group.push_back(server.get());
        auto guard = detail::PortGuard::close_port({asio::ip::address_v4::loopback(), port_}, group);
        ASSERT_TRUE(guard.has_value());
        guard_ = std::move(*guard);
    }

    std::size_t sockets() const { return GetParam(); }
    // The first socket whose thread owns connections.
    std::size_t first() const { return first_connection_thread(sockets()); }

    // Sends `packet` from a fresh client socket; the index of the socket
    // that got it.
    std::optional<std::size_t> receiver_of(const std::vector<std::uint8_t>& packet) {
        Fd client(::socket(AF_INET, SOCK_DGRAM, 0));
        return receiver_of(packet, client);
    }

    std::optional<std::size_t> receiver_of(const std::vector<std::uint8_t>& packet, const Fd& client) {
        const auto to = loopback(port_);
        if (sendto(client.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(packet.size()))
            return std::nullopt;
        std::vector<pollfd> polls;
        for (const auto& server : servers_) polls.push_back(pollfd{server.get(), POLLIN, 0});
        if (poll(polls.data(), polls.size(), 1000) <= 0) return std::nullopt;
        std::optional<std::size_t> receiver;
        for (std::size_t i = 0; i < sockets(); ++i) {
            std::array<std::uint8_t, 2048> buffer{};
            while (recv(servers_[i].get(), buffer.data(), buffer.size(), 0) > 0) receiver = i;
        }
        return receiver;
    }

    std::vector<Fd> servers_;
    std::uint16_t port_ = 0;
    detail::PortGuard guard_;
};

std::vector<std::uint8_t> cid_of_owner(std::size_t owner, std::uint8_t fill) {
    std::vector<std::uint8_t> cid(cid_length, fill);
    stamp_owner(cid, owner);
    return cid;
}

std::vector<std::uint8_t> short_header(const std::vector<std::uint8_t>& dcid) {
    std::vector<std::uint8_t> packet{0x43};
    packet.insert(packet.end(), dcid.begin(), dcid.end());
    packet.resize(packet.size() + 40, 0x5a);
    return packet;
}

std::vector<std::uint8_t> long_header(const std::vector<std::uint8_t>& dcid) {
    std::vector<std::uint8_t> packet{0xc3, 0, 0, 0, 1, static_cast<std::uint8_t>(dcid.size())};
    packet.insert(packet.end(), dcid.begin(), dcid.end());
    packet.push_back(8);
    packet.resize(packet.size() + 8 + 40, 0x5a);
    return packet;
}

TEST_P(CidRouting, IssuedIdsReachTheirOwnerInEitherHeaderForm) {
    for (std::size_t owner = first(); owner < sockets(); ++owner) {
        for (const std::uint8_t fill : {0x00, 0x7f, 0xff}) {
            const auto cid = cid_of_owner(owner, fill);
            EXPECT_EQ(receiver_of(short_header(cid)), owner) << "short header, owner " << owner;
            EXPECT_EQ(receiver_of(long_header(cid)), owner) << "long header, owner " << owner;
        }
    }
}

// Socket 0 belongs to the thread that runs the session, which from three
// sockets on owns no connections. What names no thread that owns connections
// goes to one that does, chosen by the destination ID alone: every send of
// the same packet, from the same client or from another address, reaches the
// same socket, so a retransmitted Initial finds the thread that took the
// first.
TEST_P(CidRouting, PacketsOfNoOwnerGoByTheirIdToAThreadOwningConnections) {
    auto past_the_last = cid_of_owner(0, 0x11);
    past_the_last[cid_owner_byte] = 0xee;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
    };
    std::vector<Case> cases = {
        {"short header naming no socket", short_header(past_the_last)},
        {"long header naming no socket", long_header(past_the_last)},
        // A client's own 8-byte ID, whose first byte would name socket 1 if
        // it were read as an owner.
        {"client's Initial, 8-byte ID", long_header({1, 9, 9, 9, 9, 9, 9, 9})},
        {"client's Initial, 16-byte ID", long_header(cid_of_owner(0, 0x33))},
        {"too short for any ID", {0xc3, 0, 0}},
    };
    if (first() > 0) {
        cases.push_back({"short header naming socket 0", short_header(cid_of_owner(0, 0x21))});
        cases.push_back({"long header naming socket 0", long_header(cid_of_owner(0, 0x21))});
    }
    for (const auto& [what, packet] : cases) {
        const Fd client(::socket(AF_INET, SOCK_DGRAM, 0));
        const auto receiver = receiver_of(packet, client);
        ASSERT_TRUE(receiver.has_value()) << what;
        EXPECT_GE(*receiver, first()) << what;
        for (int again = 0; again < 3; ++again) {
            EXPECT_EQ(receiver_of(packet, client), receiver) << what << ", same client";
            EXPECT_EQ(receiver_of(packet), receiver) << what << ", another client";
        }
    }
}

TEST_P(CidRouting, ClientChosenIdsSpreadOverTheSocketsOwningConnections) {
    // Distinct 8-byte IDs as clients draw them at random, different in every
    // byte the hash may read.
    std::set<std::size_t> reached;
    for (std::uint8_t n = 0; n < 48; ++n) {
        const auto b = static_cast<std::uint8_t>(n * 37 + 5);
        const auto receiver = receiver_of(
            long_header({b, static_cast<std::uint8_t>(b ^ 0x5c), n, static_cast<std::uint8_t>(n * 11), 7, 7, 7, 7}));
        ASSERT_TRUE(receiver.has_value());
        reached.insert(*receiver);
    }
    std::set<std::size_t> owning;
    for (std::size_t i = first(); i < sockets(); ++i) owning.insert(i);
    EXPECT_EQ(reached, owning);
}

INSTANTIATE_TEST_SUITE_P(Sockets, CidRouting, ::testing::Values(2, 3, 4),
                         [](const auto& param) { return std::to_string(param.param) + "Sockets"; });

}  // namespace
}  // namespace vyr::server::net
