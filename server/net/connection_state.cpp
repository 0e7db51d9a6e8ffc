/*
 * Runs one QUIC connection on the server, from the client's first Initial until its resources are
 * released. Incoming packets go through on_packet() into the library, whose callbacks update
 * streams, datagram queues and byte counts and wake waiting readers and writers. Outgoing data is
 * queued by the send and stream methods, which request a flush; flush() turns the queues into
 * packet bursts and sets the next timer. The phase decides what may still happen: Handshaking and
 * Established send data, Closing repeats one stored packet, Draining is silent, and Gone has no
 * library state left. Outbound bytes are counted until acknowledged, which drives the queue limit
 * and the stall check.
 */
#include "connection_state.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tls_credentials.hpp"

namespace vyr::server::net::detail {

namespace {

// Length in bytes of the ID this server picks for itself; QUIC version 1 allows up to 20.
constexpr std::size_t cid_length = 16;
// TLS 1.3 only; no middlebox compatibility mode, which QUIC forbids.
constexpr char tls_priority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// One GSO call carries at most 64 segments and one UDP datagram's worth of bytes.
constexpr std::size_t max_segments = 64;
// Kept below the 65,535 bytes that an IP packet's length field can express, leaving room for
// headers.
constexpr std::size_t max_gso_bytes = 65'000;
// Until the handshake completes the server may send at most three times what
// it received (anti-amplification), and its flight (ServerHello, the
// certificate, its signature and Finished) fits in two or three packets: a
// pending handshake's send buffer holds 4 packets (about 5 KiB) instead of a
// whole GSO burst (about 64 KiB), and grows once the handshake is done.
constexpr std::size_t handshake_burst_packets = 4;
// Most chunks handed to the library in one stream write. A stream with more chunks sends the rest
// in later writes, and its end waits for them.
constexpr std::size_t max_stream_vecs = 16;
// DATAGRAM frame type and length, and a short header with the longest
// connection ID, a 4-byte packet number and the AEAD tag.
constexpr std::size_t datagram_frame_overhead = 3;
// Adds up to 41 bytes. max_datagram_size() takes this off the path's payload size.
constexpr std::size_t short_packet_overhead = 1 + 20 + 4 + 16;
// The library sends a packet up to 1 ms before its pacing time, and forgets a
// pacing time within that reach when its expiry is handled: a wake-up for one
// would find nothing to wait for.
constexpr ngtcp2_duration pacing_reach = 1'000'000;

std::string fmt_tls_alert(std::uint8_t alert) { return fmt::format("TLS alert {}", alert); }

// user_data is the pointer given to ngtcp2_conn_server_new, so the cast must match the type passed
// there.
ConnectionState& self(void* user_data) { return *static_cast<ConnectionState*>(user_data); }

// The library's rand callback returns nothing and could not report a failure, which is why this
// does not return one either.
void fill_random(std::uint8_t* dest, std::size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) std::abort();  // no safe way on without randomness
}

// The library counts in nanoseconds: 30 ms becomes 30,000,000.
ngtcp2_duration to_duration(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// dest.addr must already point at storage large enough for either address family;
// ngtcp2_path_storage_zero sets that up.
void copy_addr(ngtcp2_addr& dest, const asio::ip::udp::endpoint& endpoint) {
    std::memcpy(dest.addr, endpoint.data(), endpoint.size());
    dest.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
}

// The bytes go in before resize() fixes the length, which differs between IPv4 and IPv6.
asio::ip::udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
    endpoint.resize(addr.addrlen);
    return endpoint;
}

// The two low bits of a stream ID give its kind: 0 is client bidirectional, 3 is server
// unidirectional. ID 8 (binary 1000) is the client's, ID 7 (binary 0111) is a one-shot message.
bool client_bidi(std::int64_t stream_id) { return (stream_id & 0x3) == 0; }
// Only one-shot messages go on server-opened unidirectional streams.
bool one_shot(std::int64_t stream_id) { return (stream_id & 0x3) == 0x3; }

// Bytes this stream still contributes to outbound_bytes_, whether waiting or in flight. Moving
// acked_offset without calling note_outbound() for the same amount would make the two disagree.
std::uint64_t unacked(const StreamState& s) { return s.queued_offset - s.acked_offset; }

// An end without data counts as pending too, so a stream finished with an empty write still gets
// its turn. Once the peer has asked us to stop, nothing is pending, whatever is queued.
bool has_pending_send(const StreamState& s) {
    if (s.closed || s.write_shut || s.stop_code) return false;
    return s.sent_offset < s.queued_offset || (s.fin_queued && !s.fin_sent);
}

}  // namespace

// Returns how many bytes are newly acknowledged, for the caller to take off the connection's
// total; a repeated range gives 0. Chunks are freed only when wholly acknowledged, since the
// library keeps pointers into them for retransmission. With chunks of 100 and 50 bytes, an
// acknowledgement of 0 to 120 returns 120 and frees the first chunk; the second stays until 150 is
// reached.
std::uint64_t StreamState::on_acked(std::uint64_t offset, std::uint64_t length) {
    // The library reports an empty range only for a frame that carried the
    // end alone. Otherwise the end went out with the last byte (the library
    // keeps them together when it retransmits), so the acknowledgement that
    // reaches the last byte covers the end too.
    if (fin_sent && (length == 0 || (fin_with_data && offset + length >= queued_offset))) fin_acked = true;
    const std::uint64_t acked_to = std::min(offset + length, queued_offset);
    if (acked_to <= acked_offset) return 0;
    const std::uint64_t delta = acked_to - acked_offset;
    acked_offset = acked_to;
    while (!chunks.empty() && front_offset + chunks.front().size() <= acked_offset) {
        front_offset += chunks.front().size();
        chunks.pop_front();
    }
    return delta;
}

// Timestamps given to the library and the deadlines kept here all come from this one clock. It
// must be monotonic: a clock that could be set back would break loss timers and the stall check.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ngtcp2 callbacks. They only record what happened and wake waiters; anything
// that writes (opening streams, closing) happens after read_pkt returns.
struct Callbacks {
    // Opens the way for one-shot streams, datagrams and full-size bursts, which all wait for this.
    // The chosen protocol is copied into a string, because GnuTLS owns the bytes it returns.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& c = self(user_data);
        c.phase_ = ConnectionState::Phase::Established;
        c.handshake_completed_ = true;
        gnutls_datum_t protocol{};
        if (gnutls_alpn_get_selected_protocol(c.tls_, &protocol) == 0) {
            c.alpn_.emplace(reinterpret_cast<const char*>(protocol.data), protocol.size);
        }
        // Time spent on the handshake must not count as a stall for data queued before it
        // finished.
        c.last_outbound_progress_ = now_ts();
        c.events_.wake_all();
        return 0;
    }

    // The stream is shared between streams_, which the callbacks search, and incoming_streams_,
    // from which it is picked up. Unidirectional client streams get no entry, so recv_stream_data
    // discards their bytes and returns the credit.
    static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
        auto& c = self(user_data);
        if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
        auto stream = std::make_shared<StreamState>(stream_id, c.executor_);
        c.streams_.emplace(stream_id, stream);
        c.incoming_streams_.push_back(std::move(stream));
        c.events_.wake_all();
        return 0;
    }

    // Stored bytes do not give credit back here. stream_take() does that when they are picked up,
    // so a slow reader holds the client to the receive window.
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user_data, void*) {
        auto& c = self(user_data);
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end() || it->second->read_shut) {
            // Nobody will read it: give the credit back at once.
            ngtcp2_conn_extend_max_offset(conn, length);
            ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
            return 0;
        }
        auto& s = *it->second;
        s.received.insert(s.received.end(), data, data + length);
        // The end can arrive with no bytes, so the flag is looked at whatever the length.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.fin_received = true;
        s.waiters.wake_all();
        return 0;
    }

    // Only newly acknowledged bytes count as progress. Repeated or empty ranges give a delta of 0
    // and do not put off the stall deadline.
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t length,
                                        void* user_data, void*) {
        auto& c = self(user_data);
        if (one_shot(stream_id)) {
            // A message that is already gone is normal here and must not fail the callback, which
            // would end the connection.
            auto* message = c.one_shots_.find(stream_id);
            if (message == nullptr) return 0;
            if (const std::uint64_t delta = OneShotStreams::on_acked(*message, offset, length); delta > 0) {
                c.note_outbound(-static_cast<std::int64_t>(delta));
                c.last_outbound_progress_ = now_ts();
            }
            return 0;
        }
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end()) return 0;
        auto& s = *it->second;
        if (const std::uint64_t delta = s.on_acked(offset, length); delta > 0) {
            c.note_outbound(-static_cast<std::int64_t>(delta));
            c.last_outbound_progress_ = now_ts();
        }
        // Outside the delta check because an acknowledgement of the end alone frees no bytes, yet
        // may be the one a writer is waiting for.
        if (s.all_acknowledged()) s.waiters.wake_all();
        return 0;
    }

    // Bytes that were never acknowledged leave the outbound total here; otherwise a closed stream
    // would count towards the limit and the stall check for good.
    static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        auto& c = self(user_data);
        if (one_shot(stream_id)) {
            if (auto* message = c.one_shots_.find(stream_id)) c.note_outbound(-static_cast<std::int64_t>(c.one_shots_.on_closed(*message)));
            return 0;
        }
        auto it = c.streams_.find(stream_id);
        if (it != c.streams_.end()) {
            // This copy keeps the stream alive after the erase, as no handle may be left to own
            // it.
            auto stream = it->second;
            c.streams_.erase(it);
            c.release_stream(*stream);
        }
        // Every closed client stream gives the client one more.
        if (client_bidi(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        return 0;
    }

    // Records the code and wakes readers, but leaves the stream in the map: its sending side may
    // still be running, and stream_close removes the entry.
    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
        auto& c = self(user_data);
        if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) {
            it->second->reset_code = code;
            it->second->waiters.wake_all();
        }
        return 0;
    }

    // With stop_code set, has_pending_send() turns false, so next_writable() discards the stream's
    // queue entry when it reaches it, and stream_write() refuses more data.
    static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
        auto& c = self(user_data);
        if (one_shot(stream_id)) {
            if (auto* message = c.one_shots_.find(stream_id)) message->stopped = true;
            return 0;
        }
        if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) {
            it->second->stop_code = code;
            it->second->waiters.wake_all();
        }
        return 0;
    }

    // Brings back a stream that write_packets() took out of the queue for lack of credit.
    // mark_writable() does nothing if the stream has no data waiting or is queued already.
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        auto& c = self(user_data);
        if (one_shot(stream_id)) {
            if (auto* message = c.one_shots_.find(stream_id)) c.mark_writable(*message);
            return 0;
        }
        if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) c.mark_writable(*it->second);
        return 0;
    }

    // Messages beyond the client's stream limit wait unopened. The flush requested here opens
    // them, as streams cannot be opened from inside a callback.
    static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
        self(user_data).schedule_flush();
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* user_data) {
        auto& c = self(user_data);
        const std::size_t limit = c.endpoint_->config().options.datagram_receive_buffer;
        // Refusing an oversized datagram first means the loop below always ends with the new one
        // still queued. With a limit of 1000, 900 bytes held and 300 arriving, the total is 1200;
        // dropping a 400-byte front leaves 800.
        if (length > limit) return 0;
        c.datagrams_in_.emplace_back(data, data + length);
        c.datagrams_in_bytes_ += length;
        // A reader that falls behind loses the oldest datagrams, not the newest.
        while (c.datagrams_in_bytes_ > limit) {
            c.datagrams_in_bytes_ -= c.datagrams_in_.front().size();
            c.datagrams_in_.pop_front();
        }
        c.datagram_waiters_.wake_all();
        return 0;
    }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

    // The library asks for further IDs during the connection's life. Each is routed before it is
    // handed over, so a packet addressed to it can be delivered as soon as the client uses it.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user_data) {
        auto& c = self(user_data);
        fill_random(cid->data, length);
        cid->datalen = length;
        auto secret = c.endpoint_->reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        ConnectionId id({cid->data, cid->datalen});
        c.endpoint_->route(id, c);
        c.routed_ids_.push_back(id);
        return 0;
    }

    // Also forgets the ID in routed_ids_, so that terminate() does not unroute it a second time.
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& c = self(user_data);
        ConnectionId id({cid->data, cid->datalen});
        c.endpoint_->unroute(id);
        std::erase(c.routed_ids_, id);
        return 0;
    }

    // Read_pkt reports a reset as draining, just as it does a normal close by the peer. This flag
    // lets handle_liberr() tell them apart.
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        self(user_data).peer_reset_ = true;
        return 0;
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionState*>(ref->user_data)->conn_; }
};

// Registers a timer slot but creates no library or TLS state; setup() does that and can fail.
// conn_ must therefore be treated as possibly null outside the open phases.
ConnectionState::ConnectionState(EndpointLink& endpoint, const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote)
    : endpoint_(&endpoint),
      executor_(endpoint.io().get_executor()),
      local_(local),
      remote_(remote),
      timer_slot_(endpoint.add_timer(*this)),
      events_(endpoint.io().get_executor()),
      datagram_waiters_(endpoint.io().get_executor()),
      datagrams_out_({endpoint.config().options.datagram_send_count, endpoint.config().options.datagram_send_buffer}) {
    ngtcp2_path_storage_zero(&path_storage_);
    copy_addr(path_storage_.path.local, local_);
    copy_addr(path_storage_.path.remote, remote_);
}

// terminate() sets both handles to null after freeing them, so nothing is freed twice here.
ConnectionState::~ConnectionState() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
}

// set-up may fail after the timer slot and some IDs are registered with the endpoint. abandon()
// undoes those, and it needs shared_from_this(), hence the make_shared before set-up.
std::shared_ptr<ConnectionState> ConnectionState::accept(EndpointLink& endpoint, const ngtcp2_pkt_hd& header,
                                                         const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                                                         const std::optional<ngtcp2_cid>& original_dcid) {
    auto connection = std::make_shared<ConnectionState>(endpoint, local, remote);
    if (!connection->setup(header, original_dcid)) {
        connection->abandon({ConnectionEndKind::TransportError, 0, "connection set-up failed"});
        return nullptr;
    }
    return connection;
}

// Order matters: the ID is chosen before the reset token derived from it, the library connection
// before the routes, and the TLS session last because it is attached to conn_. On false, accept()
// cleans up whatever was reached.
bool ConnectionState::setup(const ngtcp2_pkt_hd& header, const std::optional<ngtcp2_cid>& original_dcid) {
    const auto& options = endpoint_->config().options;

    // Value-initialised, so a callback not assigned below is null. The ngtcp2_crypto ones do key
    // handling and packet protection; the rest update this object.
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = Callbacks::handshake_completed;
    callbacks.stream_open = Callbacks::stream_open;
    callbacks.recv_stream_data = Callbacks::recv_stream_data;
    callbacks.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    callbacks.stream_close = Callbacks::stream_close;
    callbacks.stream_reset = Callbacks::stream_reset;
    callbacks.stream_stop_sending = Callbacks::stream_stop_sending;
    callbacks.extend_max_stream_data = Callbacks::extend_max_stream_data;
    callbacks.extend_max_local_streams_uni = Callbacks::extend_max_local_streams_uni;
    callbacks.recv_datagram = Callbacks::recv_datagram;
    callbacks.rand = Callbacks::rand;
    callbacks.get_new_connection_id = Callbacks::get_new_connection_id;
    callbacks.remove_connection_id = Callbacks::remove_connection_id;
    callbacks.recv_stateless_reset = Callbacks::recv_stateless_reset;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // A client that never finishes its handshake holds a pending slot only
    // this long.
    settings.handshake_timeout = to_duration(options.handshake_timeout);
    if (original_dcid) {
        // The Retry token proved the client's address: no amplification limit.
        settings.token = header.token;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = options.max_client_bidi_streams;
    params.initial_max_streams_uni = options.max_client_uni_streams;
    params.initial_max_stream_data_bidi_remote = options.stream_receive_window;
    params.initial_max_stream_data_bidi_local = options.stream_receive_window;
    // These windows are starting credit. More is granted as stream_take() hands bytes to the
    // reader, or at once for bytes that are discarded.
    params.initial_max_stream_data_uni = options.stream_receive_window;
    params.initial_max_data = options.connection_receive_window;
    params.max_idle_timeout = to_duration(options.idle_timeout);
    params.max_datagram_frame_size = 65'535;
    if (original_dcid) {
        // After a Retry the client's first ID is in the token and this
        // Initial is addressed to the ID our Retry chose; both are echoed to
        // the client, which checks them.
        params.original_dcid = *original_dcid;
        // Left unset without a Retry: a client that received none treats this parameter as an
        // error.
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = header.dcid;
    }

    ngtcp2_cid scid;
    scid.datalen = cid_length;
    fill_random(scid.data, scid.datalen);
    auto secret = endpoint_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid) != 0) {
        return false;
    }
    params.stateless_reset_token_present = 1;

    // The callbacks receive this as user_data, so the object must not move or die while conn_
    // exists.
    if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path_storage_.path, header.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(options.keep_alive));

    // Route the client's chosen ID too: its retransmitted Initials carry it.
    for (ConnectionId id : {ConnectionId({header.dcid.data, header.dcid.datalen}), ConnectionId({scid.data, scid.datalen})}) {
        endpoint_->route(id, *this);
        routed_ids_.push_back(id);
    }

    // Tickets are not sent automatically, and the end-of-early-data message is left out because
    // QUIC does not use it.
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        tls_ = nullptr;
        return false;
    }
    if (gnutls_priority_set_direct(tls_, tls_priority, nullptr) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
    if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, endpoint_->config().credentials->credentials) != 0) return false;
    const gnutls_datum_t protocols[] = {
        {reinterpret_cast<unsigned char*>(const_cast<char*>(game_alpn.data())), static_cast<unsigned>(game_alpn.size())},
        {reinterpret_cast<unsigned char*>(const_cast<char*>(query_alpn.data())), static_cast<unsigned>(query_alpn.size())},
    };
    // With server precedence the array order decides: a client offering both gets game_alpn.
    // Mandatory means a client offering neither fails the handshake.
    if (gnutls_alpn_set_protocols(tls_, protocols, 2, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0) return false;
    conn_ref_.get_conn = Callbacks::get_conn;
    conn_ref_.user_data = this;
    // GnuTLS keeps this address for the session's life, so conn_ref_ has to be a member. The
    // crypto helpers reach conn_ through get_conn.
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    last_outbound_progress_ = now_ts();
    return true;
}

// While Closing, each arriving packet is answered with the stored close packet, in case the peer
// missed the earlier one. Draining and Gone ignore packets.
void ConnectionState::on_packet(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_info& info, std::span<const std::uint8_t> packet) {
    if (phase_ == Phase::Closing) {
        send_close_packet();
        return;
    }
    if (phase_ == Phase::Draining || phase_ == Phase::Gone) return;
    // An error below can lead to terminate(), after which the endpoint may no longer hold this
    // object. The local reference keeps it alive until the method returns.
    auto keep = shared_from_this();
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    copy_addr(path.path.local, local_);
    // The sender's actual address goes in, not remote_, so that the library can notice a client
    // whose address changed.
    copy_addr(path.path.remote, from);
    const int rv = ngtcp2_conn_read_pkt(conn_, &path.path, &info, packet.data(), packet.size(), now_ts());
    if (rv != 0) handle_liberr(rv);
}

// Turns a library error into one of three endings: draining when the peer ended it, abandoning
// without a packet when nobody should be told, or closing with a packet. conn_ may be null
// afterwards, so callers must return without touching it.
void ConnectionState::handle_liberr(int rv) {
    if (phase_ == Phase::Gone) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        if (peer_reset_) {
            enter_draining({ConnectionEndKind::Reset, 0, "reset by peer"});
            return;
        }
        // The peer's own code and reason are kept, and the error type tells an application close
        // from a transport one.
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        const auto kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? ConnectionEndKind::PeerApplicationClose
                                                                                             : ConnectionEndKind::PeerTransportClose;
        enter_draining({kind, error.error_code, std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)});
        return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        // Silently: the peer stopped answering, so there is nobody to tell.
        abandon({ConnectionEndKind::TimedOut, 0, "timed out"});
        return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
        abandon({ConnectionEndKind::TransportError, 0, ngtcp2_strerror(rv)});
        return;
    case NGTCP2_ERR_CRYPTO: {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        close_with(error, {ConnectionEndKind::TransportError, error.error_code, fmt_tls_alert(alert)});
        return;
    }
    default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        close_with(error, {ConnectionEndKind::TransportError, error.error_code, ngtcp2_strerror(rv)});
        return;
    }
}

// Does nothing once the connection is ending, so the first reason given is the one kept.
void ConnectionState::close(std::uint64_t code, std::string_view reason) {
    if (phase_ == Phase::Closing || phase_ == Phase::Draining || phase_ == Phase::Gone) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    close_with(error, {ConnectionEndKind::LocallyClosed, code, std::string(reason)});
}

// Writes the close packet once and keeps it for repeats, since the library writes no further
// packets after it. Moves to Closing for three probe timeouts: with one of 100 ms, the state is
// freed 300 ms after the close.
void ConnectionState::close_with(const ngtcp2_connection_close_error& error, ConnectionError end) {
    if (phase_ == Phase::Closing || phase_ == Phase::Draining || phase_ == Phase::Gone) return;
    auto keep = shared_from_this();
    // Set before anyone is woken, so waiters find the reason. An end recorded earlier is not
    // overwritten.
    if (!end_) end_ = std::move(end);
    std::vector<std::uint8_t> packet(std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200));
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const auto ts = now_ts();
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, packet.data(), packet.size(), &error, ts);
    // Without a packet there is nothing to repeat, so the Closing phase is skipped.
    if (n <= 0) {
        terminate();
        return;
    }
    packet.resize(static_cast<std::size_t>(n));
    close_packet_ = std::move(packet);
    phase_ = Phase::Closing;
    close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
    unsent_ = {};
    tx_buffer_ = {};  // only the close packet goes out from now on
    send_close_packet();
    wake_everyone();
    arm_timer();
}

bool ConnectionState::send_close_packet() {
    if (close_packet_.empty() || endpoint_ == nullptr) return false;
    return endpoint_->send(*this, remote_, close_packet_, 0);
}

// The peer has already closed, so nothing is sent. The state lingers for the same three probe
// timeouts, so that late packets still find a connection that ignores them.
void ConnectionState::enter_draining(ConnectionError end) {
    if (!end_) end_ = std::move(end);
    phase_ = Phase::Draining;
    close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    unsent_ = {};
    tx_buffer_ = {};  // nothing goes out while draining
    wake_everyone();
    arm_timer();
}

// Waiters look at the state again after waking, so callers must set end_ and phase_ first.
void ConnectionState::wake_everyone() {
    events_.wake_all();
    datagram_waiters_.wake_all();
    for (auto& [id, stream] : streams_) stream->waiters.wake_all();
}

// Ends at once, with no close packet and no waiting period.
void ConnectionState::abandon(ConnectionError end) {
    if (!end_) end_ = std::move(end);
    terminate();
}

// Releases everything and may be called from any phase; a second call returns at the first line.
// Timer and routes go while endpoint_ is still set, and retire() comes last, when the object no
// longer holds anything of the endpoint's.
void ConnectionState::terminate() {
    if (phase_ == Phase::Gone) return;
    auto keep = shared_from_this();
    // Set before the calls into the endpoint, so that a call back into this object finds it Gone
    // and stops.
    phase_ = Phase::Gone;
    if (!end_) end_ = ConnectionError{ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"};
    if (endpoint_ != nullptr) {
        endpoint_->remove_timer(timer_slot_);
        for (const auto& id : routed_ids_) endpoint_->unroute(id);
    }
    routed_ids_.clear();
    // The library goes before the chunks are cleared below, because it may still point into them.
    if (conn_ != nullptr) ngtcp2_conn_del(std::exchange(conn_, nullptr));
    if (tls_ != nullptr) gnutls_deinit(std::exchange(tls_, nullptr));
    for (auto& [id, stream] : streams_) {
        // Handles may outlive the map entry. This flag is how their holders learn that the stream
        // is over.
        stream->closed = true;
        stream->chunks.clear();
        stream->waiters.wake_all();
    }
    streams_.clear();
    write_queue_.clear();
    one_shots_.clear();
    datagrams_out_.clear();
    outbound_bytes_ = 0;
    // The buffers go with the connection, not with the last handle to it.
    tx_buffer_ = {};
    unsent_ = {};
    close_packet_ = {};
    events_.wake_all();
    datagram_waiters_.wake_all();
    if (auto* endpoint = std::exchange(endpoint_, nullptr)) endpoint->retire(*this);
}

// Merges requests: many writes in a row lead to one flush. flush() clears the flag first, so work
// queued while it runs can ask for another.
void ConnectionState::schedule_flush() {
    if (flush_scheduled_ || phase_ == Phase::Gone || endpoint_ == nullptr) return;
    flush_scheduled_ = true;
    endpoint_->request_flush(*this);
}

// Treats a deadline up to reach ahead as due. At 5,000,000 ns with expiry at 5,600,000, a reach of
// 0 does nothing, while pacing_reach handles it now. False means the connection has been ended,
// and conn_ may already be null.
bool ConnectionState::handle_due_expiry(ngtcp2_tstamp ts, ngtcp2_duration reach) {
    if (ngtcp2_conn_get_expiry(conn_) > ts + reach) return true;
    if (const int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
        handle_liberr(rv);
        return false;
    }
    return true;
}

// The one place that writes ordinary packets. Order matters: overdue timers first, then packets
// the socket refused, then new streams, then new packets.
void ConnectionState::flush() {
    flush_scheduled_ = false;
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    auto keep = shared_from_this();
    const auto ts = now_ts();
    // A deadline that passed while the connection was busy is served here,
    // not after a wake-up of its own.
    if (!handle_due_expiry(ts, 0)) return;
    // These packets are already numbered and counted as sent. They must leave before new ones,
    // whose own refusal would overwrite unsent_.
    if (!unsent_.empty()) {
        if (!endpoint_->send(*this, remote_, unsent_, unsent_segment_)) return;
        unsent_.clear();
    }
    open_pending_streams();
    const Written written = write_packets(ts);
    // Failed covers a full socket as well as a lost connection, so nothing further may touch conn_
    // here.
    if (written == Written::Failed) return;
    // A pacing time within the library's reach is no reason to sleep: it is
    // cleared now, and a burst cut at its size goes on at the end of the turn.
    if (!handle_due_expiry(ts, pacing_reach)) return;
    if (written == Written::BurstFull) schedule_flush();
    arm_timer();
}

// Opens streams in queue order while the client's limit allows. The rest stay queued until
// extend_max_local_streams_uni asks for another flush.
void ConnectionState::open_pending_streams() {
    if (phase_ != Phase::Established) return;
    bool opened = false;
    while (one_shots_.next_unopened() != nullptr && ngtcp2_conn_get_streams_uni_left(conn_) > 0) {
        std::int64_t stream_id = -1;
        if (ngtcp2_conn_open_uni_stream(conn_, &stream_id, nullptr) != 0) break;
        mark_writable(one_shots_.open_next(stream_id));
        opened = true;
    }
    // Having just been allowed to open a stream counts as progress, so a wait for stream credit is
    // not added to the stall time.
    if (opened) last_outbound_progress_ = now_ts();
}

// Returns the front entry without removing it. The queue holds IDs, not pointers, so an entry
// whose stream has closed since is simply dropped. An empty queue gives an empty target, which
// write_packets() recognises by its negative ID.
ConnectionState::WriteTarget ConnectionState::next_writable() {
    while (!write_queue_.empty()) {
        const std::int64_t id = write_queue_.front();
        if (one_shot(id)) {
            if (auto* message = one_shots_.find(id)) {
                if (message->has_pending_send()) return {id, nullptr, message};
                message->in_write_queue = false;
            }
        } else if (auto it = streams_.find(id); it != streams_.end()) {
            if (has_pending_send(*it->second)) return {id, it->second.get(), nullptr};
            it->second->in_write_queue = false;
        }
        write_queue_.pop_front();
    }
    return {};
}

// The target must be the one next_writable() just returned, because this pops the front whatever
// it is.
void ConnectionState::leave_write_queue(const WriteTarget& target) {
    write_queue_.pop_front();
    if (target.stream != nullptr) target.stream->in_write_queue = false;
    if (target.message != nullptr) target.message->in_write_queue = false;
}

// The flag keeps a stream in the queue at most once. It must be cleared whenever the entry leaves,
// or the stream would never be queued again.
void ConnectionState::mark_writable(StreamState& stream) {
    if (stream.in_write_queue || !has_pending_send(stream)) return;
    stream.in_write_queue = true;
    write_queue_.push_back(stream.id);
}

void ConnectionState::mark_writable(OneShotStreams::Message& message) {
    if (message.in_write_queue || !message.has_pending_send()) return;
    message.in_write_queue = true;
    write_queue_.push_back(message.stream_id);
}

// False stops the writing. The bytes are copied because tx_buffer_ is reused; flush() sends the
// copy before anything new.
bool ConnectionState::send_batch(std::span<const std::uint8_t> bytes, std::size_t segment, const asio::ip::udp::endpoint& to) {
    if (endpoint_->send(*this, to, bytes, segment)) return true;
    // The socket is full: keep the packets, they are already counted as sent.
    unsent_.assign(bytes.begin(), bytes.end());
    unsent_segment_ = segment;
    return false;
}

// Packs datagrams and stream data into packets in tx_buffer_ and sends them in bursts of
// equal-sized segments. The loop ends when the library has nothing more to write, when the packet
// limit is reached, or on an error or a full socket.
ConnectionState::Written ConnectionState::write_packets(ngtcp2_tstamp ts) {
    const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // For 1200-byte packets, 65,000 / 1200 gives 54, below the 64 segments allowed.
    const std::size_t burst_limit = std::min(max_segments, max_gso_bytes / max_udp);
    const std::size_t packet_limit = handshake_completed_ ? burst_limit : std::min(burst_limit, handshake_burst_packets);
    // A send quantum of 12,000 bytes at 1200 per packet gives 10 packets. A quantum smaller than
    // one packet still gives 1, or nothing could ever be sent.
    const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, packet_limit);
    tx_buffer_.resize(max_packets * max_udp);

    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    std::size_t used = 0;     // bytes of finished packets in tx_buffer_
    std::size_t packets = 0;  // finished packets in tx_buffer_
    std::size_t segment = 0;  // size of the first one; GSO cuts the burst at it
    std::size_t written = 0;  // packets in this call, to alternate datagrams and streams
    bool streams_blocked = false;
    bool burst_full = false;
    bool datagrams_open = phase_ == Phase::Established;

    for (;;) {
        // When a write returns WRITE_MORE, used has not changed, so the next call continues the
        // same unfinished packet at this address, as the library requires.
        std::uint8_t* out = tx_buffer_.data() + used;
        ngtcp2_ssize n = 0;
        const WriteTarget target = streams_blocked ? WriteTarget{} : next_writable();
        // Even counts favour datagrams and odd ones streams, so neither starves the other. With no
        // stream waiting, datagrams go every time.
        const bool prefer_datagram = target.id < 0 || written % 2 == 0;
        if (datagrams_open && !datagrams_out_.empty() && prefer_datagram) {
            const auto datagram = datagrams_out_.front();
            ngtcp2_vec vec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};  // the library only reads it
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(conn_, &path.path, &info, out, max_udp, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                            &vec, 1, ts);
            // Sent, or too large for this path: either way it leaves the queue.
            if (accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_out_.pop();
            if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
            if (n < 0) {
                handle_liberr(static_cast<int>(n));
                return Written::Failed;
            }
            if (n == 0) break;  // congestion or pacing: nothing more can go now
        } else {
            // An ID of -1 asks for a packet without new stream data: acknowledgements, handshake
            // data, retransmissions, or the finish of a packet left open by WRITE_MORE.
            std::int64_t stream_id = -1;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::array<ngtcp2_vec, max_stream_vecs> vecs{};
            std::size_t vec_count = 0;
            stream_id = target.id;
            if (auto* stream = target.stream) {
                std::uint64_t offset = stream->front_offset;
                bool all_data = true;
                for (auto& chunk : stream->chunks) {
                    const std::uint64_t end = offset + chunk.size();
                    // Skips what was already sent. With chunks of 100 and 200 bytes and
                    // sent_offset at 150, the first chunk ends at 100 and is passed over; the
                    // second starts at 100, so 50 bytes are skipped and 150 offered.
                    if (end > stream->sent_offset) {
                        if (vec_count == vecs.size()) {
                            all_data = false;
                            break;
                        }
                        const std::size_t skip = stream->sent_offset > offset ? stream->sent_offset - offset : 0;
                        vecs[vec_count++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
                    }
                    offset = end;
                }
                // The end is offered only when all the remaining data fits in vecs; otherwise the
                // stream would finish too early.
                if (stream->fin_queued && all_data) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            } else if (auto* message = target.message) {
                // One message, then the end of its stream.
                if (message->sent < message->length) {
                    vecs[vec_count++] = ngtcp2_vec{message->data + message->sent, message->length - message->sent};
                }
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize data_length = -1;
            n = ngtcp2_conn_writev_stream(conn_, &path.path, &info, out, max_udp, &data_length, flags, stream_id, vecs.data(), vec_count,
                                          ts);
            // Must come before the error checks: data can be accepted even when n is WRITE_MORE.
            // An accepted length of 0 is valid and means that the end went alone.
            if (target.id >= 0 && data_length >= 0) {
                const bool fin = (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0;
                if (auto* stream = target.stream) {
                    stream->sent_offset += static_cast<std::uint64_t>(data_length);
                    // The library may take only part of the data and then leaves the end out. With
                    // 5000 bytes queued and 1150 taken, fin_sent stays false and the end is
                    // offered again later.
                    if (fin && stream->sent_offset == stream->queued_offset) {
                        stream->fin_sent = true;
                        stream->fin_with_data = data_length > 0;
                    }
                } else {
                    target.message->sent += static_cast<std::uint64_t>(data_length);
                    if (fin && target.message->sent == target.message->length) target.message->fin_sent = true;
                }
                // Round robin: a stream with more to send goes behind the others.
                leave_write_queue(target);
                if (target.stream != nullptr) mark_writable(*target.stream);
                if (target.message != nullptr) mark_writable(*target.message);
            }
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // Tells the two kinds of credit apart. Without connection credit other streams
                // would be blocked as well, so streams are set aside while datagrams and control
                // packets continue.
                if (ngtcp2_conn_get_max_data_left(conn_) == 0) {
                    streams_blocked = true;  // connection-wide credit; retried on the next flush
                } else if (target.id >= 0) {
                    leave_write_queue(target);  // this stream's credit; extend_max_stream_data re-queues it
                }
                continue;
            }
            // The library no longer accepts data for this stream. Leaving it at the front would
            // pick it again on every pass.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (target.id >= 0) leave_write_queue(target);
                continue;
            }
            if (n < 0) {
                handle_liberr(static_cast<int>(n));
                return Written::Failed;
            }
            // Nothing to send, or not allowed to yet; packets finished earlier are sent below the
            // loop.
            if (n == 0) break;
        }

        // A finished packet of n bytes sits at `out`.
        const auto size = static_cast<std::size_t>(n);
        const auto to = to_endpoint(path.path.remote);
        ++written;
        if (packets > 0 && size > segment) {
            // GSO needs equal segments: send what came before, start a new burst.
            if (!send_batch({tx_buffer_.data(), used}, segment, to)) return Written::Failed;
            // The larger packet moves to the front and becomes the first of the next burst. The
            // regions may overlap, hence memmove.
            std::memmove(tx_buffer_.data(), out, size);
            used = 0;
            packets = 0;
        }
        if (packets == 0) segment = size;
        used += size;
        ++packets;
        // Packets of 1200, 1200 and 700 bytes go out as 3100 bytes with a segment of 1200. The
        // 700-byte one closes the burst, since only the last segment may be short.
        if (size < segment || packets == max_packets) {
            // A short packet can only end a burst.
            if (!send_batch({tx_buffer_.data(), used}, segment, to)) return Written::Failed;
            used = 0;
            packets = 0;
            if (written >= max_packets) {
                burst_full = true;
                break;
            }
        }
    }
    if (used > 0 && !send_batch({tx_buffer_.data(), used}, segment, to_endpoint(path.path.remote))) return Written::Failed;
    // Tells the library when this burst left, from which it works out the next pacing time. Once
    // per call is enough.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return burst_full ? Written::BurstFull : Written::Done;
}

// Uses the close deadline while ending, otherwise the earlier of the library's expiry and the
// stall limit. With the last progress at 10 s and a limit of 30 s, an unacknowledged byte causes a
// wake-up by 40 s at the latest.
void ConnectionState::arm_timer() {
    if (phase_ == Phase::Gone || endpoint_ == nullptr) return;
    ngtcp2_tstamp deadline = UINT64_MAX;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        deadline = close_deadline_;
    } else {
        deadline = ngtcp2_conn_get_expiry(conn_);
        if (outbound_bytes_ > 0) {
            const auto stall = to_duration(endpoint_->config().options.outbound_stall_limit);
            deadline = std::min(deadline, last_outbound_progress_ + stall);
        }
    }
    // Most changes push the deadline later (every packet sent moves the loss
    // timer): a wake-up already set for earlier serves, as on_timer looks
    // again, and saves touching the queue after every write.
    if (deadline >= wake_at_) return;
    wake_at_ = deadline;
    endpoint_->set_timer(timer_slot_, deadline);
}

// One timer serves the library's deadlines, the stall check and the end of the closing period, so
// it has to work out which of them is due; it may also be early for all.
void ConnectionState::on_timer() {
    // The wake-up has been used. Keeping its past time here would make arm_timer() treat each
    // later deadline as already covered.
    wake_at_ = UINT64_MAX;
    auto keep = shared_from_this();
    const auto ts = now_ts();
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        if (ts >= close_deadline_) {
            terminate();
        } else {
            arm_timer();
        }
        return;
    }
    if (phase_ == Phase::Gone) return;
    const auto& options = endpoint_->config().options;
    // A peer that keeps answering but acknowledges no data is cut off here; the library's idle
    // timeout would not catch it.
    if (outbound_bytes_ > 0 && ts >= last_outbound_progress_ + to_duration(options.outbound_stall_limit)) {
        close(options.outbound_stall_close_code, "outbound queue stalled");
        return;
    }
    flush();  // serves whatever expired and sets the next wake-up
}

// Each byte is added once when queued and taken off once, when acknowledged or given up. The clock
// restarts when the total leaves zero; otherwise an idle hour before the first write would count
// as a stall.
void ConnectionState::note_outbound(std::int64_t delta) {
    if (delta > 0 && outbound_bytes_ == 0) last_outbound_progress_ = now_ts();
    outbound_bytes_ = static_cast<std::size_t>(static_cast<std::int64_t>(outbound_bytes_) + delta);
}

// The total is adjusted before acked_offset moves, as unacked() depends on it. Afterwards
// unacked() is 0, so a second release takes nothing off.
void ConnectionState::release_stream(StreamState& stream) {
    note_outbound(-static_cast<std::int64_t>(unacked(stream)));
    stream.acked_offset = stream.queued_offset;
    stream.chunks.clear();
    stream.closed = true;
    stream.waiters.wake_all();
}

// Largest payload that fits both the peer's limit and one packet. With a peer limit of 65,535 and
// a 1200-byte path, these are 65,532 and 1200 - 41 - 3 = 1156, so 1156 is returned. Empty before
// the handshake completes, or when the peer takes no datagrams.
std::optional<std::size_t> ConnectionState::max_datagram_size() const {
    if (conn_ == nullptr || !handshake_completed_) return std::nullopt;
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (params == nullptr || params->max_datagram_frame_size <= datagram_frame_overhead) return std::nullopt;
    const std::size_t frame_limit = params->max_datagram_frame_size - datagram_frame_overhead;
    const std::size_t path_limit = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) - short_packet_overhead - datagram_frame_overhead;
    return std::min(frame_limit, path_limit);
}

// Keeps datagrams_in_bytes_ in step with the queue; recv_datagram relies on that sum to decide
// what to drop.
std::optional<std::vector<std::uint8_t>> ConnectionState::pop_datagram() {
    if (datagrams_in_.empty()) return std::nullopt;
    auto datagram = std::move(datagrams_in_.front());
    datagrams_in_.pop_front();
    datagrams_in_bytes_ -= datagram.size();
    return datagram;
}

std::expected<void, SendError> ConnectionState::send_datagram(std::span<const std::uint8_t> bytes,
                                                              std::optional<std::uint64_t> sender) {
    if (end_) return std::unexpected(SendError::ConnectionLost);
    // The peer's limit is unknown before the handshake completes, so early datagrams are queued
    // unchecked. One that turns out too large is dropped in write_packets().
    if (handshake_completed_) {
        const auto limit = max_datagram_size();
        if (!limit) return std::unexpected(SendError::UnsupportedByPeer);
        if (bytes.size() > *limit) return std::unexpected(SendError::TooLarge);
    }
    // Datagrams are for fresh state: a full queue drops the sender's oldest.
    datagrams_out_.push(bytes, sender);
    schedule_flush();
    return {};
}

// Sends one message on a stream of its own. It is only queued here; a flush opens the stream and
// sends the message with the end behind it.
std::expected<void, SendError> ConnectionState::send_on_new_stream(std::span<const std::uint8_t> message) {
    if (end_) return std::unexpected(SendError::ConnectionLost);
    note_outbound(static_cast<std::int64_t>(message.size()));
    one_shots_.queue(message);
    const auto& options = endpoint_->config().options;
    // A total equal to the limit is still accepted. One byte over ends the whole connection, not
    // just this message.
    if (outbound_bytes_ > options.outbound_queue_limit) {
        close(options.outbound_stall_close_code, "outbound queue full");
        return std::unexpected(SendError::OutboundQueueFull);
    }
    schedule_flush();
    return {};
}

// The fallback covers a caller that asks before any end was recorded.
StreamError ConnectionState::stream_lost() const {
    return StreamError{StreamErrorKind::ConnectionLost, 0, end_.value_or(ConnectionError{ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"})};
}

// Copies the bytes into one new chunk and queues the stream; the sending happens in a flush. An
// empty write with fin set queues just the end. After a successful fin, further writes return
// Finished.
std::expected<void, StreamError> ConnectionState::stream_write(StreamState& stream, std::span<const std::uint8_t> bytes, bool fin) {
    if (end_) return std::unexpected(stream_lost());
    if (stream.stop_code) return std::unexpected(StreamError{StreamErrorKind::StoppedByPeer, *stream.stop_code, {}});
    if (stream.fin_queued || stream.write_shut || stream.closed) return std::unexpected(StreamError{StreamErrorKind::Finished, 0, {}});
    if (!bytes.empty()) {
        // A chunk per write, never joined to an older one: the library may hold pointers into
        // chunks already sent, and growing one could move its bytes.
        stream.chunks.emplace_back(bytes.begin(), bytes.end());
        stream.queued_offset += bytes.size();
        note_outbound(static_cast<std::int64_t>(bytes.size()));
    }
    if (fin) stream.fin_queued = true;
    mark_writable(stream);
    const auto& options = endpoint_->config().options;
    if (outbound_bytes_ > options.outbound_queue_limit) {
        close(options.outbound_stall_close_code, "outbound queue full");
        // close() has recorded end_ by now, so the caller gets the real reason.
        return std::unexpected(stream_lost());
    }
    schedule_flush();
    return {};
}

// Takes everything received so far and returns the same amount of credit on the stream and the
// connection: taking 10,000 bytes lets the client send 10,000 more. The flush carries that news to
// the client.
std::vector<std::uint8_t> ConnectionState::stream_take(StreamState& stream) {
    std::vector<std::uint8_t> bytes = std::exchange(stream.received, {});
    // After the end nothing more can arrive, so these are the last bytes and the reading side is
    // done.
    if (stream.fin_received) stream.read_shut = true;
    if (conn_ != nullptr && !bytes.empty() && phase_ != Phase::Closing && phase_ != Phase::Draining) {
        ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes.size());
        ngtcp2_conn_extend_max_offset(conn_, bytes.size());
        schedule_flush();
    }
    return bytes;
}

// Discards unread bytes and asks the peer to stop, unless it has already ended or reset the
// stream. Data still under way is handled by recv_stream_data, which sees read_shut and returns
// its credit.
void ConnectionState::stream_stop_reading(StreamState& stream, std::uint64_t code) {
    if (stream.read_shut) return;
    stream.read_shut = true;
    const std::size_t dropped = std::exchange(stream.received, {}).size();
    if (conn_ == nullptr || stream.closed || phase_ != Phase::Established) return;
    if (!stream.fin_received && !stream.reset_code) ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    // Only the connection's credit is returned, because other streams share it; this stream needs
    // no more.
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    schedule_flush();
}

// Gives up the sending side. With 500 bytes queued and 200 acknowledged, 300 leave the outbound
// total at once; moving acked_offset to 500 keeps a late acknowledgement or the stream's close
// from taking them off again.
void ConnectionState::stream_reset(StreamState& stream, std::uint64_t code) {
    if (stream.write_shut || stream.closed) return;
    stream.write_shut = true;
    note_outbound(-static_cast<std::int64_t>(unacked(stream)));
    stream.acked_offset = stream.queued_offset;
    stream.waiters.wake_all();
    if (conn_ == nullptr || phase_ != Phase::Established) return;
    // If all data and the end have been sent, no reset is issued, so the library can still deliver
    // what is in flight.
    if (!(stream.fin_sent && stream.sent_offset == stream.queued_offset)) ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    schedule_flush();
}

// A stream that was properly finished keeps sending its queued data without a handle; only an
// unfinished one is reset. The reading side is stopped unless the peer has already ended it.
void ConnectionState::stream_handle_dropped(StreamState& stream) {
    stream.has_handle = false;
    if (stream.closed || conn_ == nullptr) return;
    // Never leave a stream half-open: it would hold one of the client's
    // stream slots until the connection ends.
    if (!stream.fin_queued) stream_reset(stream, 0);
    if (!stream.fin_received && !stream.reset_code) stream_stop_reading(stream, 0);
}

}  // namespace vyr::server::net::detail
