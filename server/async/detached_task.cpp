#include "async/detached_task.hpp"

#include <system_error>

#include <asio/error.hpp>

#include "log/log.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::transport";
}  // namespace

void log_task_failure(std::string_view task, std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        // An aborted task (its reader stopped at the connection's end) is
        // the normal way for it to go.
        if (error.code() == asio::error::operation_aborted) return;
        VYR_LOG_ERROR(log_target, "task ended by an unexpected failure")
            .field("task", task)
            .field("error", error.what());
    } catch (const std::exception& error) {
        VYR_LOG_ERROR(log_target, "task ended by an unexpected failure")
            .field("task", task)
            .field("error", error.what());
    } catch (...) {
        VYR_LOG_ERROR(log_target, "task ended by an unexpected failure").field("task", task).field("error", "unknown");
    }
}

}  // namespace vyr::server
