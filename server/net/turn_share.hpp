// How one turn of the network loop's receive handler is shared out.
//
// A turn takes at most 8 recvmmsg batches of 32, so 256 packets. Within each
// batch the packets of established connections are handled first, then those
// of handshakes. Two caps keep one source from owning the turn:
//   - each established connection gets at most `per_connection` packets of
//     it (64 of 256 by default: a flooding client keeps at most a quarter of
//     the loop). Its excess waits in a `PacketBacklog` and opens the next
//     turn, so an honest burst is late by one turn, never lost (datagrams
//     are not retransmitted); a flood overflows the backlog and its excess
//     is dropped before it is decrypted;
//   - packets of new and handshaking connections together get at most
//     `handshakes`: the first flight of a TLS 1.3 handshake (key exchange and
//     an ECDSA signature) costs about 0.3 ms of CPU, so 16 of them keep a
//     turn's handshake cryptography near 5 ms and established players are
//     served between turns. Past the cap the packet is dropped; the client
//     retransmits it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

namespace vyr::server::net::detail {

// A connection's packets in the current turn. Each connection carries one,
// so counting a packet is two field reads and no lookup or allocation.
struct TurnCount {
    std::uint64_t turn = 0;  // the turn `packets` belongs to
    std::size_t packets = 0;
};

class TurnShare {
public:
    TurnShare(std::size_t per_connection, std::size_t handshakes)
        : per_connection_(per_connection), handshakes_(handshakes) {}

    void start_turn() {
        ++turn_;
        handshake_packets_ = 0;
    }

    // Takes one packet of an established connection out of the turn; false
    // when the connection already had its share. A count of an earlier turn
    // starts over.
    bool admit_connection(TurnCount& count) const {
        if (count.turn != turn_) count = TurnCount{turn_, 0};
        return ++count.packets <= per_connection_;
    }

    // Takes one packet of a new or handshaking connection; false past the cap.
    bool admit_handshake() { return ++handshake_packets_ <= handshakes_; }

private:
    std::size_t per_connection_;
    std::size_t handshakes_;
    std::uint64_t turn_ = 0;
    std::size_t handshake_packets_ = 0;
};

// Packets of established connections held over to the next turn, in arrival
// order. Fixed slots allocated on first use: 64 slots of 4 KiB (the largest
// packet the endpoint reads) make 256 KiB, twice over because one set fills
// while the other drains: 512 KiB at most, whoever floods.
class PacketBacklog {
public:
    static constexpr std::size_t slots = 64;
    static constexpr std::size_t slot_bytes = 4096;

    // Copies the packet in; false when the backlog is full (the packet is
    // then dropped).
    bool hold(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
        if (count_ == slots || packet.size() > slot_bytes) return false;
        if (bytes_.empty()) bytes_.resize(slots * slot_bytes);
        std::memcpy(bytes_.data() + count_ * slot_bytes, packet.data(), packet.size());
        held_[count_] = Held{from, packet.size()};
        ++count_;
        return true;
    }

    bool empty() const { return count_ == 0; }

    // Hands every held packet to `handle` in arrival order and empties the
    // backlog first, so `handle` may hold packets again.
    template <class Handle>
    void drain(Handle&& handle) {
        const std::size_t count = std::exchange(count_, 0);
        std::swap(bytes_, draining_);
        std::swap(held_, draining_held_);
        for (std::size_t i = 0; i < count; ++i) {
            handle(draining_held_[i].from,
                   std::span<const std::uint8_t>(draining_.data() + i * slot_bytes, draining_held_[i].length));
        }
    }

private:
    struct Held {
        asio::ip::udp::endpoint from;
        std::size_t length = 0;
    };
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> draining_;
    std::array<Held, slots> held_{};
    std::array<Held, slots> draining_held_{};
    std::size_t count_ = 0;
};

}  // namespace vyr::server::net::detail
