// A connection's life after set-up: reading packets, timers, the ways it
// ends (closing, draining, abandoning) and letting go of its state.
#include <algorithm>

#include <fmt/format.h>

#include "connection_helpers.hpp"

namespace vyr::server::net::detail {

namespace {

std::string fmt_tls_alert(std::uint8_t alert) { return fmt::format("TLS alert {}", alert); }

}  // namespace

bool ConnectionState::on_packet(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_info& info,
                                std::span<const std::uint8_t> packet) {
    check_owner();
    if (phase_ == Phase::Closing) {
        send_close_packet();
        return false;
    }
    if (phase_ == Phase::Draining || phase_ == Phase::Gone) return false;
    auto keep = shared_from_this();
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    copy_addr(path.path.local, local_);
    copy_addr(path.path.remote, from);
    wants_write_ = false;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path.path, &info, packet.data(), packet.size(), now_ts());
    if (rv != 0) {
        handle_liberr(rv);
        return true;
    }
    if (phase_ != Phase::Established || wants_write_ || !quiet_after_read(path.path.remote)) return true;
    // Acknowledgements move the loss timer; the write that would have set it
    // does not happen.
    arm_timer();
    return false;
}

bool ConnectionState::quiet_after_read(const ngtcp2_addr& from) const {
    // Acknowledgements alone call none of the callbacks that ask for a write
    // (wants_write_), but they may declare packets lost, whose stream data
    // goes again (outbound_bytes_ counts everything unacknowledged), or free
    // room that queued data waits for. A packet from a new address starts
    // path validation. Anything the peer sent that must be acknowledged but
    // asks for nothing else (a PING) is acknowledged within the library's
    // acknowledgement delay, on its timer.
    if (!datagrams_out_.empty() || !write_queue_.empty() || outbound_waits()) return false;
    const ngtcp2_addr& current = ngtcp2_conn_get_path(conn_)->remote;
    return current.addrlen == from.addrlen && std::memcmp(current.addr, from.addr, from.addrlen) == 0;
}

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
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        const auto kind = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                              ? ConnectionEndKind::PeerApplicationClose
                              : ConnectionEndKind::PeerTransportClose;
        enter_draining(
            {kind, error.error_code, std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)});
        return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        // Silently: the peer stopped answering, so there is nobody to tell.
        abandon({ConnectionEndKind::TimedOut, 0, "timed out"});
        return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN: abandon({ConnectionEndKind::TransportError, 0, ngtcp2_strerror(rv)}); return;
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

void ConnectionState::close(std::uint64_t code, std::string_view reason) {
    check_owner();
    if (phase_ == Phase::Closing || phase_ == Phase::Draining || phase_ == Phase::Gone) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(error, {ConnectionEndKind::LocallyClosed, code, std::string(reason)});
}

void ConnectionState::close_with(const ngtcp2_connection_close_error& error, ConnectionError end) {
    if (phase_ == Phase::Closing || phase_ == Phase::Draining || phase_ == Phase::Gone) return;
    auto keep = shared_from_this();
    if (!end_) {
        end_ = std::move(end);
        publish();
    }
    std::vector<std::uint8_t> packet(std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200));
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const auto ts = now_ts();
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &path.path, &info, packet.data(), packet.size(), &error, ts);
    if (n <= 0) {
        terminate();
        return;
    }
    packet.resize(static_cast<std::size_t>(n));
    close_packet_ = std::move(packet);
    // The path the connection is on now: after the client's address
    // changed, the address of the handshake no longer reaches it.
    close_remote_ = to_endpoint(path.path.remote);
    phase_ = Phase::Closing;
    close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
    send_close_packet();
    wake_everyone();
    arm_timer();
}

bool ConnectionState::send_close_packet() {
    if (close_packet_.empty() || endpoint_ == nullptr) return false;
    return endpoint_->send(*this, close_remote_, close_packet_, 0);
}

void ConnectionState::enter_draining(ConnectionError end) {
    if (!end_) {
        end_ = std::move(end);
        publish();
    }
    phase_ = Phase::Draining;
    close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    wake_everyone();
    arm_timer();
}

void ConnectionState::wake_everyone() {
    events_.wake_all();
    datagram_waiters_.wake_all();
    for (auto& [id, stream] : streams_) stream->waiters.wake_all();
}

void ConnectionState::abandon(ConnectionError end) {
    check_owner();
    if (!end_) {
        end_ = std::move(end);
        publish();
    }
    terminate();
}

void ConnectionState::terminate() {
    if (phase_ == Phase::Gone) return;
    auto keep = shared_from_this();
    phase_ = Phase::Gone;
    if (!end_) end_ = ConnectionError{ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"};
    publish();
    if (endpoint_ != nullptr) {
        endpoint_->remove_timer(timer_slot_);
        for (const auto& id : routed_ids_) endpoint_->unroute(id);
    }
    routed_ids_.clear();
    if (conn_ != nullptr) ngtcp2_conn_del(std::exchange(conn_, nullptr));
    if (tls_ != nullptr) gnutls_deinit(std::exchange(tls_, nullptr));
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stream->chunks.clear();
        stream->waiters.wake_all();
    }
    streams_.clear();
    write_queue_.clear();
    feed_queue_.clear();
    held_bytes_ = 0;
    one_shots_.clear();
    datagrams_out_.clear();
    outbound_bytes_ = 0;
    // The buffers go with the connection, not with the last handle to it.
    close_packet_ = {};
    events_.wake_all();
    datagram_waiters_.wake_all();
    if (auto* endpoint = std::exchange(endpoint_, nullptr)) endpoint->retire(*this);
}

void ConnectionState::schedule_flush() {
    if (flush_scheduled_ || phase_ == Phase::Gone || endpoint_ == nullptr) return;
    flush_scheduled_ = true;
    endpoint_->request_flush(*this);
}

void ConnectionState::arm_timer() {
    if (phase_ == Phase::Gone || endpoint_ == nullptr) return;
    ngtcp2_tstamp deadline = UINT64_MAX;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        deadline = close_deadline_;
    } else {
        deadline = ngtcp2_conn_get_expiry(conn_);
        if (outbound_waits()) {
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

void ConnectionState::on_timer() {
    check_owner();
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
    if (outbound_waits() && ts >= last_outbound_progress_ + to_duration(options.outbound_stall_limit)) {
        close(options.outbound_stall_close_code, "outbound queue stalled");
        return;
    }
    flush();  // serves whatever expired and sets the next wake-up
}

void ConnectionState::note_outbound(std::int64_t delta) {
    if (delta > 0 && outbound_bytes_ == 0) last_outbound_progress_ = now_ts();
    outbound_bytes_ = static_cast<std::size_t>(static_cast<std::int64_t>(outbound_bytes_) + delta);
}

}  // namespace vyr::server::net::detail
