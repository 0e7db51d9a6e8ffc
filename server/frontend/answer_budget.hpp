// What the answers to clients' requests may hold in memory until their
// clients have read them, per network (an IPv4 /24 or an IPv6 /48,
// frontend/address_network.hpp) and in all.
//
// An answer is encoded once and kept, shared with the transport, until the
// client has acknowledged every byte of it; a client that asks and never
// reads keeps it for the 30 s the stall rule gives it, then for as long as
// its next connection does. A connection alone may hold only so much (the
// transport's `outbound_held_limit`), but keys and connections are free: 20
// connections of one address, each asking for a 1 MB container 30 times
// without reading, held 575 MiB. So every answer is charged to its
// connection's network from when it is made until it is read (or the
// stream or the connection is gone), and a request is answered only while
// there is room:
//
//   - its network holds less than `per_network` (32 MiB: two of the largest
//     cell answers, 16,776,978 bytes each, or 32 containers of 1 MB), and
//   - all networks together hold less than `in_all` (256 MiB, eight
//     networks at their bound), or its network holds nothing and all hold
//     less than twice that.
//
// One network is often many players: a household, a campus, everybody
// behind one carrier-grade NAT. So a network at its bound does not stop them
// all: what waits is the request of whoever holds the most. Up to twice the
// network's bound (`network_ceiling`, 64 MiB) a request is still answered
// when
//   - its address block (an IPv4 address, an IPv6 /64) holds less than its
//     own share, `per_block` (8 MiB: a quarter of the network's, for the
//     few households a network usually is), or
//   - its connection holds nothing: a player holding nothing unread is
//     answered whatever its co-users of the address hold.
// A client that reads what it asked for holds nothing between requests, so
// a slow or non-reading co-user delays only its own requests. Each
// connection waits in a queue of its own; when answers are read, every
// waiting connection of the network that now has room is woken, so nobody
// waits behind another's requests.
//
// The room is checked, the answer made and encoded and its bytes charged
// with nothing awaited in between, so at most one answer passes a bound, by
// its own size: a network holds at most 64 MiB + one answer, all of them at
// most 512 MiB + one answer. What remains: a network's requests beyond its
// own bound are delayed once it holds 64 MiB, which takes at least three
// connections holding an answer each (one filling 32 MiB, two more with a
// 16 MiB cell answer), or some 32 holding a 1 MB container each, besides
// the reading players; other networks are delayed only once eight networks
// fill 256 MiB, or four of them reach their ceiling, and then, one answer
// each, the next 256 MiB (16 more networks with full-cell answers, hundreds
// with containers), and even then a request waits only until the stall rule
// closes the non-readers. An answer larger than the bounds (an actor roster
// that three networks filled can encode past 32 MiB) is made when there is
// room, and is read in full; no answer is ever too large to be given.
//
// Memory: one entry per network, address block and connection holding an
// answer or waiting for room, about 200 bytes with a connection's queue, so
// never more than there are requests. Single-threaded: used only on the
// network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/waiter_queue.hpp"
#include "base/address_key.hpp"
#include "log/line_limiter.hpp"

namespace vyr::server {

struct AnswerLimits {
    std::size_t per_network = 32ull << 20;
    std::size_t per_block = 8ull << 20;
    std::size_t in_all = 256ull << 20;

    std::size_t network_ceiling() const { return 2 * per_network; }
};

// Whom an answer is charged to: the asking connection, its address block
// and its network. A network that is no address (an in-process caller, or a
// test that builds a connection by hand) is never limited: nothing outside
// chose it.
struct AnswerSource {
    AddressBlock network;
    AddressBlock block;
    std::uint64_t connection = 0;

    static AnswerSource of(std::string_view address, std::uint64_t connection);
};

class AnswerBudget {
public:
    using Limits = AnswerLimits;

    // An answer's bytes, charged until it goes.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        ~Charge() { release(); }

        bool holds() const { return budget_ != nullptr; }
        void release();

    private:
        friend class AnswerBudget;
        Charge(AnswerBudget* budget, const AnswerSource& source, std::size_t bytes)
            : budget_(budget), source_(source), bytes_(bytes) {}

        AnswerBudget* budget_ = nullptr;
        AnswerSource source_;
        std::size_t bytes_ = 0;
    };

    explicit AnswerBudget(asio::any_io_executor executor, Limits limits = {});
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // Whether an answer for `source` may be made now.
    bool has_room(const AnswerSource& source) const;
    // Completes once `source` has room, at once when it has. The caller
    // checks `has_room` again when it has awaited anything since, and gives
    // up the room with `pass_on` when it will not use it.
    asio::awaitable<void> wait_for_room(const AnswerSource& source);
    // Charges an answer of `bytes` to `source` until the charge goes.
    Charge charge(const AnswerSource& source, std::size_t bytes);
    // Wakes the waiters of `source`'s network that have room: for a waiter
    // that was woken and will not answer after all.
    void pass_on(const AnswerSource& source);

    std::size_t held(const AddressBlock& network) const;
    std::size_t held() const { return held_; }
    std::size_t networks() const { return networks_.size(); }
    std::size_t waiting() const;
    const Limits& limits() const { return limits_; }

private:
    struct Network {
        std::size_t held = 0;
        std::vector<std::uint64_t> waiting;  // connections, in the order they began to wait
    };
    struct Connection {
        Connection(const AnswerSource& of, const asio::any_io_executor& executor) : source(of), waiters(executor) {}
        AnswerSource source;
        std::size_t held = 0;
        std::size_t waiting = 0;  // parked in `waiters`
        net::WaiterQueue waiters;
    };

    std::size_t held_by_block(const AddressBlock& block) const;
    std::size_t held_by_connection(std::uint64_t connection) const;
    Connection& connection_entry(const AnswerSource& source);
    void add(const AnswerSource& source, std::size_t bytes);
    void release(const AnswerSource& source, std::size_t bytes);
    void wake_network(const AddressBlock& network);
    void wake_if_room(std::uint64_t connection);
    void drop_if_idle(const AnswerSource& source);
    void note_delay(const AnswerSource& source);

    asio::any_io_executor executor_;
    Limits limits_;
    std::unordered_map<AddressBlock, Network> networks_;
    std::unordered_map<AddressBlock, std::size_t> blocks_;
    std::unordered_map<std::uint64_t, Connection> connections_;
    std::size_t held_ = 0;
    // One line a minute server-wide tells that answers wait.
    log::LineLimiter<1> delay_lines_{log::LineBudget{1, std::chrono::seconds(60)}};
};

}  // namespace vyr::server
