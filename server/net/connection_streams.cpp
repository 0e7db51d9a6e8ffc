// The application's side of a connection: datagrams in and out, one-shot
// messages, and the client streams' reads, writes and resets.
#include <algorithm>

#include "connection_helpers.hpp"

namespace vyr::server::net::detail {

namespace {

// DATAGRAM frame type and length, and a short header with the longest
// connection ID, a 4-byte packet number and the AEAD tag.
constexpr std::size_t datagram_frame_overhead = 3;
constexpr std::size_t short_packet_overhead = 1 + 20 + 4 + 16;

// A write of up to 64 KiB on a stream that holds nothing (an
// acknowledgement, a usual answer) goes to the library at once and counts
// against the queue limit as it always did. Longer ones are held and fed
// while the connection's outbound bytes stay under half the queue limit (2
// of 4 MiB): a large answer draining leaves the other half to events and
// short writes, and 2 MiB in flight is more than a 100 Mbit/s path with a
// 100 ms round trip carries (1.25 MB). Each stream holding bytes gets at
// most 64 KiB a turn, so one long answer does not keep another waiting.
constexpr std::size_t feed_share = 64 * 1024;

}  // namespace

void ConnectionState::drop_unacked(StreamState& stream) {
    note_outbound(-static_cast<std::int64_t>(unacked(stream)));
    held_bytes_ -= held(stream);
    stream.fed_offset = stream.queued_offset;
    stream.acked_offset = stream.queued_offset;
}

std::uint64_t ConnectionState::feed_room(const StreamState& stream) const {
    // Fed bytes the peer's credit for the stream does not cover would sit
    // in the queue's room while the client reads another stream first.
    const std::uint64_t credit = ngtcp2_conn_get_max_stream_data_left(conn_, stream.id);
    const std::uint64_t unsent = stream.fed_offset - stream.sent_offset;
    return credit > unsent ? credit - unsent : 0;
}

void ConnectionState::feed_streams() {
    if (conn_ == nullptr) return;
    const std::size_t ceiling = endpoint_->config().options.outbound_queue_limit / 2;
    // Passes over the streams holding bytes, each given a share in turn,
    // until the room is used up or no stream can take more.
    bool fed = true;
    while (fed && outbound_bytes_ < ceiling) {
        fed = false;
        for (std::size_t n = feed_queue_.size(); n > 0 && outbound_bytes_ < ceiling; --n) {
            const std::int64_t id = feed_queue_.front();
            feed_queue_.pop_front();
            const auto it = streams_.find(id);
            if (it == streams_.end()) continue;
            StreamState& stream = *it->second;
            // Stopped or reset: nothing more goes out, and what it holds is
            // let go when the stream closes (release_stream).
            if (stream.stop_code || stream.write_shut) {
                stream.in_feed_queue = false;
                continue;
            }
            const std::uint64_t share =
                std::min<std::uint64_t>({held(stream), feed_share, ceiling - outbound_bytes_, feed_room(stream)});
            if (share > 0) {
                stream.fed_offset += share;
                held_bytes_ -= share;
                note_outbound(static_cast<std::int64_t>(share));
                mark_writable(stream);
                fed = true;
            }
            stream.in_feed_queue = held(stream) > 0;
            if (stream.in_feed_queue) feed_queue_.push_back(id);
        }
    }
}

void ConnectionState::release_stream(StreamState& stream) {
    drop_unacked(stream);
    stream.chunks.clear();
    stream.closed = true;
    stream.waiters.wake_all();
}

void ConnectionState::refresh_datagram_limit() {
    datagram_limit_.reset();
    if (conn_ == nullptr || !handshake_completed_) {
        publish_datagram_limit();
        return;
    }
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (params == nullptr || params->max_datagram_frame_size <= datagram_frame_overhead) return;
    const std::size_t frame_limit = params->max_datagram_frame_size - datagram_frame_overhead;
    const std::size_t path_limit =
        ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) - short_packet_overhead - datagram_frame_overhead;
    datagram_limit_ = std::min(frame_limit, path_limit);
    publish_datagram_limit();
}

void ConnectionState::publish_datagram_limit() {
    // Worked out at every flush, published only when it changed.
    const auto limit = conn_ != nullptr && handshake_completed_ ? datagram_limit_ : std::nullopt;
    if (!threaded_ || limit == limit_as_published_) return;
    limit_as_published_ = limit;
    std::lock_guard lock(published_mutex_);
    published_datagram_limit_ = limit;
}

bool ConnectionState::has_datagram() const {
    std::lock_guard lock(datagrams_in_mutex_);
    return !datagrams_in_.empty();
}

void ConnectionState::publish() {
    if (!threaded_) return;
    std::lock_guard lock(published_mutex_);
    published_end_ = end_;
    published_alpn_ = alpn_;
    published_handshake_ = handshake_completed_;
    published_datagram_limit_ = conn_ != nullptr && handshake_completed_ ? datagram_limit_ : std::nullopt;
    limit_as_published_ = published_datagram_limit_;
}

std::optional<ConnectionError> ConnectionState::end_seen() const {
    if (on_owner()) return end_;
    std::lock_guard lock(published_mutex_);
    return published_end_;
}

StreamError ConnectionState::stream_lost_seen() const {
    return StreamError{
        StreamErrorKind::ConnectionLost, 0,
        end_seen().value_or(ConnectionError{ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"})};
}

std::optional<std::string> ConnectionState::alpn_seen() const {
    if (on_owner()) return alpn_;
    std::lock_guard lock(published_mutex_);
    return published_alpn_;
}

std::optional<std::size_t> ConnectionState::max_datagram_size_seen() const {
    if (on_owner()) return max_datagram_size();
    std::lock_guard lock(published_mutex_);
    return published_datagram_limit_;
}

std::optional<SendError> ConnectionState::datagram_refusal(std::size_t size) const {
    std::lock_guard lock(published_mutex_);
    if (published_end_) return SendError::ConnectionLost;
    if (!published_handshake_) return std::nullopt;
    if (!published_datagram_limit_) return SendError::UnsupportedByPeer;
    if (size > *published_datagram_limit_) return SendError::TooLarge;
    return std::nullopt;
}

std::optional<std::size_t> ConnectionState::max_datagram_size() const {
    if (conn_ == nullptr || !handshake_completed_) return std::nullopt;
    return datagram_limit_;
}

std::optional<std::vector<std::uint8_t>> ConnectionState::pop_datagram() {
    std::lock_guard lock(datagrams_in_mutex_);
    if (datagrams_in_.empty()) return std::nullopt;
    auto datagram = std::move(datagrams_in_.front());
    datagrams_in_.pop_front();
    datagrams_in_bytes_ -= datagram.size();
    return datagram;
}

std::expected<void, SendError> ConnectionState::send_datagram(SharedBytes payload,
                                                              std::optional<std::uint64_t> sender) {
    check_owner();
    if (end_) return std::unexpected(SendError::ConnectionLost);
    if (handshake_completed_) {
        // The limit is worked out once a turn (flush), not per datagram.
        if (!datagram_limit_) return std::unexpected(SendError::UnsupportedByPeer);
        if (payload->size() > *datagram_limit_) return std::unexpected(SendError::TooLarge);
    }
    // Datagrams are for fresh state: a full queue drops the sender's oldest.
    datagrams_out_.push(std::move(payload), sender);
    schedule_flush();
    return {};
}

std::expected<void, SendError> ConnectionState::send_on_new_stream(std::span<const std::uint8_t> message) {
    check_owner();
    if (end_) return std::unexpected(SendError::ConnectionLost);
    note_outbound(static_cast<std::int64_t>(message.size()));
    one_shots_.queue(message);
    const auto& options = endpoint_->config().options;
    if (outbound_bytes_ > options.outbound_queue_limit) {
        close(options.outbound_stall_close_code, "outbound queue full");
        return std::unexpected(SendError::OutboundQueueFull);
    }
    schedule_flush();
    return {};
}

std::expected<bool, SendError> ConnectionState::stage_datagram(SharedBytes payload,
                                                               std::optional<std::uint64_t> sender) {
    if (auto refused = datagram_refusal(payload->size())) return std::unexpected(*refused);
    return inbox_share_.stage_datagram(std::move(payload), sender);
}

void ConnectionState::take_staged_datagrams() {
    check_owner();
    inbox_share_.take_datagrams([this](SharedBytes payload, std::optional<std::uint64_t> sender) {
        (void)send_datagram(std::move(payload), sender);
    });
}

std::expected<void, SendError> ConnectionState::reserve_handed_stream(std::size_t size) {
    if (end_seen()) return std::unexpected(SendError::ConnectionLost);
    bool first_refusal = false;
    if (inbox_share_.reserve_stream(size, first_refusal)) return {};
    if (first_refusal) {
        inbox_->push(
            [self = shared_from_this(), code = stall_close_code_] { self->close(code, "outbound queue full"); });
    }
    return std::unexpected(SendError::OutboundQueueFull);
}

std::expected<void, SendError> ConnectionState::send_handed_stream(std::span<const std::uint8_t> message) {
    inbox_share_.release_stream(message.size());
    return send_on_new_stream(message);
}

StreamError ConnectionState::stream_lost() const {
    return StreamError{StreamErrorKind::ConnectionLost, 0,
                       end_.value_or(ConnectionError{ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"})};
}

std::expected<void, StreamError> ConnectionState::stream_write(StreamState& stream, SharedBytes bytes, bool fin) {
    check_owner();
    if (end_) return std::unexpected(stream_lost());
    if (stream.stop_code) return std::unexpected(StreamError{StreamErrorKind::StoppedByPeer, *stream.stop_code, {}});
    if (stream.fin_queued || stream.write_shut || stream.closed)
        return std::unexpected(StreamError{StreamErrorKind::Finished, 0, {}});
    if (bytes && !bytes->empty()) {
        const auto& options = endpoint_->config().options;
        const std::size_t size = bytes->size();
        const bool at_once = size <= feed_share && held(stream) == 0;
        if (at_once && outbound_bytes_ + size > options.outbound_queue_limit) {
            close(options.outbound_stall_close_code, "outbound queue full");
            return std::unexpected(stream_lost());
        }
        stream.queued_offset += size;
        stream.chunks.push_back(std::move(bytes));
        if (at_once) {
            stream.fed_offset += size;
            note_outbound(static_cast<std::int64_t>(size));
        } else {
            // The stall clock starts when something starts to wait.
            if (!outbound_waits()) last_outbound_progress_ = now_ts();
            held_bytes_ += size;
            if (!stream.in_feed_queue) {
                stream.in_feed_queue = true;
                feed_queue_.push_back(stream.id);
            }
            feed_streams();
        }
    }
    if (fin) stream.fin_queued = true;
    mark_writable(stream);
    schedule_flush();
    return {};
}

std::vector<std::uint8_t> ConnectionState::stream_take(StreamState& stream) {
    check_owner();
    std::vector<std::uint8_t> bytes = std::exchange(stream.received, {});
    if (stream.fin_received) stream.read_shut = true;
    if (conn_ != nullptr && !bytes.empty() && phase_ != Phase::Closing && phase_ != Phase::Draining) {
        ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes.size());
        ngtcp2_conn_extend_max_offset(conn_, bytes.size());
        schedule_flush();
    }
    return bytes;
}

void ConnectionState::stream_stop_reading(StreamState& stream, std::uint64_t code) {
    check_owner();
    if (stream.read_shut) return;
    stream.read_shut = true;
    const std::size_t dropped = std::exchange(stream.received, {}).size();
    if (conn_ == nullptr || stream.closed || phase_ != Phase::Established) return;
    if (!stream.fin_received && !stream.reset_code) ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    schedule_flush();
}

void ConnectionState::stream_reset(StreamState& stream, std::uint64_t code) {
    check_owner();
    if (stream.write_shut || stream.closed) return;
    stream.write_shut = true;
    drop_unacked(stream);
    stream.waiters.wake_all();
    if (conn_ == nullptr || phase_ != Phase::Established) return;
    if (!(stream.fin_sent && stream.sent_offset == stream.queued_offset))
        ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    schedule_flush();
}

void ConnectionState::stream_handle_dropped(StreamState& stream) {
    check_owner();
    stream.has_handle = false;
    if (stream.closed || conn_ == nullptr) return;
    // Never leave a stream half-open: it would hold one of the client's
    // stream slots until the connection ends.
    if (!stream.fin_queued) stream_reset(stream, 0);
    if (!stream.fin_received && !stream.reset_code) stream_stop_reading(stream, 0);
}

}  // namespace vyr::server::net::detail
