#include "net/cid_routing.hpp"

#include <algorithm>

namespace vyr::server::net {

namespace {

constexpr std::uint8_t long_header_bit = 0x80;
// A long header: flags, a 4-byte version, the destination ID's length, then
// the ID. A short header: flags, then the ID (its length is the server's).
constexpr std::uint32_t long_cid_length_offset = 5;
constexpr std::uint32_t long_cid_offset = 6;
constexpr std::uint32_t short_cid_offset = 1;
// The hash reads the 4 bytes at the long header's ID: a client's first
// Initial names an ID of at least 8 bytes. In a short header the same
// offset falls inside the server's 16-byte ID. A datagram shorter than the
// 6 + 4 = 10 bytes that load needs carries no QUIC packet: the smallest, a
// short header with our 16-byte ID, has 1 + 16 bytes before its packet
// number and needs 4 + 16 bytes from there for header protection's sample,
// 37 in all.
constexpr std::uint32_t hash_offset = long_cid_offset;
constexpr std::uint32_t shortest_routed = hash_offset + 4;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return sock_filter{code, if_true, if_false, k};
}

}  // namespace

std::vector<sock_filter> owner_filter(std::size_t cid_length, std::size_t sockets) {
    const auto count = static_cast<std::uint32_t>(std::max<std::size_t>(sockets, 2));
    // From three sockets on, socket 0 is never an answer: the session's
    // thread takes no packets.
    const auto first = static_cast<std::uint32_t>(first_connection_thread(count));
    const auto owner = static_cast<std::uint32_t>(cid_owner_byte);
    // A jump's targets count from the instruction after it.
    return {
        // A load past the end of the packet would end the program with 0
        // (socket 0): a datagram too short for every load below goes to the
        // first socket that owns connections, which drops it.
        /*  0 */ statement(BPF_LD | BPF_W | BPF_LEN, 0),
        /*  1 */ jump(BPF_JMP | BPF_JGE | BPF_K, shortest_routed, 1, 0),
        /*  2 */ statement(BPF_RET | BPF_K, first),
        /*  3 */ statement(BPF_LD | BPF_B | BPF_ABS, 0),
        /*  4 */ jump(BPF_JMP | BPF_JSET | BPF_K, long_header_bit, 2, 0),
        /*  5 */ statement(BPF_LD | BPF_B | BPF_ABS, short_cid_offset + owner),
        /*  6 */ statement(BPF_JMP | BPF_JA, 3),  // to 10

        // Long header: only an ID as long as ours is one we issued (the
        // client's first Initial names one of its own choice).
        /*  7 */ statement(BPF_LD | BPF_B | BPF_ABS, long_cid_length_offset),
        /*  8 */ jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(cid_length), 0, 4),  // else 13
        /*  9 */ statement(BPF_LD | BPF_B | BPF_ABS, long_cid_offset + owner),
        // The owner byte names a thread that owns connections: first..n-1.
        /* 10 */ jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, 2),  // below the first: to 13
        /* 11 */ jump(BPF_JMP | BPF_JGE | BPF_K, count, 1, 0),  // past the last: to 13
        /* 12 */ statement(BPF_RET | BPF_A, 0),
        // No owner: first + hash mod (n - first), the same for every packet
        // to the same ID.
        /* 13 */ statement(BPF_LD | BPF_W | BPF_ABS, hash_offset),
        /* 14 */ statement(BPF_ALU | BPF_MOD | BPF_K, count - first),
        /* 15 */ statement(BPF_ALU | BPF_ADD | BPF_K, first),
        /* 16 */ statement(BPF_RET | BPF_A, 0),
    };
}

}  // namespace vyr::server::net
