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
// A request finding no room waits, unanswered, until its network's or
// everybody's clients have read enough; it is never refused, and nobody is
// closed for it. The room is checked, the answer made and encoded and its
// bytes charged with nothing awaited in between, so at most one answer
// passes a bound, by its own size: a network holds at most 32 MiB + one
// answer, all of them at most 512 MiB + one answer. A non-reading network
// delays only its own requests; to delay another network's, the non-readers
// must fill 256 MiB (eight networks) and then, one answer each, the next
// 256 MiB (16 more networks with full-cell answers, hundreds with
// containers), and even then a request waits only until the stall rule
// closes them. An honest client that reads what it asked for holds nothing
// between requests and is answered at once. An answer larger than the
// bounds (an actor roster that three networks filled can encode past
// 32 MiB) is made when its network holds less than the bound, and is read
// in full; no answer is ever too large to be given.
//
// Memory: one entry per network holding an answer or waiting for room,
// about 150 bytes with its queue, so never more than there are requests.
// Single-threaded: used only on the network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/waiter_queue.hpp"
#include "base/address_key.hpp"
#include "log/line_limiter.hpp"

namespace vyr::server {

struct AnswerLimits {
    std::size_t per_network = 32ull << 20;
    std::size_t in_all = 256ull << 20;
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
        Charge(AnswerBudget* budget, const AddressBlock& network, std::size_t bytes)
            : budget_(budget), network_(network), bytes_(bytes) {}

        AnswerBudget* budget_ = nullptr;
        AddressBlock network_;
        std::size_t bytes_ = 0;
    };

    explicit AnswerBudget(asio::any_io_executor executor, Limits limits = {});
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // Whether an answer for `network` may be made now. A network that is no
    // address (an in-process caller) always may: nothing outside chose it.
    bool has_room(const AddressBlock& network) const;
    // Completes once `network` has room, at once when it has. The caller
    // checks `has_room` again when it has awaited anything since, and gives
    // up the room with `pass_on` when it will not use it.
    asio::awaitable<void> wait_for_room(const AddressBlock& network);
    // Charges an answer of `bytes` to `network` until the charge goes.
    Charge charge(const AddressBlock& network, std::size_t bytes);
    // Wakes the next waiter of `network` when there is room: for a waiter
    // that was woken and will not answer after all.
    void pass_on(const AddressBlock& network);

    std::size_t held(const AddressBlock& network) const;
    std::size_t held() const { return held_; }
    std::size_t networks() const { return entries_.size(); }
    std::size_t waiting() const;
    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        explicit Entry(const asio::any_io_executor& executor) : waiters(executor) {}
        std::size_t held = 0;
        std::size_t waiting = 0;  // parked in `waiters`
        net::WaiterQueue waiters;
    };

    bool has_room(const AddressBlock& network, std::size_t network_held) const;
    void release(const AddressBlock& network, std::size_t bytes);
    void wake_one_if_room(const AddressBlock& network);
    void drop_if_idle(const AddressBlock& network);
    void note_delay(const AddressBlock& network);

    asio::any_io_executor executor_;
    Limits limits_;
    std::unordered_map<AddressBlock, Entry> entries_;
    std::unordered_set<AddressBlock> waiting_networks_;
    std::size_t held_ = 0;
    // One line a minute server-wide tells that answers wait.
    log::LineLimiter<1> delay_lines_{log::LineBudget{1, std::chrono::seconds(60)}};
};

}  // namespace vyr::server
