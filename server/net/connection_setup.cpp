// Creating a connection: the QUIC library's state from the client's first
// Initial, and the TLS session behind it.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "connection_helpers.hpp"
#include "tls_credentials.hpp"

namespace vyr::server::net::detail {

namespace {

constexpr std::size_t cid_length = 16;
// TLS 1.3 only; no middlebox compatibility mode, which QUIC forbids.
constexpr char tls_priority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// Only wires up members: no library state exists until setup() runs, so conn_ and tls_ stay null
// until then. The queues take their limits from the endpoint's options once, here.
ConnectionState::ConnectionState(EndpointLink& endpoint, const asio::ip::udp::endpoint& local,
                                 const asio::ip::udp::endpoint& remote)
    : endpoint_(&endpoint),
      owner_io_(&endpoint.io()),
      threaded_(endpoint.threaded()),
      inbox_(endpoint.inbox()),
      executor_(endpoint.io().get_executor()),
      local_(local),
      remote_(remote),
      timer_slot_(endpoint.add_timer(*this)),
      events_(endpoint.io().get_executor()),
      datagram_waiters_(endpoint.io().get_executor()),
      datagrams_out_({endpoint.config().options.datagram_send_count, endpoint.config().options.datagram_send_buffer}),
      inbox_share_({endpoint.config().options.datagram_send_count, endpoint.config().options.datagram_send_buffer},
                   endpoint.config().options.outbound_queue_limit),
      stall_close_code_(endpoint.config().options.outbound_stall_close_code) {
    // Zeroing also points the path's addresses at their storage, so it must come before the two
    // copies.
    ngtcp2_path_storage_zero(&path_storage_);
    copy_addr(path_storage_.path.local, local_);
    copy_addr(path_storage_.path.remote, remote_);
}

// Both handles are checked, since a set-up that stopped early may have created neither or only the
// first.
ConnectionState::~ConnectionState() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
}

// The object must be in a shared_ptr before set-up. A failure may come after the timer and routes
// are registered, so abandon() runs before the null return instead of merely dropping the pointer.
std::shared_ptr<ConnectionState> ConnectionState::accept(EndpointLink& endpoint, const ngtcp2_pkt_hd& header,
                                                         const asio::ip::udp::endpoint& local,
                                                         const asio::ip::udp::endpoint& remote,
                                                         const std::optional<ngtcp2_cid>& original_dcid) {
    auto connection = std::make_shared<ConnectionState>(endpoint, local, remote);
    if (!connection->setup(header, original_dcid)) {
        connection->abandon({ConnectionEndKind::TransportError, 0, "connection set-up failed"});
        return nullptr;
    }
    return connection;
}

// Builds the library's connection first and the TLS session last, because setup_tls() attaches the
// session to conn_. False can mean a half-built state, which accept() tears down.
bool ConnectionState::setup(const ngtcp2_pkt_hd& header, const std::optional<ngtcp2_cid>& original_dcid) {
    const auto& options = endpoint_->config().options;
    const ngtcp2_callbacks callbacks = server_callbacks();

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
    params.initial_max_stream_data_uni = options.stream_receive_window;
    params.initial_max_data = options.connection_receive_window;
    params.max_idle_timeout = to_duration(options.idle_timeout);
    // A nonzero value tells the client that DATAGRAM frames are accepted at all.
    params.max_datagram_frame_size = 65'535;
    if (original_dcid) {
        // After a Retry the client's first ID is in the token and this
        // Initial is addressed to the ID our Retry chose; both are echoed to
        // the client, which checks them.
        params.original_dcid = *original_dcid;
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = header.dcid;
    }

    ngtcp2_cid scid;
    scid.datalen = cid_length;
    // datalen is set first because the span handed over here covers exactly that many bytes, 16.
    endpoint_->issue_cid({scid.data, scid.datalen});
    auto secret = endpoint_->reset_secret();
    // The token is derived from the secret and this ID, so the ID must have its final bytes by
    // now.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                     &scid) != 0) {
        return false;
    }
    params.stateless_reset_token_present = 1;

    // Passing this as user data is how the callbacks find their connection again. On failure conn_
    // is put back to null so that nothing frees it.
    if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path_storage_.path, header.version, &callbacks, &settings,
                               &params, nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(options.keep_alive));

    // Route the client's chosen ID too: its retransmitted Initials carry it.
    for (ConnectionId id :
         {ConnectionId({header.dcid.data, header.dcid.datalen}), ConnectionId({scid.data, scid.datalen})}) {
        // Each routed ID is also recorded in routed_ids_, the list of routes to undo later.
        endpoint_->route(id, *this);
        routed_ids_.push_back(id);
    }

    return setup_tls();
}

// Needs a live conn_. Any false return leaves tls_ either null or a session that can be freed.
bool ConnectionState::setup_tls() {
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        tls_ = nullptr;
        return false;
    }
    if (gnutls_priority_set_direct(tls_, tls_priority, nullptr) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
    // GnuTLS keeps a pointer to the credentials instead of a copy, so they must outlive the
    // session.
    if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, endpoint_->config().credentials->credentials) != 0)
        return false;
    const gnutls_datum_t protocols[] = {
        {reinterpret_cast<unsigned char*>(const_cast<char*>(game_alpn.data())),
         static_cast<unsigned>(game_alpn.size())},
        {reinterpret_cast<unsigned char*>(const_cast<char*>(query_alpn.data())),
         static_cast<unsigned>(query_alpn.size())},
    };
    // The order counts: a client offering both protocols gets game_alpn. One offering neither
    // fails the handshake.
    if (gnutls_alpn_set_protocols(tls_, protocols, 2, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) != 0)
        return false;
    // The session stores the address of conn_ref_, so it is a member and not a local: the crypto
    // helpers go from session to connection through it.
    conn_ref_.get_conn = conn_of;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    // Starts the stall clock now, not at whatever value the field held before.
    last_outbound_progress_ = now_ts();
    return true;
}

}  // namespace vyr::server::net::detail
