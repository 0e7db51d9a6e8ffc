// Private: one transport thread of the endpoint (see endpoint_shared.hpp for
// how its sources are split).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "connection_state.hpp"
#include "endpoint_shared.hpp"
#include "net/cid_table.hpp"
#include "net/port_sharing.hpp"
#include "net/send_batch.hpp"
#include "net/timer_queue.hpp"
#include "turn_share.hpp"

namespace vyr::server::net::detail {

// The length of every connection ID the server issues; short-header packets
// carry it without saying so.
inline constexpr std::size_t short_header_cid_length = 16;

// One transport thread: its socket, and the connections it owns end to end
// (their packets in and out, their timers). Everything here runs on the
// thread that runs `io`; only `shared_` is reached from the others.
class EndpointState final : public EndpointLink, public std::enable_shared_from_this<EndpointState> {
public:
    EndpointState(asio::io_context& io, std::shared_ptr<EndpointShared> shared, std::size_t index);

    // Opens the socket and binds it to `address` as `share` says
    // (port_sharing.hpp).
    std::expected<void, SetupError> open(const asio::ip::udp::endpoint& address, PortShare share);
    // Makes the kernel pick the socket of the address's group by the
    // connection ID's owner byte (cid_routing.hpp).
    std::expected<void, SetupError> attach_owner_filter();
    void start() { wait_readable(); }
    void shutdown();

    asio::ip::udp::endpoint local_endpoint() const { return local_; }
    int native_handle() { return socket_.native_handle(); }

    // EndpointLink
    asio::io_context& io() override { return io_; }
    const ServerConfig& config() const override { return shared_->config(); }
    std::span<const std::uint8_t> reset_secret() const override { return shared_->reset_secret(); }
    void issue_cid(std::span<std::uint8_t> cid) override;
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
    void retire(ConnectionState& connection) override;
    void request_flush(ConnectionState& connection) override;
    std::uint32_t add_timer(ConnectionState& owner) override;
    void set_timer(std::uint32_t slot, ngtcp2_tstamp deadline) override;
    void remove_timer(std::uint32_t slot) override;

private:
    static constexpr std::size_t receive_batch = 32;
    static constexpr std::size_t receive_slot = 4096;  // QUIC packets are far smaller; larger ones are dropped

    using Touched = std::vector<std::shared_ptr<ConnectionState>>;

    // endpoint_receiving.cpp
    void wait_readable();
    void receive_ready();
    void receive_batch_of(std::size_t count, Touched& touched);
    bool handle_established(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                            Touched& touched);
    void handle_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet, Touched& touched);
    void accept_initial(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet, Touched& touched);
    void note_progress(ConnectionState& connection);
    void send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial);
    void send_version_negotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& cid);

    // endpoint_sending.cpp
    void wait_writable();
    bool send_raw(const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> bytes, std::size_t segment);
    void send_outgoing();

    // endpoint_turns.cpp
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

}  // namespace vyr::server::net::detail
