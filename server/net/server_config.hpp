// The QUIC server configuration: a fresh self-signed certificate and the
// transport settings every connection starts with.
//
// `make_server_config()` generates an ECDSA P-256 key and an X.509
// certificate for the one DNS name "localhost", new at every start and never
// stored; TLS 1.3 only, no client authentication, ALPN "vyr/1" then
// "vyr-query/1" chosen by the server's order, and no fallback: a client that
// offers neither fails the handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "net/net_error.hpp"
#include "protocol/expected.hpp"

namespace vyr::server::net {

inline constexpr std::string_view game_alpn = "vyr/1";
inline constexpr std::string_view query_alpn = "vyr-query/1";

struct EndpointOptions {
    // Closed by the transport when nothing is received for this long; QUIC
    // takes the smaller of both peers' values.
    std::chrono::milliseconds idle_timeout{30'000};
    // A PING goes out after this long without sending, so healthy idle
    // connections stay open.
    std::chrono::milliseconds keep_alive{5'000};
    // Client-opened bidirectional streams at once; re-extended as they close.
    std::uint64_t max_client_bidi_streams = 100;
    // Clients may not open unidirectional streams; opening one is a
    // stream-limit error that closes the connection.
    std::uint64_t max_client_uni_streams = 0;
    std::uint64_t stream_receive_window = 1'250'000;
    std::uint64_t connection_receive_window = 8 * 1'250'000;
    std::size_t datagram_receive_buffer = 1'250'000;
    std::size_t datagram_send_buffer = 1'048'576;
    // Datagrams queued per connection at most, besides the bytes above. A
    // full queue drops the oldest datagram of the newcomer's sender first,
    // so it holds about one datagram per sender, as fresh as the sending
    // allows. 512 exceeds the 383 others of a 384-player cell, so one round
    // of everybody's snapshots fits; at their 20 a second each it is 67 ms of
    // them; and at most 512 × 1,452 bytes (the largest QUIC payload on a
    // 1,500-byte Ethernet path) = 726 KiB, under the byte bound, and about
    // 40 KiB of 80-byte snapshots, which keeps overload memory per
    // connection small.
    std::size_t datagram_send_count = 512;
    // A client that stops taking data (grants no stream credit, does not
    // read, does not acknowledge) is closed once its queued outbound bytes
    // pass this bound, or once they make no progress for outbound_stall_limit.
    std::size_t outbound_queue_limit = 4 * 1024 * 1024;
    // Bytes written on a connection's streams in writes longer than 64 KiB
    // wait in the connection, shared with their writer, until the outbound
    // queue has room for them (a request's answer may be far larger than the
    // queue). The transport takes them whatever their size: how much its
    // clients may leave unread is the writer's to bound, across connections
    // (the game server's frontend/answer_budget.hpp); a client that stops
    // reading is closed by the stall rule.
    std::chrono::milliseconds outbound_stall_limit{30'000};
    // Application close sent to such a client.
    std::uint64_t outbound_stall_close_code = 0;

    // Handshakes in progress at once; Initials past it are dropped (see
    // handshake_budget.hpp for what one costs).
    std::size_t max_pending_handshakes = 256;
    // From this many pending handshakes on, a client must prove its address
    // with a Retry round trip before it gets any state; 0 asks it of every
    // client.
    std::size_t retry_above = 32;
    // How long a Retry token stays valid: a client answers a Retry within one
    // round trip, so a few seconds are ample.
    std::chrono::milliseconds retry_token_lifetime{10'000};
    // A handshake that has not completed by then is dropped. Honest ones take
    // a few round trips; a stalled one holds a pending slot until then.
    std::chrono::milliseconds handshake_timeout{10'000};
    // Shares of one receive turn (see turn_share.hpp).
    std::size_t connection_packets_per_turn = 64;
    std::size_t handshake_packets_per_turn = 16;
    // Transport threads, each with a socket of its own on the endpoint's
    // address; 1 serves everything on the thread that runs the endpoint's
    // io_context. From three on, that thread owns no connections and the
    // others own them all; with two, both own them (cid_routing.hpp). The handshake budget and Retry hold
    // for the whole endpoint; the handshake packets of a turn are shared out
    // among the threads that take new clients.
    std::size_t transport_threads = 1;
};

// GnuTLS certificate credentials; shared by every connection of the endpoint.
struct TlsCredentials;

struct ServerConfig {
    std::shared_ptr<TlsCredentials> credentials;
    std::vector<std::uint8_t> certificate_der;  // the self-signed certificate
    std::vector<std::uint8_t> private_key_der;  // its key, PKCS#8
    EndpointOptions options;
};

std::expected<ServerConfig, SetupError> make_server_config(EndpointOptions options = {});

}  // namespace vyr::server::net
