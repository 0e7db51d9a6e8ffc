// The small pool of threads for blocking work (file writes and renames,
// password hashing, name look-ups), so that the network thread never blocks.
//
//     WorkerPool pool(2);
//     auto bytes_written = co_await pool.run([&] { return write_file(path, bytes); });
//
// `run` executes the function on a pool thread and resumes the calling
// coroutine on its own executor (the network thread). An exception thrown by
// the function is rethrown in the coroutine. The function's captures must
// outlive the call, which holds for locals of the awaiting coroutine.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace vyr::server::net {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads = 2) : pool_(threads) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { pool_.join(); }

    template <typename F, typename R = std::invoke_result_t<F&>>
    asio::awaitable<R> run(F function) {
        std::exception_ptr failure;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool_, [&, handler = std::move(handler), work = std::move(work)]() mutable {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            function();
                        } else {
                            result.emplace(function());
                        }
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // The guard goes with the handler and ends on the
                    // caller's thread: this thread keeps no tracked copy of
                    // the caller's executor, whose end would count down work
                    // on a context that may be gone once the handler ran.
                    const auto executor =
                        asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
                    asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
                        work.reset();
                        std::move(handler)();
                    });
                });
            },
            asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }

    asio::thread_pool& pool() { return pool_; }

private:
    asio::thread_pool pool_;
};

}  // namespace vyr::server::net
