// A first-in, first-out mutex for coroutines on the network thread.
//
//     auto guard = co_await mutex.lock();   // suspends, never blocks the thread
//     co_await run_blocking(pool, write_file);  // may be held across waits
//     // released when `guard` goes out of scope
//
// Waiters get the lock in the order they asked for it; unlocking hands it to
// the next waiter directly, so nobody can overtake. A waiter cancelled while
// queued leaves the queue without taking the lock.
// Single-threaded: lock and release only on the thread that runs the executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "async/waiter_queue.hpp"

namespace vyr::server::net {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        void release() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    explicit AsyncMutex(asio::any_io_executor executor) : waiters_(std::move(executor)) {}

    asio::awaitable<Guard> lock() {
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        // unlock() keeps `locked_` set and hands ownership to us.
        co_await waiters_.async_wait(asio::use_awaitable);
        co_return Guard(this);
    }

    Guard try_lock() {
        if (locked_) return Guard();
        locked_ = true;
        return Guard(this);
    }

    bool is_locked() const { return locked_; }

private:
    void unlock() {
        if (!waiters_.wake_one()) locked_ = false;
    }

    bool locked_ = false;
    WaiterQueue waiters_;
};

}  // namespace vyr::server::net
