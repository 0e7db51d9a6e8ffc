// Handing one fan-out of datagrams to connections of other transport threads:
// one inbox task per recipient (a send on each Connection) against one task
// per thread for the whole fan-out (net::FanOutBatch), for N recipients
// spread over 1 or 3 other threads.
//
// No network: each other thread runs only an io_context, behind a stand-in
// for its endpoint, and its connections are states that never shook hands. A
// datagram to such a connection is checked and queued as to any connection
// (the queue's bounds apply; with one sender the queue stays full and drops
// that sender's oldest), and nothing is ever written.
//
// Each iteration hands every recipient one datagram and waits until the
// owners have queued them all: items_per_second is recipients handed over a
// second, end to end. "caller_ns" is the part spent on the calling thread
// (the front end's, which runs the session too), per recipient.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "net/connection_access.hpp"
#include "net/connection_state.hpp"
#include "net/fan_out_batch.hpp"
#include "net/owner_inbox.hpp"

namespace {

using namespace vyr::server;
using net::detail::ConnectionState;
using net::detail::OwnerInbox;

// A transport thread with nothing but its inbox: what a connection asks of
// its endpoint is answered without effect.
class InboxOnlyLink final : public net::detail::EndpointLink {
public:
    InboxOnlyLink() : thread_([this] { io_.run(); }) {}
    ~InboxOnlyLink() override {
        guard_.reset();
        thread_.join();
    }

    // Returns once the thread has run everything handed to it before.
    void wait_drained() {
        std::atomic<bool> done{false};
        inbox_->push([&done] {
            done.store(true, std::memory_order_release);
            done.notify_one();
        });
        done.wait(false, std::memory_order_acquire);
    }

    asio::io_context& io() override { return io_; }
    const net::ServerConfig& config() const override { return config_; }
    std::span<const std::uint8_t> reset_secret() const override { return {}; }
    void issue_cid(std::span<std::uint8_t>) override {}
    bool on_owner_thread() const override { return io_.get_executor().running_in_this_thread(); }
    bool threaded() const override { return true; }
    std::shared_ptr<OwnerInbox> inbox() override { return inbox_; }
    bool send(ConnectionState&, const asio::ip::udp::endpoint&, std::span<const std::uint8_t>, std::size_t) override {
        return true;
    }
    bool send_blocked(ConnectionState&) override { return false; }
    std::uint8_t* send_room(std::size_t bytes) override {
        room_.resize(bytes);
        return room_.data();
    }
    void send_commit(const asio::ip::udp::endpoint&, std::size_t, std::size_t) override {}
    void route(const net::ConnectionId&, ConnectionState&) override {}
    void unroute(const net::ConnectionId&) override {}
    void retire(ConnectionState&) override {}
    void request_flush(ConnectionState&) override {}
    std::uint32_t add_timer(ConnectionState&) override { return 0; }
    void set_timer(std::uint32_t, ngtcp2_tstamp) override {}
    void remove_timer(std::uint32_t) override {}

private:
    mutable asio::io_context io_;  // on_owner_thread() asks it from a const member
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    net::ServerConfig config_;
    std::shared_ptr<OwnerInbox> inbox_ = std::make_shared<OwnerInbox>(io_);
    std::vector<std::uint8_t> room_;
    std::thread thread_;
};

// `recipients` connections dealt round-robin to `threads` other threads, as
// the kernel's hash spreads clients.
struct Fanout {
    Fanout(std::size_t recipients, std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) links.push_back(std::make_unique<InboxOnlyLink>());
        const asio::ip::udp::endpoint local(asio::ip::make_address("127.0.0.1"), 4433);
        for (std::size_t i = 0; i < recipients; ++i) {
            const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"),
                                                 static_cast<std::uint16_t>(20'000 + i));
            auto state = std::make_shared<ConnectionState>(*links[i % threads], local, remote);
            connections.push_back(net::detail::ConnectionAccess::handle(std::move(state)));
        }
    }

    void wait_drained() {
        for (auto& link : links) link->wait_drained();
    }

    std::vector<std::unique_ptr<InboxOnlyLink>> links;
    std::vector<net::Connection> connections;  // dropped before the links
    // A snapshot datagram's size, shared by every recipient.
    net::SharedBytes payload = std::make_shared<const std::vector<std::uint8_t>>(120, std::uint8_t{0x5a});
};

template <class HandOver>
void run(benchmark::State& state, HandOver hand_over) {
    const auto recipients = static_cast<std::size_t>(state.range(0));
    Fanout fanout(recipients, static_cast<std::size_t>(state.range(1)));
    std::chrono::nanoseconds caller{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        hand_over(fanout);
        caller += std::chrono::steady_clock::now() - start;
        fanout.wait_drained();
    }
    const auto handed = static_cast<double>(state.iterations()) * static_cast<double>(recipients);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(recipients));
    state.counters["caller_ns"] = static_cast<double>(caller.count()) / handed;
}

void BM_FanOutOneTaskEach(benchmark::State& state) {
    run(state, [](Fanout& fanout) {
        for (const auto& connection : fanout.connections) {
            benchmark::DoNotOptimize(connection.send_datagram(fanout.payload, 7));
        }
    });
}
BENCHMARK(BM_FanOutOneTaskEach)->ArgsProduct({{16, 64, 256}, {1, 3}})->UseRealTime();

void BM_FanOutBatch(benchmark::State& state) {
    run(state, [](Fanout& fanout) {
        net::FanOutBatch batch;
        for (const auto& connection : fanout.connections) {
            benchmark::DoNotOptimize(batch.send_datagram(connection, fanout.payload, 7));
        }
        batch.flush();
    });
}
BENCHMARK(BM_FanOutBatch)->ArgsProduct({{16, 64, 256}, {1, 3}})->UseRealTime();

}  // namespace
