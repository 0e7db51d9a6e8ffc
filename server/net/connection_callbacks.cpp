// The QUIC library's callbacks for a server connection. They only record what
// happened and wake waiters; anything that writes (opening streams, closing)
// happens after read_pkt returns. Every callback that a frame asking for an
// answer or a write causes sets wants_write_; acknowledgements alone set it
// in none.
#include <algorithm>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "connection_helpers.hpp"

namespace vyr::server::net::detail {

namespace {

// The library hands back the user_data pointer with each callback. The cast is unchecked, so that
// pointer must be the ConnectionState itself and must outlive the library call; on_packet holds a
// shared_ptr to it around the read.
ConnectionState& self(void* user_data) { return *static_cast<ConnectionState*>(user_data); }

}  // namespace

// Returns how many bytes are newly acknowledged, which the caller takes off the connection's
// outbound count. With acked_offset 100 and queued_offset 500, a range at 100 of length 200 moves
// acked_offset to 300 and returns 200; the same range again returns 0, so nothing is subtracted
// twice.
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
    // A chunk goes only once its last byte is acknowledged, because the library may still send
    // from it again. With chunks of 100 and 200 bytes and acked_offset 250, the first is dropped
    // and front_offset becomes 100; the second ends at 300 and stays.
    while (!chunks.empty() && front_offset + chunks.front()->size() <= acked_offset) {
        front_offset += chunks.front()->size();
        chunks.pop_front();
    }
    return delta;
}

// Nanoseconds on the steady clock. Timer deadlines and last_outbound_progress_ are compared with
// this value, so they must all come from the same clock, and a change of the wall clock must not
// move them.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// These run inside a library call. Returning 0 lets the library go on, and an event for a stream
// that is no longer in the maps also returns 0, so a late frame does not fail the connection.
struct Callbacks {
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        c.phase_ = ConnectionState::Phase::Established;
        c.handshake_completed_ = true;
        c.refresh_datagram_limit();
        gnutls_datum_t protocol{};
        // The call fails when no protocol was negotiated, and alpn_ is then left as it was. The
        // name comes with a length and no terminator, hence the two-argument construction.
        if (gnutls_alpn_get_selected_protocol(c.tls_, &protocol) == 0) {
            c.alpn_.emplace(reinterpret_cast<const char*>(protocol.data), protocol.size);
        }
        // on_timer measures the outbound stall limit from this moment, so time spent in the
        // handshake does not count as a stall.
        c.last_outbound_progress_ = now_ts();
        c.publish();
        c.events_.wake_all();
        return 0;
    }

    static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        // Unidirectional client streams get no StreamState. Their data finds no entry in
        // recv_stream_data, which drops it and returns the credit.
        if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
        auto stream = std::make_shared<StreamState>(stream_id, c.executor_);
        c.streams_.emplace(stream_id, stream);
        // The map and the accept queue share one object, so a stream that closes before it is
        // accepted stays alive in the queue. The move must come after the emplace, which still
        // needs the pointer.
        c.incoming_streams_.push_back(std::move(stream));
        c.events_.wake_all();
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user_data, void*) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        auto it = c.streams_.find(stream_id);
        if (it == c.streams_.end() || it->second->read_shut) {
            // Nobody will read it: give the credit back at once.
            ngtcp2_conn_extend_max_offset(conn, length);
            ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
            return 0;
        }
        auto& s = *it->second;
        // The library delivers stream data in order and without gaps, so appending is enough and
        // the offset goes unused. No credit is returned here, so flow control bounds what can pile
        // up unread.
        s.received.insert(s.received.end(), data, data + length);
        // The end may arrive with no data. It is recorded after the append and before the wake-up,
        // so a reader that sees it also has the last bytes.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.fin_received = true;
        s.waiters.wake_all();
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t length, void* user_data, void*) {
        auto& c = self(user_data);
        // The low two bits of the id pick the table: stream 7 gives 3 and is looked up in
        // one_shots_, stream 4 gives 0 and is looked up in streams_.
        if (one_shot(stream_id)) {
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
        // Only real progress restarts the stall clock. A repeated acknowledgement yields 0 and
        // cannot put off the close in on_timer.
        if (const std::uint64_t delta = s.on_acked(offset, length); delta > 0) {
            c.note_outbound(-static_cast<std::int64_t>(delta));
            c.last_outbound_progress_ = now_ts();
        }
        // Checked even when delta is 0, since the acknowledgement of a bare end adds no bytes yet
        // can be the one that completes the stream.
        if (s.all_acknowledged()) s.waiters.wake_all();
        return 0;
    }

    static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                            void*) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        if (one_shot(stream_id)) {
            if (auto* message = c.one_shots_.find(stream_id))
                c.note_outbound(-static_cast<std::int64_t>(c.one_shots_.on_closed(*message)));
            return 0;
        }
        auto it = c.streams_.find(stream_id);
        if (it != c.streams_.end()) {
            // Erasing may drop the last other reference, so this copy keeps the stream alive for
            // release_stream.
            auto stream = it->second;
            c.streams_.erase(it);
            c.release_stream(*stream);
        }
        // Every closed client stream gives the client one more.
        if (client_bidi(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data,
                            void*) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        // The stream stays in the map, with whatever was received, until stream_close removes it.
        if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) {
            it->second->reset_code = code;
            it->second->waiters.wake_all();
        }
        return 0;
    }

    static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        if (one_shot(stream_id)) {
            if (auto* message = c.one_shots_.find(stream_id)) message->stopped = true;
            return 0;
        }
        if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) {
            // Once stop_code is set, has_pending_send is false for this stream, so unsent data no
            // longer counts as pending.
            it->second->stop_code = code;
            it->second->waiters.wake_all();
        }
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        if (one_shot(stream_id)) {
            if (auto* message = c.one_shots_.find(stream_id)) c.mark_writable(*message);
            return 0;
        }
        if (auto it = c.streams_.find(stream_id); it != c.streams_.end()) c.mark_writable(*it->second);
        return 0;
    }

    static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
        // Messages waiting for a stream id can now open one, but not inside this callback.
        // schedule_flush asks the endpoint to do it later and ignores repeats while a flush is
        // already scheduled.
        self(user_data).schedule_flush();
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                             void* user_data) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        const std::size_t limit = c.endpoint_->config().options.datagram_receive_buffer;
        // A datagram larger than the whole buffer is dropped first; otherwise the loop below would
        // empty the queue and then remove it too.
        if (length > limit) return 0;
        std::lock_guard lock(c.datagrams_in_mutex_);
        c.datagrams_in_.emplace_back(data, data + length);
        c.datagrams_in_bytes_ += length;
        // A reader that falls behind loses the oldest datagrams, not the newest.
        while (c.datagrams_in_bytes_ > limit) {
            // The size is read before the pop destroys the datagram. With a limit of 1000 and 400
            // and 500 queued, an arrival of 300 makes 1200; dropping the 400 leaves 800.
            c.datagrams_in_bytes_ -= c.datagrams_in_.front().size();
            c.datagrams_in_.pop_front();
        }
        c.datagram_waiters_.wake_all();
        return 0;
    }

    // This callback cannot report failure, so fill_random aborts instead.
    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                     void* user_data) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        cid->datalen = length;
        c.endpoint_->issue_cid({cid->data, cid->datalen});
        auto secret = c.endpoint_->reset_secret();
        // The token is derived from the secret and the finished id, so the id must be settled
        // first. A failure returns before routing, leaving no route to an id the library never
        // took.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        ConnectionId id({cid->data, cid->datalen});
        c.endpoint_->route(id, c);
        // terminate unroutes exactly the ids in this list, so each route added here must be
        // recorded, or the endpoint would keep a route to a dead connection.
        c.routed_ids_.push_back(id);
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& c = self(user_data);
        c.wants_write_ = true;
        ConnectionId id({cid->data, cid->datalen});
        c.endpoint_->unroute(id);
        std::erase(c.routed_ids_, id);
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        // handle_liberr reads this flag when the library reports draining, to tell a reset from a
        // close that carries an error code.
        self(user_data).peer_reset_ = true;
        return 0;
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnectionState*>(ref->user_data)->conn_;
    }

    static ngtcp2_callbacks table() {
        // Entries not set below stay null, which the library takes as absent, so a new handler has
        // no effect until it is listed here.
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
        callbacks.handshake_completed = handshake_completed;
        callbacks.stream_open = stream_open;
        callbacks.recv_stream_data = recv_stream_data;
        callbacks.acked_stream_data_offset = acked_stream_data_offset;
        callbacks.stream_close = stream_close;
        callbacks.stream_reset = stream_reset;
        callbacks.stream_stop_sending = stream_stop_sending;
        callbacks.extend_max_stream_data = extend_max_stream_data;
        callbacks.extend_max_local_streams_uni = extend_max_local_streams_uni;
        callbacks.recv_datagram = recv_datagram;
        callbacks.rand = rand;
        callbacks.get_new_connection_id = get_new_connection_id;
        callbacks.remove_connection_id = remove_connection_id;
        callbacks.recv_stateless_reset = recv_stateless_reset;
        return callbacks;
    }
};

ngtcp2_callbacks server_callbacks() { return Callbacks::table(); }

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return Callbacks::get_conn(ref); }

}  // namespace vyr::server::net::detail
