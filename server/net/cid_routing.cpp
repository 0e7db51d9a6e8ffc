#include "net/cid_routing.hpp"

namespace vyr::server::net {

namespace {

constexpr std::uint8_t long_header_bit = 0x80;
// A long header: flags, a 4-byte version, the destination ID's length, then
// the ID. A short header: flags, then the ID (its length is the server's).
constexpr std::uint32_t long_cid_length_offset = 5;
constexpr std::uint32_t long_cid_offset = 6;
constexpr std::uint32_t short_cid_offset = 1;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return sock_filter{code, if_true, if_false, k};
}

}  // namespace

std::vector<sock_filter> owner_filter(std::size_t cid_length) {
    // A load past the end of the packet ends the program with 0: a datagram
    // too short to carry an ID goes to the first socket, which drops it.
    const auto owner = static_cast<std::uint32_t>(cid_owner_byte);
    return {
        /* 0 */ statement(BPF_LD | BPF_B | BPF_ABS, 0),
        /* 1 */ jump(BPF_JMP | BPF_JSET | BPF_K, long_header_bit, 2, 0),
        /* 2 */ statement(BPF_LD | BPF_B | BPF_ABS, short_cid_offset + owner),
        /* 3 */ statement(BPF_RET | BPF_A, 0),
        // Long header: only an ID as long as ours is one we issued (the
        // client's first Initial names one of its own choice).
        /* 4 */ statement(BPF_LD | BPF_B | BPF_ABS, long_cid_length_offset),
        /* 5 */ jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(cid_length), 1, 0),
        /* 6 */ statement(BPF_RET | BPF_K, cid_no_owner),
        /* 7 */ statement(BPF_LD | BPF_B | BPF_ABS, long_cid_offset + owner),
        /* 8 */ statement(BPF_RET | BPF_A, 0),
    };
}

}  // namespace vyr::server::net
