// Which transport thread a packet belongs to, decided by the kernel.
//
// With more than one transport thread the endpoint binds one UDP socket per
// thread to the same address (SO_REUSEPORT), and the kernel picks the socket
// of every arriving datagram by running the classic BPF program below
// (SO_ATTACH_REUSEPORT_CBPF). Every connection ID the server issues carries
// the index of the thread that owns the connection in its first byte, and the
// program returns that byte, so a connection's packets reach its owner
// whatever address they come from (a client whose address changes keeps its
// connection). A packet the program cannot place gets an index past the last
// socket, and the kernel then falls back to hashing the addresses: a client's
// first Initial, addressed to an ID it chose itself, lands on some thread,
// which becomes the owner and issues IDs with its own index; the client's
// retransmissions of that Initial carry the same ID and the same addresses,
// so they follow it there.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vyr::server::net {

// The byte of an issued connection ID that names its owner.
inline constexpr std::size_t cid_owner_byte = 0;
// A program's answer for a packet it cannot place: past any socket index.
inline constexpr std::uint32_t cid_no_owner = 0xffff'ffff;

// Marks an ID the server issues as owned by thread `owner`.
inline void stamp_owner(std::span<std::uint8_t> cid, std::size_t owner) {
    if (cid.size() > cid_owner_byte) cid[cid_owner_byte] = static_cast<std::uint8_t>(owner);
}

// The program for connection IDs of `cid_length` bytes (the server's own IDs,
// which short-header packets carry without their length). The kernel shows
// it the UDP payload.
std::vector<sock_filter> owner_filter(std::size_t cid_length);

}  // namespace vyr::server::net
