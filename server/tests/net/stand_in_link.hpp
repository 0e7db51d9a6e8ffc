// A transport thread's endpoint with no network: connections built on it
// never shake hands, and what they ask of the endpoint is answered without
// effect. A threaded link stands for another transport thread whose loop the
// test runs by hand (`run_owner`), so that sends from the test's thread wait
// in its inbox until then.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include <asio/io_context.hpp>

#include "net/connection_access.hpp"
#include "net/connection_state.hpp"
#include "net/owner_inbox.hpp"

namespace vyr::server::net::testing {

class StandInLink final : public detail::EndpointLink {
public:
    explicit StandInLink(bool threaded, ServerConfig config = {}) : threaded_(threaded), config_(std::move(config)) {}
    // What the owner never ran goes before the loop it was posted to.
    ~StandInLink() override { inbox_->close(); }
    StandInLink(const StandInLink&) = delete;
    StandInLink& operator=(const StandInLink&) = delete;

    Connection connect(std::uint16_t port) {
        const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 4433);
        const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), port);
        return detail::ConnectionAccess::handle(std::make_shared<detail::ConnectionState>(*this, local, remote));
    }
    // Runs what other threads handed the owner.
    void run_owner() {
        io_.restart();
        io_.poll();
    }

    asio::io_context& io() override { return io_; }
    const ServerConfig& config() const override { return config_; }
    std::span<const std::uint8_t> reset_secret() const override { return {}; }
    void issue_cid(std::span<std::uint8_t>) override {}
    bool on_owner_thread() const override { return !threaded_ || io_.get_executor().running_in_this_thread(); }
    bool threaded() const override { return threaded_; }
    std::shared_ptr<detail::OwnerInbox> inbox() override { return inbox_; }
    bool send(detail::ConnectionState&, const asio::ip::udp::endpoint&, std::span<const std::uint8_t>,
              std::size_t) override {
        return true;
    }
    bool send_blocked(detail::ConnectionState&) override { return false; }
    std::uint8_t* send_room(std::size_t bytes) override {
        room_.resize(bytes);
        return room_.data();
    }
    void send_commit(const asio::ip::udp::endpoint&, std::size_t, std::size_t) override {}
    void route(const ConnectionId&, detail::ConnectionState&) override {}
    void unroute(const ConnectionId&) override {}
    void retire(detail::ConnectionState&) override {}
    void request_flush(detail::ConnectionState&) override {}
    std::uint32_t add_timer(detail::ConnectionState&) override { return 0; }
    void set_timer(std::uint32_t, ngtcp2_tstamp) override {}
    void remove_timer(std::uint32_t) override {}

private:
    bool threaded_;
    mutable asio::io_context io_;  // on_owner_thread() asks it from a const member
    ServerConfig config_;
    std::shared_ptr<detail::OwnerInbox> inbox_ = std::make_shared<detail::OwnerInbox>(io_);
    std::vector<std::uint8_t> room_;
};

}  // namespace vyr::server::net::testing
