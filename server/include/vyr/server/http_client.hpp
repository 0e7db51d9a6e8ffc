// A small blocking HTTPS client for the two calls the server makes to the
// service backend (registry heartbeat and attestation key), plus the URL and
// answer helpers both callers share.
//
// Calls block for up to the time-out, so callers run them on a worker pool
// and never on the network thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/require.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "vyr/expected.hpp"

namespace vyr::server {

// Both backend calls share these limits.
inline constexpr std::chrono::milliseconds backend_request_timeout{10'000};
// Answers from the backend are a few dozen bytes; anything far larger is refused
// rather than buffered.
inline constexpr std::size_t backend_max_answer_bytes = 64 * 1024;

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the status line arrived but the body could not be read whole
    // (too large, connection lost, time-out mid-body). The text describes why.
    std::optional<std::string> body_error;
};

class HttpClient {
public:
    // Builds a client whose every request ends after `timeout` in total. The
    // error is a description of why the client could not be built.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(
        std::chrono::milliseconds timeout = backend_request_timeout,
        std::size_t max_answer_bytes = backend_max_answer_bytes);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Plain GET without authentication.
    std::expected<HttpResponse, std::string> get(const std::string& url);
    // POST of a JSON body with `bearer_token` in the Authorization header.
    std::expected<HttpResponse, std::string> post_json(const std::string& url, std::string_view bearer_token,
                                                       const std::string& body);

private:
    HttpClient(void* handle, std::chrono::milliseconds timeout, std::size_t max_answer_bytes);
    std::expected<HttpResponse, std::string> perform(const std::string& url, const void* headers);

    void* handle_;  // CURL*, reused so the connection to the backend is kept
    std::chrono::milliseconds timeout_;
    std::size_t max_answer_bytes_;
    std::mutex mutex_;  // one transfer at a time per handle
};

// Where the backend services run: timers and results on the network thread's
// io_context, the blocking calls on a worker pool.
struct BackendExecutors {
    asio::io_context::executor_type network;
    asio::any_io_executor blocking;
};

// Runs `call` on the worker pool at once and then every `interval`, and hands
// each result to `on_result` on the network thread. A call never starts before
// the previous one has been handled, so two are never in flight; a call that
// overruns its slot is followed by the next one straight away. Runs until the
// io_context ends.
template <class Call, class OnResult>
void run_periodically(const BackendExecutors& executors, std::chrono::steady_clock::duration interval, Call call,
                      OnResult on_result);

// The text with Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view text);

// The URL of `path` (which starts with "/") on the backend at `base`: trailing
// "/" of the base are dropped, and "/api/v1" is inserted unless the base
// already ends in it (exact, case-sensitive).
std::string backend_api_url(std::string_view base, std::string_view path);

// "503 Service Unavailable": the status code and its standard reason phrase
// (just the code when it has none).
std::string status_text(long status);

// Parses an answer body as a JSON object; the error is the parser's own
// description.
std::expected<nlohmann::json, std::string> parse_json_object(std::string_view body);

namespace detail {

template <class Call, class OnResult>
class PeriodicCall : public std::enable_shared_from_this<PeriodicCall<Call, OnResult>> {
public:
    PeriodicCall(const BackendExecutors& executors, std::chrono::steady_clock::duration interval, Call call,
                 OnResult on_result)
        : timer_(executors.network),
          network_(executors.network),
          blocking_(executors.blocking),
          interval_(interval),
          call_(std::move(call)),
          on_result_(std::move(on_result)) {}

    void start() {
        timer_.expires_at(std::chrono::steady_clock::now());
        arm();
    }

private:
    void arm() {
        timer_.async_wait([self = this->shared_from_this()](const std::error_code& ec) {
            if (!ec) self->run_call();
        });
    }

    void run_call() {
        // The tracked executor keeps the io_context running while the call
        // blocks on the pool, so its result always has a thread to land on.
        auto network = asio::require(network_, asio::execution::outstanding_work.tracked);
        asio::post(blocking_, [self = this->shared_from_this(), network]() {
            auto result = self->call_();
            asio::post(network, [self, result = std::move(result)]() mutable {
                self->on_result_(std::move(result));
                self->schedule_next();
            });
        });
    }

    void schedule_next() {
        const auto now = std::chrono::steady_clock::now();
        timer_.expires_at(std::max(timer_.expiry() + interval_, now));
        arm();
    }

    asio::steady_timer timer_;
    asio::io_context::executor_type network_;
    asio::any_io_executor blocking_;
    std::chrono::steady_clock::duration interval_;
    Call call_;
    OnResult on_result_;
};

}  // namespace detail

template <class Call, class OnResult>
void run_periodically(const BackendExecutors& executors, std::chrono::steady_clock::duration interval, Call call,
                      OnResult on_result) {
    std::make_shared<detail::PeriodicCall<Call, OnResult>>(executors, interval, std::move(call), std::move(on_result))
        ->start();
}

}  // namespace vyr::server
