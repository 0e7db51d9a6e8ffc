// Detached tasks on the network thread: whatever escapes one is logged and
// ends that task only.
#pragma once

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

namespace vyr::server {

// Logs what escaped a detached task; the task is over, nothing else is.
void log_task_failure(std::string_view task, std::exception_ptr failure) noexcept;

// Starts a detached task that ends only itself when something escapes it.
template <class Awaitable>
void spawn_detached(const asio::any_io_executor& executor, Awaitable task, std::string_view name) {
    asio::co_spawn(executor, std::move(task), [name](std::exception_ptr failure) { log_task_failure(name, failure); });
}

// As spawn_detached, and returns the signal that aborts the task at its next
// suspension point (emit asio::cancellation_type::terminal).
template <class Awaitable>
std::shared_ptr<asio::cancellation_signal> spawn_abortable(const asio::any_io_executor& executor, Awaitable task,
                                                           std::string_view name) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [name, signal](std::exception_ptr failure) {
                       log_task_failure(name, failure);
                   }));
    return signal;
}

}  // namespace vyr::server
