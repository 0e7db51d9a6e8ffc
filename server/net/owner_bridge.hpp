// Private: awaiting, from the application's thread, an operation that runs
// on the transport thread owning a connection.
//
// The operation (a coroutine over the connection's own waiters) is started
// on the owner through its inbox, so it is ordered after every call made
// before it; its result comes back by a post to the awaiting coroutine's
// executor. Cancelling the wait (awaitable operator||, a cancellation slot)
// is handed to the owner the same way and cancels the operation there, which
// then completes with operation_aborted as it would have on the owner.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "owner_inbox.hpp"

namespace vyr::server::net::detail {

template <class T>
struct BridgeState {
    asio::cancellation_signal signal;  // used on the owner's thread only
    std::optional<T> result;
    std::exception_ptr error;
};

template <class T>
asio::awaitable<void> run_bridged(std::shared_ptr<BridgeState<T>> bridge, asio::awaitable<T> operation) {
    try {
        T value = co_await std::move(operation);
        bridge->result.emplace(std::move(value));
    } catch (...) {
        bridge->error = std::current_exception();
    }
}

// Runs `operation` (not yet started) on `owner` and returns its result, or
// rethrows what it threw, on the caller's thread.
template <class T>
asio::awaitable<T> on_owner(std::shared_ptr<OwnerInbox> inbox, asio::any_io_executor owner,
                            asio::awaitable<T> operation) {
    auto bridge = std::make_shared<BridgeState<T>>();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto home =
                asio::prefer(asio::get_associated_executor(handler, owner), asio::execution::outstanding_work.tracked);
            auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([inbox, bridge](asio::cancellation_type type) {
                    inbox->push([bridge, type] { bridge->signal.emit(type); });
                });
            }
            inbox->push([bridge, owner, home, waiting, operation = std::move(operation)]() mutable {
                asio::co_spawn(owner, run_bridged<T>(bridge, std::move(operation)),
                               asio::bind_cancellation_slot(bridge->signal.slot(), [home, waiting](std::exception_ptr) {
                                   asio::post(home, [waiting] {
                                       auto resumed = std::move(**waiting);
                                       asio::get_associated_cancellation_slot(resumed).clear();
                                       std::move(resumed)();
                                   });
                               }));
            });
        },
        asio::use_awaitable);
    if (bridge->error) std::rethrow_exception(bridge->error);
    co_return std::move(*bridge->result);
}

}  // namespace vyr::server::net::detail
