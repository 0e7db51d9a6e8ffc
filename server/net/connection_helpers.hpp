// Private: small helpers shared by the source files of ConnectionState
// (callbacks, set-up, lifecycle, packet writing, the stream API).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gnutls/crypto.h>

#include "connection_state.hpp"

namespace vyr::server::net::detail {

// The library's callbacks for a server connection, and how its TLS glue
// finds the connection (connection_callbacks.cpp).
ngtcp2_callbacks server_callbacks();
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref);

inline void fill_random(std::uint8_t* dest, std::size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) std::abort();  // no safe way on without randomness
}

inline ngtcp2_duration to_duration(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

inline void copy_addr(ngtcp2_addr& dest, const asio::ip::udp::endpoint& endpoint) {
    std::memcpy(dest.addr, endpoint.data(), endpoint.size());
    dest.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
}

inline asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
    endpoint.resize(addr.addrlen);
    return endpoint;
}

inline bool client_bidi(std::int64_t stream_id) { return (stream_id & 0x3) == 0; }
// Only one-shot messages go on server-opened unidirectional streams.
inline bool one_shot(std::int64_t stream_id) { return (stream_id & 0x3) == 0x3; }

// Fed to the library and not yet acknowledged: counted as outbound bytes.
inline std::uint64_t unacked(const StreamState& s) { return s.fed_offset - s.acked_offset; }
// Written but not yet fed.
inline std::uint64_t held(const StreamState& s) { return s.queued_offset - s.fed_offset; }

inline bool has_pending_send(const StreamState& s) {
    if (s.closed || s.write_shut || s.stop_code) return false;
    return s.sent_offset < s.fed_offset || (s.fin_queued && !s.fin_sent && held(s) == 0);
}

}  // namespace vyr::server::net::detail
