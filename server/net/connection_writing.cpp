// Writing a connection's packets: the flush at the end of a turn, the order
// in which datagrams and streams share packets, and handing bursts of equal
// packets to the endpoint.
#include <algorithm>
#include <array>

#include "connection_helpers.hpp"

namespace vyr::server::net::detail {

namespace {

// One GSO call carries at most 64 segments and one UDP datagram's worth of bytes.
constexpr std::size_t max_segments = 64;
constexpr std::size_t max_gso_bytes = 65'000;
// Until the handshake completes the server may send at most three times what
// it received (anti-amplification), and its flight (ServerHello, the
// certificate, its signature and Finished) fits in two or three packets: a
// pending handshake's send buffer holds 4 packets (about 5 KiB) instead of a
// whole GSO burst (about 64 KiB), and grows once the handshake is done.
constexpr std::size_t handshake_burst_packets = 4;
constexpr std::size_t max_stream_vecs = 16;
// The library sends a packet up to 1 ms before its pacing time, and forgets a
// pacing time within that reach when its expiry is handled: a wake-up for one
// would find nothing to wait for.
constexpr ngtcp2_duration pacing_reach = 1'000'000;

}  // namespace

bool ConnectionState::handle_due_expiry(ngtcp2_tstamp ts, ngtcp2_duration reach) {
    if (ngtcp2_conn_get_expiry(conn_) > ts + reach) return true;
    if (const int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
        handle_liberr(rv);
        return false;
    }
    return true;
}

void ConnectionState::flush() {
    check_owner();
    flush_scheduled_ = false;
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    auto keep = shared_from_this();
    const auto ts = now_ts();
    // A deadline that passed while the connection was busy is served here,
    // not after a wake-up of its own.
    if (!handle_due_expiry(ts, 0)) return;
    if (endpoint_->send_blocked(*this)) return;
    if (phase_ == Phase::Established) refresh_datagram_limit();
    open_pending_streams();
    // Acknowledgements read since the last flush made room for held bytes.
    feed_streams();
    const Written written = write_packets(ts);
    if (written == Written::Failed) return;
    // A pacing time within the library's reach is no reason to sleep: it is
    // cleared now, and a burst cut at its size goes on at the end of the turn.
    if (!handle_due_expiry(ts, pacing_reach)) return;
    if (written == Written::BurstFull) schedule_flush();
    arm_timer();
}

void ConnectionState::open_pending_streams() {
    if (phase_ != Phase::Established) return;
    bool opened = false;
    while (one_shots_.next_unopened() != nullptr && ngtcp2_conn_get_streams_uni_left(conn_) > 0) {
        std::int64_t stream_id = -1;
        if (ngtcp2_conn_open_uni_stream(conn_, &stream_id, nullptr) != 0) break;
        mark_writable(one_shots_.open_next(stream_id));
        opened = true;
    }
    if (opened) last_outbound_progress_ = now_ts();
}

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

void ConnectionState::leave_write_queue(const WriteTarget& target) {
    write_queue_.pop_front();
    if (target.stream != nullptr) target.stream->in_write_queue = false;
    if (target.message != nullptr) target.message->in_write_queue = false;
}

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

ngtcp2_ssize ConnectionState::write_datagram_packet(ngtcp2_path* path, ngtcp2_pkt_info* info, std::uint8_t* out,
                                                    std::size_t capacity, ngtcp2_tstamp ts) {
    const auto datagram = datagrams_out_.front();
    ngtcp2_vec vec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};  // the library only reads it
    int accepted = 0;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, path, info, out, capacity, &accepted,
                                                       NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
    // Sent, or too large for this path: either way it leaves the queue.
    if (accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_out_.pop();
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) return NGTCP2_ERR_WRITE_MORE;
    return n;
}

std::size_t ConnectionState::stream_vecs(const WriteTarget& target, std::span<ngtcp2_vec> vecs,
                                         std::uint32_t& flags) const {
    std::size_t count = 0;
    if (auto* stream = target.stream) {
        // Only what was fed: the rest waits for room in the outbound queue.
        std::uint64_t offset = stream->front_offset;
        bool all_data = stream->fed_offset == stream->queued_offset;
        for (const auto& chunk : stream->chunks) {
            if (offset >= stream->fed_offset) break;
            const std::uint64_t end = std::min<std::uint64_t>(offset + chunk->size(), stream->fed_offset);
            if (end > stream->sent_offset) {
                if (count == vecs.size()) {
                    all_data = false;
                    break;
                }
                const std::size_t skip = stream->sent_offset > offset ? stream->sent_offset - offset : 0;
                // The library only reads it.
                vecs[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk->data()) + skip, end - offset - skip};
            }
            offset += chunk->size();
        }
        if (stream->fin_queued && all_data) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    } else if (auto* message = target.message) {
        // One message, then the end of its stream.
        if (message->sent < message->length)
            vecs[count++] = ngtcp2_vec{message->data + message->sent, message->length - message->sent};
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    return count;
}

void ConnectionState::note_stream_written(const WriteTarget& target, std::uint64_t length, bool fin) {
    if (auto* stream = target.stream) {
        stream->sent_offset += length;
        if (fin && stream->sent_offset == stream->queued_offset) {
            stream->fin_sent = true;
            stream->fin_with_data = length > 0;
        }
    } else {
        target.message->sent += length;
        if (fin && target.message->sent == target.message->length) target.message->fin_sent = true;
    }
    // Round robin: a stream with more to send goes behind the others.
    leave_write_queue(target);
    if (target.stream != nullptr) mark_writable(*target.stream);
    if (target.message != nullptr) mark_writable(*target.message);
}

ngtcp2_ssize ConnectionState::write_stream_packet(const WriteTarget& target, ngtcp2_path* path, ngtcp2_pkt_info* info,
                                                  std::uint8_t* out, std::size_t capacity, ngtcp2_tstamp ts,
                                                  bool& streams_blocked) {
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::array<ngtcp2_vec, max_stream_vecs> vecs{};
    const std::size_t vec_count = stream_vecs(target, vecs, flags);
    ngtcp2_ssize data_length = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, info, out, capacity, &data_length, flags, target.id,
                                                     vecs.data(), vec_count, ts);
    if (target.id >= 0 && data_length >= 0) {
        note_stream_written(target, static_cast<std::uint64_t>(data_length),
                            (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (ngtcp2_conn_get_max_data_left(conn_) == 0) {
            streams_blocked = true;  // connection-wide credit; retried on the next flush
        } else if (target.id >= 0) {
            leave_write_queue(target);  // this stream's credit; extend_max_stream_data re-queues it
        }
        return NGTCP2_ERR_WRITE_MORE;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (target.id >= 0) leave_write_queue(target);
        return NGTCP2_ERR_WRITE_MORE;
    }
    return n;
}

// Packets go straight into the endpoint's send batch, a burst of equal
// packets at a time (GSO cuts a burst at the size of its first packet).
ConnectionState::Written ConnectionState::write_packets(ngtcp2_tstamp ts) {
    const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t burst_limit = std::min(max_segments, max_gso_bytes / max_udp);
    const std::size_t packet_limit =
        handshake_completed_ ? burst_limit : std::min(burst_limit, handshake_burst_packets);
    const std::size_t max_packets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, packet_limit);
    const std::size_t room = max_packets * max_udp;

    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    std::uint8_t* burst = endpoint_->send_room(room);
    std::size_t used = 0;     // bytes of finished packets in the burst
    std::size_t packets = 0;  // finished packets in the burst
    std::size_t segment = 0;  // size of the first one
    std::size_t written = 0;  // packets in this call, to alternate datagrams and streams
    bool streams_blocked = false;
    bool burst_full = false;
    const bool datagrams_open = phase_ == Phase::Established;

    for (;;) {
        std::uint8_t* out = burst + used;
        const WriteTarget target = streams_blocked ? WriteTarget{} : next_writable();
        const bool prefer_datagram = target.id < 0 || written % 2 == 0;
        const ngtcp2_ssize n = datagrams_open && !datagrams_out_.empty() && prefer_datagram
                                   ? write_datagram_packet(&path.path, &info, out, max_udp, ts)
                                   : write_stream_packet(target, &path.path, &info, out, max_udp, ts, streams_blocked);
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n < 0) {
            handle_liberr(static_cast<int>(n));
            return Written::Failed;
        }
        if (n == 0) break;  // congestion or pacing: nothing more can go now

        // A finished packet of n bytes sits at `out`.
        const auto size = static_cast<std::size_t>(n);
        ++written;
        if (packets > 0 && size > segment) {
            // Longer than the burst's packets: the burst goes, and this
            // packet, where it lies, opens the next one.
            endpoint_->send_commit(to_endpoint(path.path.remote), used, segment);
            burst = endpoint_->send_room(room);
            used = 0;
            packets = 0;
        }
        if (packets == 0) segment = size;
        used += size;
        ++packets;
        if (size < segment || packets == max_packets) {
            // A short packet can only end a burst.
            endpoint_->send_commit(to_endpoint(path.path.remote), used, segment);
            used = 0;
            packets = 0;
            burst_full = written >= max_packets;
            if (burst_full) break;
            burst = endpoint_->send_room(room);
        }
    }
    if (used > 0) endpoint_->send_commit(to_endpoint(path.path.remote), used, segment);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return burst_full ? Written::BurstFull : Written::Done;
}

}  // namespace vyr::server::net::detail
