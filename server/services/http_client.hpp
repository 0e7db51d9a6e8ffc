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

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/worker_pool.hpp"
#include "protocol/expected.hpp"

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

// Where libcurl finds the CA certificates it verifies the backend against:
// its built-in bundle file, or else its built-in directory (Debian 12's
// libcurl-gnutls names only /etc/ssl/certs, which the ca-certificates package
// fills; libcurl merely recommends that package). Empty when it names neither.
std::string default_ca_certificates();

// Why every request to the HTTPS `url` would fail certificate verification
// before it is sent: the CA certificates at `path` (a bundle file or a
// directory of them) are missing, unreadable or empty. The error names the
// path. Plain HTTP needs none.
std::expected<void, std::string> check_ca_certificates(std::string_view url, const std::string& path);

// Logs one WARN under `log_target` when `url` is HTTPS and libcurl's CA
// certificates cannot serve it. The service still starts: libcurl reads them
// at each connection, so installing them later mends the calls without a
// restart.
void warn_without_ca_certificates(std::string_view log_target, std::string_view url);

// Runs `call` on the worker pool at once and then every `interval`, and hands
// each result to `on_result` on the coroutine's own executor (the network
// thread). The next call starts only after the previous result was handled,
// so two are never in flight; a call that overruns its slot is followed by the
// next one straight away. Runs until its io_context ends. `pool` must outlive
// that io_context's handlers.
template <class Call, class OnResult>
asio::awaitable<void> run_periodically(net::WorkerPool& pool, std::chrono::steady_clock::duration interval, Call call,
                                       OnResult on_result) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
        on_result(co_await pool.run([&call] { return call(); }));
        deadline = std::max(deadline + interval, std::chrono::steady_clock::now());
    }
}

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

}  // namespace vyr::server
