// Private: one QUIC connection on top of ngtcp2 and GnuTLS, and the parts of
// the endpoint it needs. Everything here runs on the network thread. The
// sources are split by concern: connection_callbacks.cpp (what the library
// reports), connection_setup.cpp, connection_lifecycle.cpp (packets in,
// timers, the ways a connection ends), connection_writing.cpp (packets out)
// and connection_streams.cpp (the application's datagrams and streams).
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "async/waiter_queue.hpp"
#include "net/cid_table.hpp"
#include "net/datagram_queue.hpp"
#include "net/inbox_share.hpp"
#include "net/net_error.hpp"
#include "net/one_shot_streams.hpp"
#include "net/server_config.hpp"
#include "net/shared_bytes.hpp"
#include "net/turn_share.hpp"
#include "owner_inbox.hpp"

namespace vyr::server::net::detail {

class ConnectionState;

// Monotonic nanoseconds (steady_clock), the time base given to ngtcp2.
ngtcp2_tstamp now_ts();

// What a connection needs from the endpoint that owns the socket.
class EndpointLink {
public:
    virtual ~EndpointLink() = default;
    virtual asio::io_context& io() = 0;
    virtual const ServerConfig& config() const = 0;
    virtual std::span<const std::uint8_t> reset_secret() const = 0;
    // Fills a connection ID the server issues: random, and naming the owner
    // thread when there are several (cid_routing.hpp).
    virtual void issue_cid(std::span<std::uint8_t> cid) = 0;
    // Whether the calling thread may touch the connections this link owns.
    virtual bool on_owner_thread() const = 0;
    // Whether other threads may call into these connections (there are
    // several transport threads), and where such calls go.
    virtual bool threaded() const = 0;
    virtual std::shared_ptr<OwnerInbox> inbox() = 0;
    // Sends a copy of `bytes` to `remote`: one packet, or several of
    // `segment` bytes each (the last may be shorter). False when the socket
    // would block; the connection is then flushed again once the socket is
    // writable.
    virtual bool send(ConnectionState& from, const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> bytes,
                      std::size_t segment) = 0;
    // True when the socket would block: the connection writes nothing and is
    // flushed again once the socket is writable.
    virtual bool send_blocked(ConnectionState& from) = 0;
    // Packets are written straight into the endpoint's batch: room for
    // `bytes` (valid until the next call of either), then the first `length`
    // bytes of it committed as one packet or a burst of `segment` bytes each.
    virtual std::uint8_t* send_room(std::size_t bytes) = 0;
    virtual void send_commit(const asio::ip::udp::endpoint& remote, std::size_t length, std::size_t segment) = 0;
    virtual void route(const ConnectionId& id, ConnectionState& target) = 0;
    virtual void unroute(const ConnectionId& id) = 0;
    // The connection released its QUIC state; the endpoint drops it.
    virtual void retire(ConnectionState& connection) = 0;
    // The connection has something to send: the endpoint calls its flush()
    // once, after the other handlers of the current turn of the event loop
    // have run, so that whatever they queue shares packets.
    virtual void request_flush(ConnectionState& connection) = 0;
    // The connection's slot in the endpoint's timer queue; the endpoint calls
    // the owner's on_timer() once the slot's deadline (nanoseconds of now_ts,
    // UINT64_MAX for none) has passed.
    virtual std::uint32_t add_timer(ConnectionState& owner) = 0;
    virtual void set_timer(std::uint32_t slot, ngtcp2_tstamp deadline) = 0;
    virtual void remove_timer(std::uint32_t slot) = 0;
};

// A client-opened bidirectional stream, which the application holds through
// a Stream handle. Server-opened streams carry one message each and live in
// the connection's OneShotStreams table instead.
struct StreamState {
    explicit StreamState(std::int64_t stream_id, asio::any_io_executor executor)
        : id(stream_id), waiters(std::move(executor)) {}

    // Records the peer's acknowledgement of [offset, offset + length), as the
    // QUIC library reports it; returns the number of bytes newly acknowledged.
    std::uint64_t on_acked(std::uint64_t offset, std::uint64_t length);
    // Every queued byte and the end of the stream reached the peer.
    bool all_acknowledged() const { return fin_acked && acked_offset == queued_offset; }

    std::int64_t id;
    WaiterQueue waiters;  // readers, and writers waiting for acknowledgement

    // Receiving: bytes not yet taken by the reader. Flow-control credit is
    // returned only as the reader takes them.
    std::vector<std::uint8_t> received;
    bool fin_received = false;
    bool read_shut = false;  // we asked the peer to stop, or read to the end
    std::optional<std::uint64_t> reset_code;

    // Sending: written chunks stay until the peer acknowledges them, shared
    // with the writer, never copied. Bytes up to fed_offset are the
    // library's to send and count as the connection's outbound bytes; the
    // rest are held and fed as the outbound queue drains (feed_streams).
    std::deque<SharedBytes> chunks;
    std::uint64_t front_offset = 0;   // stream offset of (*chunks.front())[0]
    std::uint64_t sent_offset = 0;    // bytes handed to the QUIC library
    std::uint64_t fed_offset = 0;     // bytes the library may send
    std::uint64_t queued_offset = 0;  // bytes queued in total
    std::uint64_t acked_offset = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool fin_with_data = false;  // the end went out in one frame with the last byte
    bool fin_acked = false;
    bool write_shut = false;  // reset by us
    std::optional<std::uint64_t> stop_code;

    bool closed = false;  // both halves done, the library forgot the stream
    bool in_write_queue = false;
    bool in_feed_queue = false;
    bool has_handle = false;
};

class ConnectionState : public std::enable_shared_from_this<ConnectionState> {
public:
    enum class Phase : std::uint8_t { Handshaking, Established, Closing, Draining, Gone };

    // Creates the server side of a connection from a client Initial.
    // `original_dcid` is the destination ID of the client's first Initial when
    // this one carried a verified Retry token (the client's address is then
    // proven), none otherwise.
    static std::shared_ptr<ConnectionState> accept(EndpointLink& endpoint, const ngtcp2_pkt_hd& header,
                                                   const asio::ip::udp::endpoint& local,
                                                   const asio::ip::udp::endpoint& remote,
                                                   const std::optional<ngtcp2_cid>& original_dcid = std::nullopt);
    ConnectionState(EndpointLink& endpoint, const asio::ip::udp::endpoint& local,
                    const asio::ip::udp::endpoint& remote);
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // Endpoint side.
    // Reads one packet. True when the connection has something to write
    // now: anything but a packet of acknowledgements alone, which leaves
    // nothing to answer unless data waits for the room it freed.
    bool on_packet(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_info& info,
                   std::span<const std::uint8_t> packet);
    void flush();
    bool flush_requested() const { return flush_scheduled_; }
    // Asks the endpoint for a flush at the end of the turn.
    void request_flush() { schedule_flush(); }
    // The endpoint's timer reached this connection's deadline.
    void on_timer();
    // Ends at once without sending anything (endpoint shutdown).
    void abandon(ConnectionError end);

    // Application side (see endpoint.hpp for the contracts).
    Phase phase() const { return phase_; }
    bool handshake_completed() const { return handshake_completed_; }
    const std::optional<ConnectionError>& end() const { return end_; }
    const std::optional<std::string>& alpn() const { return alpn_; }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    std::optional<std::size_t> max_datagram_size() const;
    WaiterQueue& events() { return events_; }
    WaiterQueue& datagram_waiters() { return datagram_waiters_; }
    std::deque<std::shared_ptr<StreamState>>& incoming_streams() { return incoming_streams_; }
    std::optional<std::vector<std::uint8_t>> pop_datagram();
    std::expected<void, SendError> send_datagram(SharedBytes payload, std::optional<std::uint64_t> sender);
    std::expected<void, SendError> send_on_new_stream(std::span<const std::uint8_t> message);
    void close(std::uint64_t code, std::string_view reason);
    const asio::any_io_executor& executor() const { return executor_; }
    // True on the owner's thread, and always with one transport thread.
    bool on_owner() const { return !threaded_ || owner_io_->get_executor().running_in_this_thread(); }
    // Debug builds stop when a thread other than the owner touches the
    // connection.
    void check_owner() const { assert(on_owner()); }
    // Where other threads' calls go (connection.cpp).
    const std::shared_ptr<OwnerInbox>& inbox() const { return inbox_; }

    // Sends handed over by other threads, held to the connection's share of
    // its owner's inbox (inbox_share.hpp). A datagram is checked against what
    // the owner published and staged; true when the owner must be handed a
    // task that runs `take_staged_datagrams`.
    std::expected<bool, SendError> stage_datagram(SharedBytes payload, std::optional<std::uint64_t> sender);
    void take_staged_datagrams();
    // Room for a stream message of `size` bytes, until the owner queues it
    // with `send_handed_stream`. Past the share the connection is closed (a
    // close task goes to the owner) and the send refused.
    std::expected<void, SendError> reserve_handed_stream(std::size_t size);
    std::expected<void, SendError> send_handed_stream(std::span<const std::uint8_t> message);
    const InboxShare& inbox_share() const { return inbox_share_; }

    // What other threads may read: the same values, as last published by
    // the owner.
    std::optional<ConnectionError> end_seen() const;
    StreamError stream_lost_seen() const;
    std::optional<std::string> alpn_seen() const;
    std::optional<std::size_t> max_datagram_size_seen() const;
    // Why a datagram of `size` bytes would be refused now, by what the owner
    // last published.
    std::optional<SendError> datagram_refusal(std::size_t size) const;
    // Received datagrams are taken from any thread.
    bool has_datagram() const;
    // The endpoint's count of this connection's packets in the current
    // receive turn.
    TurnCount& turn_count() { return turn_count_; }

    // Stream side.
    // Queues `bytes` (none for the end alone) behind what the stream holds.
    // They are fed to the library while the connection's outbound bytes stay
    // under half the queue limit; what is held waits, whatever its size,
    // and a write of at most 64 KiB that would take the outbound bytes past
    // the queue limit closes the connection ("outbound queue full").
    std::expected<void, StreamError> stream_write(StreamState& stream, SharedBytes bytes, bool fin);
    // Takes the received bytes and returns their credit to the peer.
    std::vector<std::uint8_t> stream_take(StreamState& stream);
    void stream_stop_reading(StreamState& stream, std::uint64_t code);
    void stream_reset(StreamState& stream, std::uint64_t code);
    void stream_handle_dropped(StreamState& stream);
    StreamError stream_lost() const;

private:
    friend struct Callbacks;

    // What write_packets stopped at.
    enum class Written : std::uint8_t { Failed, Done, BurstFull };
    // A stream with data to write: a client stream or a one-shot message.
    struct WriteTarget {
        std::int64_t id = -1;
        StreamState* stream = nullptr;
        OneShotStreams::Message* message = nullptr;
    };

    bool setup(const ngtcp2_pkt_hd& header, const std::optional<ngtcp2_cid>& original_dcid);
    bool setup_tls();
    // Whether a packet just read left nothing to write (see on_packet).
    bool quiet_after_read(const ngtcp2_addr& from) const;
    // Works out the largest datagram the peer and the path take now.
    void refresh_datagram_limit();
    void schedule_flush();
    // Handles the library's expiry when it falls within `reach` of `ts`; false
    // when that ended the connection.
    bool handle_due_expiry(ngtcp2_tstamp ts, ngtcp2_duration reach);
    Written write_packets(ngtcp2_tstamp ts);
    // One packet into `out`: its size, 0 when nothing more can go now,
    // NGTCP2_ERR_WRITE_MORE to try again, or another library error.
    ngtcp2_ssize write_datagram_packet(ngtcp2_path* path, ngtcp2_pkt_info* info, std::uint8_t* out,
                                       std::size_t capacity, ngtcp2_tstamp ts);
    ngtcp2_ssize write_stream_packet(const WriteTarget& target, ngtcp2_path* path, ngtcp2_pkt_info* info,
                                     std::uint8_t* out, std::size_t capacity, ngtcp2_tstamp ts, bool& streams_blocked);
    // The unsent data of `target` as vectors, adding the end flag when all of it fits.
    std::size_t stream_vecs(const WriteTarget& target, std::span<ngtcp2_vec> vecs, std::uint32_t& flags) const;
    void note_stream_written(const WriteTarget& target, std::uint64_t length, bool fin);
    void open_pending_streams();
    bool send_close_packet();
    void close_with(const ngtcp2_connection_close_error& error, ConnectionError end);
    void handle_liberr(int rv);
    void enter_draining(ConnectionError end);
    void terminate();
    void arm_timer();
    void note_outbound(std::int64_t delta);
    // Stream data waits for the peer: unacknowledged, or held for want of
    // its credit. A peer that never reads leaves the latter and makes no
    // progress, so the stall rule covers both.
    bool outbound_waits() const { return outbound_bytes_ > 0 || held_bytes_ > 0; }
    void release_stream(StreamState& stream);
    void mark_writable(StreamState& stream);
    void mark_writable(OneShotStreams::Message& message);
    // Hands held stream bytes to the library, a share at a time in turn, up
    // to the feed ceiling.
    void feed_streams();
    // What the stream may be fed now: the peer's credit for it, less what
    // was fed and not yet sent.
    std::uint64_t feed_room(const StreamState& stream) const;
    // Drops what the stream still holds or has not had acknowledged.
    void drop_unacked(StreamState& stream);
    void leave_write_queue(const WriteTarget& target);
    WriteTarget next_writable();

    EndpointLink* endpoint_;  // null once the connection is gone
    asio::io_context* owner_io_;
    bool threaded_;
    std::shared_ptr<OwnerInbox> inbox_;
    asio::any_io_executor executor_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    asio::ip::udp::endpoint local_;
    asio::ip::udp::endpoint remote_;
    Phase phase_ = Phase::Handshaking;
    std::optional<ConnectionError> end_;
    std::optional<std::string> alpn_;
    bool peer_reset_ = false;
    bool handshake_completed_ = false;
    ngtcp2_path_storage path_storage_{};

    std::uint32_t timer_slot_ = 0;
    ngtcp2_tstamp wake_at_ = UINT64_MAX;  // what the endpoint's timer was asked for
    ngtcp2_tstamp close_deadline_ = UINT64_MAX;
    bool flush_scheduled_ = false;
    bool wants_write_ = false;  // a callback of the packet being read asked for a write
    std::vector<std::uint8_t> close_packet_;
    asio::ip::udp::endpoint close_remote_;  // where close_packet_ goes

    WaiterQueue events_;            // handshake, new streams, the end
    WaiterQueue datagram_waiters_;  // datagrams, the end
    void wake_everyone();
    std::deque<std::shared_ptr<StreamState>> incoming_streams_;
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::int64_t> write_queue_;
    std::deque<std::int64_t> feed_queue_;    // streams holding bytes not yet fed
    std::size_t held_bytes_ = 0;             // held over all streams
    mutable std::mutex datagrams_in_mutex_;  // held to add or take one
    std::deque<std::vector<std::uint8_t>> datagrams_in_;
    std::size_t datagrams_in_bytes_ = 0;
    // Published by the owner for other threads (see end_seen).
    void publish();
    void publish_datagram_limit();
    std::optional<std::size_t> limit_as_published_;  // owner only
    mutable std::mutex published_mutex_;
    std::optional<ConnectionError> published_end_;
    std::optional<std::string> published_alpn_;
    bool published_handshake_ = false;
    std::optional<std::size_t> published_datagram_limit_;
    DatagramQueue datagrams_out_;
    InboxShare inbox_share_;
    std::uint64_t stall_close_code_;
    std::optional<std::size_t> datagram_limit_;  // see refresh_datagram_limit
    OneShotStreams one_shots_;                   // messages on server-opened streams, opened or waiting for credit
    std::size_t outbound_bytes_ = 0;
    ngtcp2_tstamp last_outbound_progress_ = 0;
    std::vector<ConnectionId> routed_ids_;
    TurnCount turn_count_;
};

}  // namespace vyr::server::net::detail
