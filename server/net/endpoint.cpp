#include "net/endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include "connection_state.hpp"
#include "handshake_budget.hpp"
#include "memory_trim.hpp"
#include "net/cid_routing.hpp"
#include "net/send_batch.hpp"
#include "net/timer_queue.hpp"
#include "retry_tokens.hpp"
#include "turn_share.hpp"

namespace vyr::server::net {

namespace detail {

namespace {

constexpr std::size_t receive_batch = 32;
constexpr std::size_t receive_slot = 4096;  // QUIC packets are far smaller; larger ones are dropped
constexpr std::size_t receive_rounds = 8;   // batches per wake-up, so timers get their turn
constexpr std::size_t short_header_cid_length = 16;
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;
constexpr std::size_t send_batch = 64;  // packets per sendmmsg call
// Freed heap goes back to the system once connection ends pause this long.
constexpr std::chrono::milliseconds memory_trim_pause{1'000};

asio::ip::udp::endpoint to_endpoint(const sockaddr_storage& address, socklen_t length) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint;
}

}  // namespace

// What the transport threads of one endpoint share: the configuration and
// secrets, the handshake budget, and the queue of new connections that
// accept() hands to the application. The budget and the queue each have a
// small mutex, held only to count or to move a pointer, never while sending.
class EndpointShared : public std::enable_shared_from_this<EndpointShared> {
public:
    EndpointShared(asio::io_context& app_io, ServerConfig config, std::size_t threads)
        : app_io_(app_io),
          config_(std::move(config)),
          threads_(threads),
          retry_tokens_(config_.options.retry_token_lifetime),
          budget_(config_.options.max_pending_handshakes, config_.options.retry_above),
          accept_waiters_(app_io.get_executor()),
          memory_trim_(memory_trim_pause) {
        if (gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size()) != 0) std::abort();
    }

    const ServerConfig& config() const { return config_; }
    std::size_t threads() const { return threads_; }
    std::span<const std::uint8_t> reset_secret() const { return reset_secret_; }
    // Immutable once drawn: every thread issues and verifies with it.
    const RetryTokens& retry_tokens() const { return retry_tokens_; }
    MemoryTrim& memory_trim() { return memory_trim_; }

    // A place for a new handshake, reserved when the answer is Accept: the
    // connection then either starts (started) or fails to (unreserve).
    Admission admit(bool validated) {
        std::lock_guard lock(budget_mutex_);
        return budget_.reserve(validated);
    }
    void started(const void* connection) {
        std::lock_guard lock(budget_mutex_);
        budget_.started(connection);
    }
    void unreserve() {
        std::lock_guard lock(budget_mutex_);
        budget_.unreserve();
    }
    void finished(const void* connection) {
        std::lock_guard lock(budget_mutex_);
        budget_.finished(connection);
    }

    // Hands a new connection to accept(), from its owner's thread.
    void offer(std::shared_ptr<ConnectionState> connection) {
        {
            std::lock_guard lock(accept_mutex_);
            if (closed_) return;
            accept_queue_.push_back(std::move(connection));
        }
        if (app_io_.get_executor().running_in_this_thread()) {
            accept_waiters_.wake_all();
        } else {
            asio::post(app_io_, [self = shared_from_this()] { self->accept_waiters_.wake_all(); });
        }
    }
    // The oldest connection not yet accepted; none when none waits.
    std::shared_ptr<ConnectionState> take() {
        std::lock_guard lock(accept_mutex_);
        if (accept_queue_.empty()) return nullptr;
        auto connection = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        return connection;
    }
    WaiterQueue& accept_waiters() { return accept_waiters_; }
    bool closed() const {
        std::lock_guard lock(accept_mutex_);
        return closed_;
    }
    // On the application's thread: accept() yields none from now on.
    void close() {
        std::deque<std::shared_ptr<ConnectionState>> dropped;
        {
            std::lock_guard lock(accept_mutex_);
            closed_ = true;
            dropped.swap(accept_queue_);
        }
        accept_waiters_.wake_all();
    }

private:
    asio::io_context& app_io_;
    ServerConfig config_;
    std::size_t threads_;
    std::array<std::uint8_t, 32> reset_secret_{};
    RetryTokens retry_tokens_;
    std::mutex budget_mutex_;
    HandshakeBudget budget_;
    mutable std::mutex accept_mutex_;
    std::deque<std::shared_ptr<ConnectionState>> accept_queue_;
    bool closed_ = false;
    WaiterQueue accept_waiters_;  // on the application's thread
    MemoryTrim memory_trim_;
};

// One transport thread: its socket, and the connections it owns end to end
// (their packets in and out, their timers). Everything here runs on the
// thread that runs `io`; only `shared_` is reached from the others.
class EndpointState final : public EndpointLink, public std::enable_shared_from_this<EndpointState> {
public:
    EndpointState(asio::io_context& io, std::shared_ptr<EndpointShared> shared, std::size_t index)
        : io_(io),
          shared_(std::move(shared)),
          index_(index),
          socket_(io),
          inbox_(std::make_shared<OwnerInbox>(io)),
          turn_(shared_->config().options.connection_packets_per_turn,
                handshake_share(shared_->config().options.handshake_packets_per_turn, shared_->threads())),
          wake_timer_(io) {}

    // Opens the socket; with `reuse_port` so that the other threads' sockets
    // can share its address.
    std::expected<void, SetupError> open(const asio::ip::udp::endpoint& address, bool reuse_port) {
        std::error_code ec;
        socket_.open(address.protocol(), ec);
        if (ec) return std::unexpected(SetupError{EndpointError::SocketOpen, ec.message()});
        if (reuse_port) {
            const int on = 1;
            if (setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
                return std::unexpected(SetupError{EndpointError::SocketOptions, std::strerror(errno)});
        }
        socket_.bind(address, ec);
        if (ec) return std::unexpected(SetupError{EndpointError::SocketBind, ec.message()});
        socket_.non_blocking(true, ec);
        if (ec) return std::unexpected(SetupError{EndpointError::SocketOptions, ec.message()});
        // Bigger kernel buffers absorb bursts; failures only cost throughput.
        socket_.set_option(asio::socket_base::receive_buffer_size(socket_buffer_bytes), ec);
        socket_.set_option(asio::socket_base::send_buffer_size(socket_buffer_bytes), ec);
        local_ = socket_.local_endpoint(ec);
        if (ec) return std::unexpected(SetupError{EndpointError::SocketOptions, ec.message()});
        int segment = 0;
        socklen_t length = sizeof segment;
        gso_ = getsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
        return {};
    }

    // Makes the kernel pick the socket of the address's group by the
    // connection ID's owner byte (cid_routing.hpp).
    std::expected<void, SetupError> attach_owner_filter() {
        auto program = owner_filter(short_header_cid_length);
        sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
        if (setsockopt(socket_.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0)
            return std::unexpected(SetupError{EndpointError::SocketOptions, std::strerror(errno)});
        return {};
    }

    void start() { wait_readable(); }

    void shutdown() {
        if (closed_) return;
        closed_ = true;
        auto connections = connections_;
        for (auto& [raw, connection] : connections) {
            connection->abandon({ConnectionEndKind::EndpointShutDown, 0, "endpoint shut down"});
        }
        connections_.clear();
        outgoing_.drop_front(outgoing_.size());
        dirty_.clear();
        wake_timer_.cancel();
        std::error_code ec;
        socket_.close(ec);
    }

    asio::ip::udp::endpoint local_endpoint() const { return local_; }

    // EndpointLink
    asio::io_context& io() override { return io_; }
    const ServerConfig& config() const override { return shared_->config(); }
    std::span<const std::uint8_t> reset_secret() const override { return shared_->reset_secret(); }
    void issue_cid(std::span<std::uint8_t> cid) override {
        fill_cid(cid);
        if (shared_->threads() > 1) stamp_owner(cid, index_);
    }
    bool on_owner_thread() const override {
        return shared_->threads() == 1 || io_.get_executor().running_in_this_thread();
    }
    bool threaded() const override { return shared_->threads() > 1; }
    std::shared_ptr<OwnerInbox> inbox() override { return inbox_; }
    void close_inbox() { inbox_->close(); }
    bool send(ConnectionState& from, const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> bytes,
              std::size_t segment) override;
    bool send_blocked(ConnectionState& from) override;
    std::uint8_t* send_room(std::size_t bytes) override { return outgoing_.room(bytes); }
    void send_commit(const asio::ip::udp::endpoint& remote, std::size_t length, std::size_t segment) override;
    void route(const ConnectionId& id, ConnectionState& target) override { cids_.insert(id, &target); }
    void unroute(const ConnectionId& id) override { cids_.erase(id); }
    void retire(ConnectionState& connection) override {
        shared_->finished(&connection);
        connections_.erase(&connection);
        shared_->memory_trim().note_release();
    }
    void request_flush(ConnectionState& connection) override;
    std::uint32_t add_timer(ConnectionState& owner) override;
    void set_timer(std::uint32_t slot, ngtcp2_tstamp deadline) override;
    void remove_timer(std::uint32_t slot) override;

private:
    // The server's handshake packets per turn, shared out among the threads
    // (rounded up), so that all of them together take about as many as one
    // did.
    static std::size_t handshake_share(std::size_t per_turn, std::size_t threads) {
        return std::max<std::size_t>(1, (per_turn + threads - 1) / threads);
    }

    static void fill_cid(std::span<std::uint8_t> cid) {
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data(), cid.size()) != 0) std::abort();
    }

    void wait_readable() {
        socket_.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
            if (ec || self->closed_) return;
            self->receive_ready();
            self->wait_readable();
        });
    }

    void wait_writable() {
        if (write_wait_ || closed_) return;
        write_wait_ = true;
        socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
            self->write_wait_ = false;
            if (ec || self->closed_) return;
            self->send_outgoing();
            if (self->write_wait_) return;  // still full; the blocked connections wait on
            auto blocked = std::exchange(self->blocked_, {});
            for (auto& weak : blocked) {
                if (auto connection = weak.lock()) connection->flush();
            }
        });
    }

    void receive_ready();
    bool handle_established(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                            std::vector<std::shared_ptr<ConnectionState>>& touched);
    void handle_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                       std::vector<std::shared_ptr<ConnectionState>>& touched);
    void send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial);
    void note_progress(ConnectionState& connection);
    void send_version_negotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& cid);
    bool send_raw(const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> bytes, std::size_t segment);
    void send_outgoing();
    void post_turn_end();
    void turn_end();
    void arm_wake();
    void on_wake();

    // Packets written during one turn of the event loop, sent together with
    // sendmmsg once the turn's other handlers have run: a tick that reaches
    // many connections costs a few system calls instead of one per packet.
    SendBatch outgoing_;

    // Connections with something to send, flushed once at the end of the
    // turn, before the turn's packets go out.
    std::vector<std::shared_ptr<ConnectionState>> dirty_;
    std::vector<std::shared_ptr<ConnectionState>> flushing_;  // the batch being flushed
    bool turn_end_posted_ = false;

    asio::io_context& io_;
    std::shared_ptr<EndpointShared> shared_;
    std::size_t index_;  // this thread's socket in the address's group
    asio::ip::udp::socket socket_;
    std::shared_ptr<OwnerInbox> inbox_;
    asio::ip::udp::endpoint local_;
    CidTable<ConnectionState*> cids_;
    std::unordered_map<ConnectionState*, std::shared_ptr<ConnectionState>> connections_;
    std::vector<std::weak_ptr<ConnectionState>> blocked_;
    bool closed_ = false;
    bool write_wait_ = false;
    bool gso_ = false;
    TurnShare turn_;
    PacketBacklog backlog_;

    // Every connection's deadlines, served by the one system timer.
    TimerQueue timers_;
    std::vector<ConnectionState*> timer_owners_;  // by slot
    std::vector<TimerQueue::Slot> due_;
    asio::steady_timer wake_timer_;
    ngtcp2_tstamp wake_at_ = UINT64_MAX;  // what wake_timer_ is set for

    // recvmmsg scratch
    std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(receive_batch * receive_slot);
    std::array<sockaddr_storage, receive_batch> receive_addresses_{};
    std::array<iovec, receive_batch> receive_iovecs_{};
    std::array<mmsghdr, receive_batch> receive_headers_{};
};

void EndpointState::receive_ready() {
    std::vector<std::shared_ptr<ConnectionState>> touched;
    turn_.start_turn();
    // Last turn's excess goes first: it arrived before anything still in the
    // socket, and it counts against this turn's shares.
    backlog_.drain([&](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
        if (!handle_established(from, packet, touched)) handle_packet(from, packet, touched);
    });
    for (std::size_t round = 0; round < receive_rounds && !closed_; ++round) {
        for (std::size_t i = 0; i < receive_batch; ++i) {
            receive_iovecs_[i] = iovec{receive_buffer_.data() + i * receive_slot, receive_slot};
            receive_headers_[i] = mmsghdr{};
            receive_headers_[i].msg_hdr.msg_name = &receive_addresses_[i];
            receive_headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            receive_headers_[i].msg_hdr.msg_iov = &receive_iovecs_[i];
            receive_headers_[i].msg_hdr.msg_iovlen = 1;
        }
        const int count =
            recvmmsg(socket_.native_handle(), receive_headers_.data(), receive_batch, MSG_DONTWAIT, nullptr);
        if (count <= 0) break;
        // Established connections first, then handshakes: a burst of new
        // clients waits behind the players already in, not in front of them.
        // A connection's packets all go in one pass, so their order holds.
        std::array<bool, receive_batch> later{};
        for (std::size_t pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
                const auto& header = receive_headers_[i];
                if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || (pass == 1 && !later[i])) continue;
                const auto from = to_endpoint(receive_addresses_[i], header.msg_hdr.msg_namelen);
                const std::span<const std::uint8_t> packet{receive_buffer_.data() + i * receive_slot, header.msg_len};
                if (pass == 0) {
                    later[i] = !handle_established(from, packet, touched);
                } else {
                    handle_packet(from, packet, touched);
                }
            }
        }
        if (static_cast<std::size_t>(count) < receive_batch) break;
    }
    // One write per connection at the end of the turn, so acknowledgements
    // and answers share packets.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& connection : touched) connection->request_flush();
    // Held-over packets open the next turn even when the socket stays quiet.
    if (!backlog_.empty() && !closed_) {
        asio::post(io_, [self = shared_from_this()] {
            if (!self->closed_) self->receive_ready();
        });
    }
}

bool EndpointState::handle_established(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                       std::vector<std::shared_ptr<ConnectionState>>& touched) {
    ngtcp2_version_cid cid{};
    if (ngtcp2_pkt_decode_version_cid(&cid, packet.data(), packet.size(), short_header_cid_length) != 0) return false;
    auto* target = cids_.find(ConnectionId({cid.dcid, cid.dcidlen}));
    if (target == nullptr || (*target)->phase() == ConnectionState::Phase::Handshaking) return false;
    // Past its share of the turn a connection's packet waits for the next
    // turn; when the backlog is full too it is dropped before it costs a
    // decryption.
    if (!turn_.admit_connection((*target)->turn_count())) {
        (void)backlog_.hold(from, packet);
        return true;
    }
    // A packet that brought only acknowledgements leaves nothing to answer:
    // such a connection is not written at the end of the turn.
    if ((*target)->on_packet(from, ngtcp2_pkt_info{}, packet)) touched.push_back((*target)->shared_from_this());
    return true;
}

void EndpointState::handle_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                  std::vector<std::shared_ptr<ConnectionState>>& touched) {
    ngtcp2_version_cid cid{};
    const int rv = ngtcp2_pkt_decode_version_cid(&cid, packet.data(), packet.size(), short_header_cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only a datagram the size of an Initial earns an answer, so a small
        // forged one cannot be amplified towards its claimed source.
        if (packet.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(from, cid);
        return;
    }
    if (rv != 0) return;
    const ngtcp2_pkt_info info{};
    if (auto* target = cids_.find(ConnectionId({cid.dcid, cid.dcidlen}))) {
        if (!turn_.admit_handshake()) return;
        auto connection = (*target)->shared_from_this();
        connection->on_packet(from, info, packet);
        note_progress(*connection);
        touched.push_back(std::move(connection));
        return;
    }
    if (closed_) return;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
    if (!turn_.admit_handshake()) return;
    std::optional<ngtcp2_cid> original_dcid;
    if (RetryTokens::is_retry_token({header.token.base, header.token.len})) {
        // Forged, stale, or issued to another address: no state, no answer.
        original_dcid = shared_->retry_tokens().verify(header, from, now_ts());
        if (!original_dcid) return;
    }
    switch (shared_->admit(original_dcid.has_value())) {
    case Admission::Drop: return;
    case Admission::Retry: send_retry(from, header); return;
    case Admission::Accept: break;
    }
    auto connection = ConnectionState::accept(*this, header, local_, from, original_dcid);
    if (!connection) {
        shared_->unreserve();
        return;
    }
    connections_.emplace(connection.get(), connection);
    shared_->started(connection.get());
    connection->on_packet(from, info, packet);
    note_progress(*connection);
    if (connection->phase() != ConnectionState::Phase::Gone) shared_->offer(connection);
    touched.push_back(std::move(connection));
}

void EndpointState::note_progress(ConnectionState& connection) {
    // A completed handshake no longer counts against the budget; an ended one
    // left it in retire().
    if (connection.handshake_completed()) shared_->finished(&connection);
}

void EndpointState::send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial) {
    // A Retry is smaller than the Initial it answers (which ngtcp2_accept
    // required to be at least 1,200 bytes), so it amplifies nothing.
    ngtcp2_cid retry_scid;
    retry_scid.datalen = short_header_cid_length;
    if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen) != 0) return;
    const auto packet = shared_->retry_tokens().write_retry(initial, to, retry_scid, now_ts());
    if (!packet.empty()) send_raw(to, packet, 0);
}

void EndpointState::send_version_negotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& cid) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    if (gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1) != 0) return;
    const auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, cid.scid, cid.scidlen,
                                                        cid.dcid, cid.dcidlen, versions, 1);
    if (n > 0) send_raw(to, {packet.data(), static_cast<std::size_t>(n)}, 0);
}

bool EndpointState::send_blocked(ConnectionState& from) {
    if (!write_wait_ || closed_) return false;
    // The socket is full: the connection writes nothing until it is writable
    // again, and is flushed then.
    blocked_.push_back(from.weak_from_this());
    return true;
}

bool EndpointState::send(ConnectionState& from, const asio::ip::udp::endpoint& remote,
                         std::span<const std::uint8_t> bytes, std::size_t segment) {
    if (closed_) return true;
    if (send_blocked(from)) return false;
    std::memcpy(send_room(bytes.size()), bytes.data(), bytes.size());
    send_commit(remote, bytes.size(), segment);
    return true;
}

void EndpointState::send_commit(const asio::ip::udp::endpoint& remote, std::size_t length, std::size_t segment) {
    if (closed_) return;
    if (segment > 0 && length > segment && !gso_) {
        // No GSO: one message per segment, over the same bytes.
        for (std::size_t offset = 0; offset < length; offset += segment)
            outgoing_.commit(remote, std::min(segment, length - offset), 0);
    } else {
        outgoing_.commit(remote, length, segment);
    }
    post_turn_end();
}

void EndpointState::request_flush(ConnectionState& connection) {
    if (closed_) return;
    dirty_.push_back(connection.shared_from_this());
    post_turn_end();
}

void EndpointState::post_turn_end() {
    if (turn_end_posted_) return;
    turn_end_posted_ = true;
    asio::post(io_, [self = shared_from_this()] { self->turn_end(); });
}

// Runs after the handlers of the turn: every connection that got something
// to send is written once, so the datagrams many ticks fanned out to it share
// packets, and then the turn's packets leave in as few system calls as can be.
void EndpointState::turn_end() {
    flushing_.swap(dirty_);
    for (auto& connection : flushing_) {
        // Flushed already since it asked (by its timer, or the socket came
        // back).
        if (connection->flush_requested()) connection->flush();
    }
    flushing_.clear();
    if (!write_wait_ && !outgoing_.empty()) send_outgoing();
    turn_end_posted_ = false;
    // A connection whose burst was cut at its size goes on next turn.
    if (!dirty_.empty()) post_turn_end();
}

std::uint32_t EndpointState::add_timer(ConnectionState& owner) {
    const auto slot = timers_.add();
    if (slot >= timer_owners_.size()) timer_owners_.resize(slot + 1, nullptr);
    timer_owners_[slot] = &owner;
    return slot;
}

void EndpointState::set_timer(std::uint32_t slot, ngtcp2_tstamp deadline) {
    timers_.arm(slot, deadline);
    arm_wake();
}

void EndpointState::remove_timer(std::uint32_t slot) {
    timers_.remove(slot);
    timer_owners_[slot] = nullptr;
}

// Sets the system timer for the queue's earliest deadline. One set for a
// later moment is left alone: waking early only finds nothing due yet.
void EndpointState::arm_wake() {
    const ngtcp2_tstamp next = timers_.next();
    if (next >= wake_at_ || closed_) return;
    wake_at_ = next;
    wake_timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    wake_timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (ec || self->closed_) return;
        self->on_wake();
    });
}

void EndpointState::on_wake() {
    wake_at_ = UINT64_MAX;
    due_.clear();
    timers_.take_due(now_ts(), due_);
    for (const auto slot : due_) {
        // A connection ended by an earlier one's handling has no owner left.
        if (auto* owner = timer_owners_[slot]) owner->on_timer();
    }
    arm_wake();
}

void EndpointState::send_outgoing() {
    constexpr std::size_t control_size = CMSG_SPACE(sizeof(std::uint16_t));
    std::array<mmsghdr, send_batch> headers{};
    std::array<iovec, send_batch> iovecs{};
    alignas(cmsghdr) std::array<std::uint8_t, send_batch * control_size> controls{};
    std::size_t next = 0;
    while (next < outgoing_.size() && !closed_) {
        const std::size_t count = std::min(send_batch, outgoing_.size() - next);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& packet = outgoing_[next + i];
            iovecs[i] = iovec{outgoing_.data(packet), packet.length};
            auto& message = headers[i].msg_hdr;
            message = msghdr{};
            message.msg_name = const_cast<void*>(static_cast<const void*>(packet.remote.data()));
            message.msg_namelen = static_cast<socklen_t>(packet.remote.size());
            message.msg_iov = &iovecs[i];
            message.msg_iovlen = 1;
            if (packet.segment == 0) continue;
            message.msg_control = controls.data() + i * control_size;
            message.msg_controllen = control_size;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(packet.segment);
            std::memcpy(CMSG_DATA(header), &size, sizeof size);
        }
        const int sent = sendmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), 0);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_writable();
            break;
        }
        // The first packet of the batch failed. A burst the device cannot
        // segment goes out one by one from now on; anything else (an
        // unreachable peer and the like) is lost, and QUIC recovers it.
        const auto& failed = outgoing_[next];
        if (failed.segment > 0 && (errno == EIO || errno == EINVAL)) {
            gso_ = false;
            (void)send_raw(failed.remote, {outgoing_.data(failed), failed.length}, failed.segment);
        }
        ++next;
    }
    outgoing_.drop_front(next);
}

bool EndpointState::send_raw(const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> bytes,
                             std::size_t segment) {
    const bool burst = segment > 0 && bytes.size() > segment;
    if (burst && !gso_) {
        // No GSO: one datagram per segment.
        for (std::size_t offset = 0; offset < bytes.size(); offset += segment) {
            if (!send_raw(remote, bytes.subspan(offset, std::min(segment, bytes.size() - offset)), 0)) return false;
        }
        return true;
    }
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_name = const_cast<void*>(static_cast<const void*>(remote.data()));
    message.msg_namelen = static_cast<socklen_t>(remote.size());
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    if (burst) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(header), &size, sizeof size);
    }
    for (;;) {
        if (sendmsg(socket_.native_handle(), &message, 0) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (burst && (errno == EIO || errno == EINVAL)) {
            // The device cannot segment: stop using GSO and send one by one.
            gso_ = false;
            return send_raw(remote, bytes, segment);
        }
        // Unreachable peers and the like: the packets are lost, QUIC recovers.
        return true;
    }
}

}  // namespace detail

std::expected<std::unique_ptr<Endpoint>, SetupError> Endpoint::bind(asio::io_context& io,
                                                                    const asio::ip::udp::endpoint& address,
                                                                    ServerConfig config) {
    const std::size_t threads = std::max<std::size_t>(1, config.options.transport_threads);
    auto shared = std::make_shared<detail::EndpointShared>(io, std::move(config), threads);
    std::unique_ptr<Endpoint> endpoint(new Endpoint(shared));
    // Thread 0 is the caller's; the others get an io_context each.
    for (std::size_t i = 1; i < threads; ++i) endpoint->contexts_.push_back(std::make_unique<asio::io_context>(1));
    asio::ip::udp::endpoint bound = address;
    for (std::size_t i = 0; i < threads; ++i) {
        auto& context = i == 0 ? io : *endpoint->contexts_[i - 1];
        auto state = std::make_shared<detail::EndpointState>(context, shared, i);
        // The first socket may be given port 0; the others join the port it got.
        if (auto opened = state->open(bound, threads > 1); !opened) return std::unexpected(opened.error());
        bound = state->local_endpoint();
        endpoint->states_.push_back(std::move(state));
    }
    if (threads > 1) {
        if (auto attached = endpoint->states_.front()->attach_owner_filter(); !attached)
            return std::unexpected(attached.error());
    }
    for (auto& state : endpoint->states_) state->start();
    for (auto& context : endpoint->contexts_) {
        endpoint->guards_.emplace_back(context->get_executor());
        endpoint->threads_.emplace_back([&context = *context] { context.run(); });
    }
    return endpoint;
}

Endpoint::~Endpoint() {
    shutdown();
    // The other threads end once the connections they own are gone and the
    // tasks the application ran there have finished.
    guards_.clear();
    for (auto& thread : threads_) thread.join();
    // Their io_contexts go next: calls from the application are dropped.
    for (auto& state : states_) state->close_inbox();
    states_.clear();
    contexts_.clear();
}

void Endpoint::shutdown() {
    if (shared_->closed()) return;
    shared_->close();
    // Thread 0 is the caller's; each other thread ends its own connections.
    // (None when binding failed.)
    if (!states_.empty()) states_.front()->shutdown();
    for (std::size_t i = 1; i < states_.size(); ++i) {
        asio::post(states_[i]->io(), [state = states_[i]] { state->shutdown(); });
    }
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return states_.front()->local_endpoint(); }

std::size_t Endpoint::transport_threads() const { return states_.size(); }

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
    auto shared = shared_;
    for (;;) {
        if (auto connection = shared->take()) co_return Connection(std::move(connection));
        if (shared->closed()) co_return std::nullopt;
        co_await shared->accept_waiters().async_wait(asio::use_awaitable);
    }
}

}  // namespace vyr::server::net
