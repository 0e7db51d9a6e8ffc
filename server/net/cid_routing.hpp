// Which transport thread a packet belongs to, decided by the kernel.
//
// With more than one transport thread the endpoint binds one UDP socket per
// thread to the same address (SO_REUSEPORT), and the kernel picks the socket
// of every arriving datagram by running the classic BPF program below
// (SO_ATTACH_REUSEPORT_CBPF). The first thread runs the game session; from
// three threads on it owns no connections, so that the session's tick has a
// core to itself, and the program never picks its socket. With two, both own
// connections: one thread carrying every connection beside an idle session
// thread delivered a third of what two sharing them did under overload (384
// players in one cell: 216 to 261 thousand deliveries a second against 506 to
// 812 thousand), and no more at 256.
//
// Every connection ID the server issues carries the index of the thread that
// owns the connection in its first byte, and the program returns that byte,
// so a connection's packets reach its owner whatever address they come from
// (a client whose address changes keeps its connection). A packet the program
// cannot place that way (a client's first Initial, addressed to an ID it
// chose itself, or an ID naming no thread that owns connections) goes to one
// of the threads that do, chosen by a hash of its destination ID: that thread
// becomes the owner and issues IDs with its own index, and the client's
// retransmissions of that Initial carry the same ID, so they follow it there
// even from another address.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vyr::server::net {

// The byte of an issued connection ID that names its owner.
inline constexpr std::size_t cid_owner_byte = 0;

// Marks an ID the server issues as owned by thread `owner`.
inline void stamp_owner(std::span<std::uint8_t> cid, std::size_t owner) {
    if (cid.size() > cid_owner_byte) cid[cid_owner_byte] = static_cast<std::uint8_t>(owner);
}

// The first of `threads` transport threads that owns connections: 1 from
// three threads on (the first runs the session alone), else 0.
inline constexpr std::size_t first_connection_thread(std::size_t threads) { return threads >= 3 ? 1 : 0; }

// The program for `sockets` sockets (at least 2; fewer counts as 2) and
// connection IDs of `cid_length` bytes (the server's own IDs, which
// short-header packets carry without their length). The kernel shows it the
// UDP payload; it answers a socket index in
// first_connection_thread(sockets)..sockets-1.
std::vector<sock_filter> owner_filter(std::size_t cid_length, std::size_t sockets);

}  // namespace vyr::server::net
