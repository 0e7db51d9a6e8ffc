// A queue of suspended asynchronous operations, woken later from the network
// thread. It is the building block of every awaitable of the endpoint and of
// AsyncMutex: an operation parks its completion handler here, something else
// wakes one or all of them, and each wakes with an error code:
// success, or asio::error::operation_aborted when the operation was cancelled
// through its cancellation slot (for instance by awaitable operator||).
//
// Single-threaded: use it only from the thread that runs its executor.
#pragma once

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace vyr::server::net {

class WaiterQueue {
public:
    explicit WaiterQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    WaiterQueue(const WaiterQueue&) = delete;
    WaiterQueue& operator=(const WaiterQueue&) = delete;
    // Pending handlers are destroyed without running; for coroutines this
    // destroys their frames, which is what an ending io_context does too.
    ~WaiterQueue() = default;

    // Suspends until woken; completes with void(std::error_code).
    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>([this](auto handler) { park(std::move(handler)); },
                                                                  token);
    }

    std::size_t size() const { return waiters_.size(); }
    bool empty() const { return waiters_.empty(); }

    // Wakes the longest-waiting operation; false when none waits.
    bool wake_one() {
        if (waiters_.empty()) return false;
        auto waiter = std::move(waiters_.front());
        waiters_.erase(waiters_.begin());
        waiter->complete({});
        return true;
    }

    void wake_all() {
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& waiter : waiters) waiter->complete({});
    }

private:
    struct Waiter {
        std::uint64_t id = 0;
        virtual ~Waiter() = default;
        virtual void complete(std::error_code ec) = 0;
    };

    template <typename Handler>
    struct HandlerWaiter final : Waiter {
        using WorkExecutor =
            decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::any_io_executor>>(),
                                  asio::execution::outstanding_work.tracked));
        Handler handler;
        WorkExecutor work;

        HandlerWaiter(Handler h, const asio::any_io_executor& fallback)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler, fallback),
                                asio::execution::outstanding_work.tracked)) {}

        void complete(std::error_code ec) override {
            asio::get_associated_cancellation_slot(handler).clear();
            // Never run the handler inline: the waker may be deep inside the
            // QUIC library's callbacks.
            asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
    };

    template <typename Handler>
    void park(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler), executor_);
        const std::uint64_t id = ++last_id_;
        waiter->id = id;
        if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        }
        waiters_.push_back(std::move(waiter));
    }

    void cancel(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->id != id) continue;
            auto waiter = std::move(*it);
            waiters_.erase(it);
            waiter->complete(asio::error::operation_aborted);
            return;
        }
    }

    asio::any_io_executor executor_;
    std::vector<std::unique_ptr<Waiter>> waiters_;
    std::uint64_t last_id_ = 0;
};

}  // namespace vyr::server::net
