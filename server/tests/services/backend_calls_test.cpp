// The announcer, the key refresher and the HTTP client against a small
// HTTP/1.1 responder on 127.0.0.1.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "log/log.hpp"
#include "protocol/identity.hpp"
#include "protocol/primitives.hpp"
#include "services/attestation_key.hpp"
#include "services/http_client.hpp"
#include "services/registry_announcer.hpp"

namespace vyr::server {
namespace {

using namespace std::chrono_literals;

// One request as handle() parsed it. Header values keep their own case and the space after the
// colon; header() strips that space on lookup.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::string> headers;  // "name: value" with the name in lower case
    std::string body;

    // Pass `name` in lower case, since handle() lower-cases only the stored names. The colon must
    // follow the name directly, so asking for "content" does not match "content-type: ...". The
    // first match wins, and an absent header gives the same empty string as one without a value.
    std::string header(std::string_view name) const {
        for (const auto& h : headers) {
            if (h.starts_with(name) && h.size() > name.size() && h[name.size()] == ':') {
                std::string_view value = std::string_view(h).substr(name.size() + 1);
                while (value.starts_with(' ')) value.remove_prefix(1);
                return std::string(value);
            }
        }
        return {};
    }
};

// A blocking HTTP/1.1 responder: one request per connection, answered with
// the next scripted raw response (the last one repeats), then closed.
class TestBackend {
public:
    // `responses` needs at least one entry, because handle() uses size() - 1 as the last index.
    explicit TestBackend(std::vector<std::string> responses) : responses_(std::move(responses)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname() reads back below, so the
        // tests need no fixed port number.
        addr.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last: serve() uses the listener, and the members declared after thread_ (the
        // mutex, the condition variable and the request list) exist by the time the constructor
        // body runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestBackend() {
        // serve() sees the flag after at most one 20 ms poll when it is idle. The listener is
        // closed only after the join, so the thread never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits until `count` requests have arrived; returns what arrived.
    std::vector<ReceivedRequest> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The wait can end by timeout with fewer requests, or find more than `count`, so callers
        // check the size of the result before indexing it. The list is copied under the lock, as
        // the server thread may still be appending.
        cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
        return requests_;
    }
    std::size_t request_count() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    // Status and reason end up in the client's error text: 503 with "Service Unavailable" is
    // reported as "the backend answered 503 Service Unavailable". Content-Length is computed from
    // `body`, so a script cannot get it wrong.
    static std::string json_answer(int status, std::string_view reason, std::string_view body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
               "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }

private:
    // Connections are served one after another on this thread, which makes the order of requests_
    // the order in which the scripted responses are used.
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_; a bare accept would block until
            // another client came. A timeout (0) and an error (-1) are both just tried again.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }

    // Reads one request, records it, then answers it. serve() closes the descriptor afterwards on
    // every path, so the early returns here need no cleanup.
    void handle(int fd) {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        // TCP may deliver the headers in pieces, so the whole buffer is searched again after each
        // read. A peer that closes before the blank line leaves no record and uses up no scripted
        // response.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        ReceivedRequest request;
        std::size_t line_start = 0;
        bool first = true;
        while (line_start < header_end) {
            // This search always succeeds: the last header line ends in the "\r\n" that begins at
            // header_end itself. line_start then becomes header_end + 2 and the loop stops.
            std::size_t line_end = data.find("\r\n", line_start);
            std::string line = data.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                // For "POST /api/v1/servers/heartbeat HTTP/1.1" the first space is at 4 and the
                // last at 30, so the target is the 25 characters starting at 5.
                const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
                request.method = line.substr(0, sp1);
                request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                first = false;
                continue;
            }
            const auto colon = line.find(':');
            // Only the part before the colon is lower-cased; a value such as "Bearer secret-token"
            // must keep its case for the tests to compare it. Without a colon `colon` is npos, and
            // the second condition stops the loop at the end of the line.
            for (std::size_t i = 0; i < colon && i < line.size(); ++i)
                line[i] = static_cast<char>(std::tolower(line[i]));
            request.headers.push_back(line);
        }
        const std::string length = request.header("content-length");
        // A request without the header, as a GET may be, counts as having no body, so the read
        // loop below is skipped.
        const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
        // Part or all of the body may have arrived along with the headers. The 4 skips the
        // "\r\n\r\n".
        request.body = data.substr(header_end + 4);
        while (request.body.size() < body_size) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A peer that closes early still gets its request recorded, with the body as far as it
            // came.
            if (n <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        std::string response;
        {
            std::lock_guard lock(mutex_);
            // Taken before the push, so the count is the zero-based number of this request. With
            // two responses, requests 0, 1, 2 and 3 get responses 0, 1, 1 and 1.
            const std::size_t index = std::min(requests_.size(), responses_.size() - 1);
            response = responses_[index];
            requests_.push_back(std::move(request));
        }
        // Waiters wake before the answer is sent. A test that has seen the request therefore
        // cannot assume the client has handled the answer, which is why the tests go on to poll
        // the log or the key cache with eventually().
        cv_.notify_all();
        if (response.empty()) {
            // Hold the connection open without answering, so the client times out.
            pollfd p{fd, POLLIN, 0};
            // At most 100 polls of 20 ms, about two seconds, which is far longer than the 200 ms
            // timeout of the test that uses this. Once the client hangs up, poll returns at once
            // and the remaining rounds pass quickly.
            for (int i = 0; i < 100 && !stop_; ++i) ::poll(&p, 1, 20);
            return;
        }
        std::string_view rest = response;
        while (!rest.empty()) {
            // send() may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error return; without it SIGPIPE would end
            // the test process.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::vector<std::string> responses_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor writes it while the server thread reads it without taking
    // mutex_.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_. It only grows, and its size also selects the next scripted response.
    std::vector<ReceivedRequest> requests_;
};

// The network thread and the worker pool of the services.
class ServiceThreads {
public:
    // The work guard keeps run() from returning while no handler is queued, which would otherwise
    // end the network thread before a test had posted anything.
    ServiceThreads() : work_(asio::make_work_guard(io_)), network_([this] { io_.run(); }) {}
    ~ServiceThreads() {
        // stop() makes run() return despite the work guard and any timers still pending; handlers
        // that have not run by then are not run. After the join no service handler executes any
        // more, so tests leave the scope of this object before they judge the final log.
        io_.stop();
        network_.join();
    }
    asio::any_io_executor network() { return io_.get_executor(); }
    net::WorkerPool& pool() { return pool_; }

    // Runs `probe` on the network thread until it returns true or time runs out.
    bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::promise<bool> result;
            // Capturing locals by reference works because get() below waits for this handler
            // before the round ends. The probe runs between the services' own handlers on that
            // thread, never in the middle of one.
            asio::post(io_, [&] { result.set_value(probe()); });
            if (result.get_future().get()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    // The order of these members matters: the thread is declared last, so it starts once the
    // context, guard and pool exist. Destruction runs the other way, and the pool goes while the
    // context its jobs may post to is still there.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    net::WorkerPool pool_{2};  // joined before the io_context goes
    std::thread network_;
};

// Keeps order and duplicates, as the tests count repeated lines and compare their sequence.
std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
}

AnnouncerContext test_context() {
    auto profile = std::make_shared<HeartbeatProfile>();
    profile->name = "Loopback";
    profile->server_version = server_version_text();
    return {"127.0.0.1:27015", profile, std::make_shared<std::atomic<std::size_t>>(2)};
}

// The 15 s here does not pace the tests: they pass 20 or 30 ms to start_heartbeat themselves. At
// 15 s a wait for three beats would run into the 10 s limit of wait_for().
HeartbeatSettings test_settings(const TestBackend& backend) {
    return {heartbeat_url(backend.base_url()), "secret-token", "127.0.0.1:27015", 15s};
}

TEST(HttpClient, RefusesRedirectsAndOversizedAnswers) {
    // The second body is one byte over the limit: 65537 spaces against the 65536 named in the
    // expected error.
    TestBackend backend({
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n",
        TestBackend::json_answer(200, "OK", std::string(backend_max_answer_bytes + 1, ' ')),
    });
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto redirected = registry::send(**client, heartbeat_url(backend.base_url()), "t", "{}");
    ASSERT_FALSE(redirected.has_value());
    // The 302 itself is reported as the failure, which shows that the client did not go on to the
    // Location address.
    EXPECT_EQ(redirected.error(), "the backend answered 302 Found");
    EXPECT_EQ(backend.request_count(), 1u);

    auto oversized = fetch_attestation_key(**client, *attestation_key_url(backend.base_url(), ""));
    ASSERT_FALSE(oversized.has_value());
    EXPECT_EQ(oversized.error(), "the backend's answer could not be read: the answer is larger than 65536 bytes");
}

TEST(HttpClient, FailureWithoutAnAnswerUsesTheClientsDescription) {
    TestBackend backend({""});  // never answers
    // Well below the two seconds for which the backend holds the connection, so the client's own
    // timeout ends the call and not a closed connection.
    auto client = HttpClient::create(200ms);
    ASSERT_TRUE(client.has_value());
    auto outcome = fetch_attestation_key(**client, backend.base_url());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("timed out"), std::string::npos) << outcome.error();

    auto refused = (*client)->post_json(backend.base_url(), "bad\r\nX-Injected: 1", "{}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the bearer token contains control characters");
    // Still the one request that timed out: the token with a line break was refused before
    // anything was sent. Sent as it stands, it would have added a header line of its own.
    EXPECT_EQ(backend.request_count(), 1u);
}

TEST(RegistryAnnouncer, SendsTheHeartbeatWithTheBearerToken) {
    TestBackend backend({TestBackend::json_answer(200, "OK", R"({"listed":true})")});
    // Declared outside the block, so the log can be read after ServiceThreads has joined its
    // threads and no new lines arrive from them.
    log::Capture log;
    {
        ServiceThreads threads;
        auto client = HttpClient::create();
        ASSERT_TRUE(client.has_value());
        AnnouncerContext context = test_context();
        // Built from the same context that the announcer gets, so the comparison covers what is
        // sent and not the details of the body's format.
        const std::string expected_body = heartbeat_body(context, "127.0.0.1:27015");
        registry::start_heartbeat(test_settings(backend), context, *client, 30ms, threads.network(), threads.pool());

        const auto requests = backend.wait_for(3);
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/v1/servers/heartbeat");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_EQ(requests[0].body, expected_body);
        EXPECT_TRUE(threads.eventually([&] { return matching(log.lines(), "accepted").size() >= 3; }));
    }
    const auto accepted = matching(log.lines(), "registry heartbeat accepted");
    ASSERT_GE(accepted.size(), 3u);
    // The first acceptance is logged at INFO and an unchanged one after it at DEBUG, so a steady
    // heartbeat does not fill the log.
    EXPECT_EQ(accepted[0], "INFO vyr_server::registry: registry heartbeat accepted listed=true");
    EXPECT_EQ(accepted[1], "DEBUG vyr_server::registry: registry heartbeat accepted listed=true");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST(RegistryAnnouncer, LogsRejectionOnceAtWarnThenAtDebug) {
    TestBackend backend({
        TestBackend::json_answer(401, "Unauthorized", "{}"),
        TestBackend::json_answer(401, "Unauthorized", "{}"),
        TestBackend::json_answer(503, "Service Unavailable", ""),
        TestBackend::json_answer(200, "OK", R"({"listed":false})"),
        TestBackend::json_answer(200, "OK", R"({"listed":true})"),
        TestBackend::json_answer(503, "Service Unavailable", ""),
    });
    log::Capture log;
    {
        ServiceThreads threads;
        auto client = HttpClient::create();
        ASSERT_TRUE(client.has_value());
        registry::start_heartbeat(test_settings(backend), test_context(), *client, 20ms, threads.network(),
                                  threads.pool());
        ASSERT_GE(backend.wait_for(6).size(), 6u);
        EXPECT_TRUE(threads.eventually([&] { return matching(log.lines(), "registry heartbeat").size() >= 6; }));
    }
    const auto lines = matching(log.lines(), "registry heartbeat");
    ASSERT_GE(lines.size(), 6u);
    // The level follows changes of the listed state, not of the error. The first 401 warns; the
    // second 401 and the 503 stay at DEBUG although the error text differs. listed=true is a
    // change and gives INFO, so the 503 after it warns again.
    const std::vector<std::string> expected{
        "WARN vyr_server::registry: registry heartbeat failed, will retry error=the backend rejected this server's "
        "token",
        "DEBUG vyr_server::registry: registry heartbeat failed, will retry error=the backend rejected this server's "
        "token",
        "DEBUG vyr_server::registry: registry heartbeat failed, will retry error=the backend answered 503 Service "
        "Unavailable",
        // a failure already counted as not listed
        "DEBUG vyr_server::registry: registry heartbeat accepted listed=false",
        "INFO vyr_server::registry: registry heartbeat accepted listed=true",
        "WARN vyr_server::registry: registry heartbeat failed, will retry error=the backend answered 503 Service "
        "Unavailable",
    };
    // The last scripted 503 repeats, so a seventh beat may already have been logged; only the
    // first six lines are fixed.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected);
}

TEST(RegistryAnnouncer, SpawnWithoutBaseUrlSendsNothing) {
    TestBackend backend({TestBackend::json_answer(200, "OK", R"({"listed":true})")});
    log::Capture log;
    {
        ServiceThreads threads;
        // A base_url of blanks alone counts as not set. The call after it has a working URL but
        // has announcing switched off, so each call covers a different reason to stay silent.
        registry::spawn({true, "  ", "token", "", 15}, test_context(), threads.network(), threads.pool());
        registry::spawn({false, backend.base_url(), "token", "", 15}, test_context(), threads.network(),
                        threads.pool());
        // Nothing signals that a request was not sent, so this pause gives an unwanted first beat
        // time to reach the backend.
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(backend.request_count(), 0u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN vyr_server::registry: registry announce is on but no base_url is set, so this server "
                  "will not publish itself",
                  "DEBUG vyr_server::registry: registry announce is off"}));
}

TEST(RegistryAnnouncer, SpawnStartsWithAnImmediateBeat) {
    TestBackend backend({TestBackend::json_answer(200, "OK", R"({"listed":true})")});
    log::Capture log;
    {
        ServiceThreads threads;
        // The URL already ends in "/api/v1/", and the expected log line shows the path is not
        // doubled. The blanks around the token must be gone from the header.
        registry::spawn({true, backend.base_url() + "/api/v1/", " token ", "", 60}, test_context(), threads.network(),
                        threads.pool());
        // With an interval of 60 s and a wait of 5 s, only a beat sent right at the start can
        // arrive in time.
        const auto requests = backend.wait_for(1, 5s);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("authorization"), "Bearer token");
    }
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "INFO vyr_server::registry: registry announce enabled url=" + backend.base_url() +
                                  "/api/v1/servers/heartbeat address=127.0.0.1:27015 interval_secs=60");
}

TEST(AttestationKeyRefresher, InstallsTheFetchedKeyAndKeepsItOnFailure) {
    const std::string first = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string second = "HxwdGhsYGRYXFBUSExAREA4PDA0KCwgJBgcEBQIDAAE=";
    // A success, a failure, then a success with a different key: the cache can only end up with
    // the second key if refreshing goes on after the 500.
    TestBackend backend({
        TestBackend::json_answer(200, "OK", R"({"publicKey":")" + first + R"("})"),
        TestBackend::json_answer(500, "Internal Server Error", ""),
        TestBackend::json_answer(200, "OK", R"({"publicKey":")" + second + R"("})"),
    });
    log::Capture log;
    auto cache = std::make_shared<AttestationKeyCache>();
    EXPECT_EQ(cache->current(), std::nullopt);
    {
        ServiceThreads threads;
        auto client = HttpClient::create();
        ASSERT_TRUE(client.has_value());
        attestation_key::start_refresh(*client, *attestation_key_url(backend.base_url(), ""), 20ms, cache,
                                       threads.network(), threads.pool());
        ASSERT_GE(backend.wait_for(3).size(), 3u);
        // Three requests are already recorded, so these waits return at once, and index 0 is the
        // very first fetch.
        EXPECT_EQ(backend.wait_for(1)[0].target, "/api/v1/kernel/attestation-key");
        EXPECT_EQ(backend.wait_for(1)[0].method, "GET");
        EXPECT_TRUE(threads.eventually([&] { return cache->current() == decode_attestation_key(second).value(); }));
    }
    const auto lines = matching(log.lines(), "kernel attestation key");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO vyr_server::attestation_key: kernel attestation key refreshed");
    EXPECT_EQ(lines[1],
              "WARN vyr_server::attestation_key: kernel attestation key fetch failed, keeping the previous key and "
              "retrying in an hour "
              "error=the backend answered 500 Internal Server Error");
    EXPECT_EQ(lines[2], "INFO vyr_server::attestation_key: kernel attestation key refreshed");
}

// The backend's signing key, and attestations signed with it.
struct BackendSigner {
    protocol::PublicKey public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

    // The key pair follows entirely from the seed byte, so signers made with 21 and 22 differ from
    // each other but are the same in every run. sodium_init() returns 1 when it was initialised
    // before, which is why the check is not for 0.
    explicit BackendSigner(std::uint8_t seed_byte) {
        EXPECT_GE(sodium_init(), 0);
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    }

    std::string public_key_base64() const {
        // The length macro includes the terminating zero: 32 bytes make 44 characters, so the
        // array has 45. Returning `text` as a string relies on that zero.
        char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, public_key.data(), public_key.size(), sodium_base64_VARIANT_ORIGINAL);
        return text;
    }

    // An account attestation for `player`, meant for the server `audience`.
    protocol::Bytes attest(const protocol::PublicKey& player, const protocol::PublicKey& audience) const {
        // The order of the fields is the format that verify_kernel_attestation reads: label,
        // version, account, audience, player, two times, then the name with its length before it.
        // The test fills player and audience with different bytes, so swapping the two would be
        // noticed.
        protocol::Bytes doc(protocol::attestation_label.begin(), protocol::attestation_label.end());
        doc.push_back(protocol::attestation_version);
        protocol::write_raw(doc, protocol::AccountId{7});
        protocol::write_raw(doc, audience);
        protocol::write_raw(doc, player);
        protocol::write_u64(doc, 1'700'000'000);
        protocol::write_u64(doc, 1'700'003'600);
        const std::string name = "Wanderer";
        // "Wanderer" gives a length of 8, written as 16 bits ahead of the characters.
        protocol::write_u16(doc, static_cast<std::uint16_t>(name.size()));
        doc.insert(doc.end(), name.begin(), name.end());
        protocol::Signature signature{};
        // The signature covers everything written so far and is appended only afterwards, so it
        // must remain the last field. The null argument skips the length output, as an Ed25519
        // signature always has 64 bytes.
        crypto_sign_detached(signature.data(), nullptr, doc.data(), doc.size(), secret.data());
        protocol::write_raw(doc, signature);
        return doc;
    }
};

TEST(AttestationKeyRefresher, FetchedKeyVerifiesTheBackendsAccountAttestations) {
    const BackendSigner backend_key(21), impostor(22);
    // The key is sent with a blank on either side inside the JSON string, so the test passes only
    // if these are trimmed before decoding.
    TestBackend backend(
        {TestBackend::json_answer(200, "OK", R"({"publicKey":" )" + backend_key.public_key_base64() + R"( "})")});
    auto cache = std::make_shared<AttestationKeyCache>();
    {
        ServiceThreads threads;
        auto client = HttpClient::create();
        ASSERT_TRUE(client.has_value());
        // At an interval of one hour, the first fetch alone has to fill the cache.
        attestation_key::start_refresh(*client, *attestation_key_url(backend.base_url(), ""), 1h, cache,
                                       threads.network(), threads.pool());
        ASSERT_TRUE(threads.eventually([&] { return cache->current().has_value(); }));
    }
    const auto key = cache->current();
    ASSERT_TRUE(key.has_value());
    protocol::PublicKey player{}, server{};
    player.fill(0x11);
    server.fill(0x5E);
    const auto verified = protocol::verify_kernel_attestation(backend_key.attest(player, server), *key);
    ASSERT_TRUE(verified.has_value()) << fmt::format("{}", verified.error());
    EXPECT_EQ(verified->public_key, player);
    EXPECT_EQ(verified->audience, server);
    // The impostor signs the same document with its own key, so the signature is the only thing
    // that can make verification fail.
    EXPECT_EQ(protocol::verify_kernel_attestation(impostor.attest(player, server), *key).error(),
              protocol::AttestationError::BadSignature);
}

TEST(AttestationKeyRefresher, SpawnWithoutAnyBaseUrlLeavesTheCacheEmpty) {
    log::Capture log;
    ServiceThreads threads;
    // A cache is returned even when there is no URL to fetch from, so a caller can ask for
    // current() without a null check and gets nullopt.
    auto cache = attestation_key::spawn(IdentityConfig{true, " "}, "", threads.network(), threads.pool());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->current(), std::nullopt);
    // Read right after spawn() returns, so the line must be logged within the call and not later
    // by a worker.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO vyr_server::attestation_key: no [identity] backend_url or [registry] base_url is "
                               "set, so kernel-linked identity is unavailable on this server"}));
}

TEST(AttestationKeyRefresher, SpawnFallsBackToTheRegistryBaseUrl) {
    TestBackend backend(
        {TestBackend::json_answer(200, "OK", R"({"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})")});
    log::Capture log;
    ServiceThreads threads;
    // The default IdentityConfig names no backend, so the registry's URL is used. Its trailing
    // slash must not show up twice in the logged URL.
    auto cache = attestation_key::spawn(IdentityConfig{}, backend.base_url() + "/", threads.network(), threads.pool());
    EXPECT_TRUE(threads.eventually([&] { return cache->current().has_value(); }));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], "INFO vyr_server::attestation_key: kernel attestation key refresh enabled url=" +
                                  backend.base_url() + "/api/v1/kernel/attestation-key interval_secs=3600");
}

// Both services check libcurl's CA certificates for their HTTPS URL at
// start and log what the check finds; whether it fails depends on this
// machine, so the test expects whatever the check says (its cases are in
// backend_values_test.cpp).
TEST(BackendServices, SpawnWarnsOnlyWhenHttpsHasNoCaCertificates) {
    const std::string base = "https://127.0.0.1:1";
    // The same check the services make, run here first to learn what this machine will give.
    const auto checked = check_ca_certificates(base, default_ca_certificates());
    log::Capture log;
    {
        ServiceThreads threads;
        registry::spawn({true, base, "token", "", 60}, test_context(), threads.network(), threads.pool());
        attestation_key::spawn(IdentityConfig{}, base, threads.network(), threads.pool());
    }
    std::vector<std::string> expected;
    if (!checked) {
        const std::string line = "HTTPS calls to the backend will fail until CA certificates are installed (the "
                                 "ca-certificates package) error=" +
                                 checked.error();
        // One warning from each service, in the order in which they were spawned above. When the
        // check passes, `expected` stays empty and the test demands that neither service warns.
        expected = {"WARN vyr_server::registry: " + line, "WARN vyr_server::attestation_key: " + line};
    }
    EXPECT_EQ(matching(log.lines(), "CA certificates"), expected);
}

}  // namespace
}  // namespace vyr::server
