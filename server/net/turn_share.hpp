// How one turn of the network loop's receive handler is shared out.
//
// A turn takes at most 8 recvmmsg batches of 32, so 256 packets. Within each
// batch the packets of established connections are handled first, then those
// of handshakes. Two caps keep one source from owning the turn:
//   - each established connection gets at most `per_connection` packets of
//     it (64 of 256 by default: a flooding client keeps at most a quarter of
//     the loop and its excess is dropped before it is decrypted);
//   - packets of new and handshaking connections together get at most
//     `handshakes`: the first flight of a TLS 1.3 handshake (key exchange and
//     an ECDSA signature) costs about 0.3 ms of CPU, so 16 of them keep a
//     turn's handshake cryptography near 5 ms and established players are
//     served between turns. Past the cap the packet is dropped; the client
//     retransmits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vyr::server::net::detail {

class TurnShare {
public:
    TurnShare(std::size_t per_connection, std::size_t handshakes) : per_connection_(per_connection), handshakes_(handshakes) {}

    void start_turn() {
        counts_.clear();
        handshake_packets_ = 0;
    }

    // Takes one packet of an established connection out of the turn; false
    // when the connection already had its share.
    bool admit_connection(const void* connection) { return ++counts_[connection] <= per_connection_; }

    // Takes one packet of a new or handshaking connection; false past the cap.
    bool admit_handshake() { return ++handshake_packets_ <= handshakes_; }

private:
    std::size_t per_connection_;
    std::size_t handshakes_;
    // One entry per connection heard from in this turn: at most 256.
    std::unordered_map<const void*, std::size_t> counts_;
    std::size_t handshake_packets_ = 0;
};

}  // namespace vyr::server::net::detail
