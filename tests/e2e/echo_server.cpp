// A small server on the QUIC endpoint, for the end-to-end tests until the
// real server program takes its place. It binds 127.0.0.1 on a free port,
// prints "listening <port>", and on every connection:
//   - answers each bidirectional stream, read to its end (at most 65,536
//     bytes), with "vyr/1 ok\n", or runs the command the stream carries:
//       "alpn"                  answers the negotiated ALPN and a newline
//       "close <code> <reason>" answers, then closes the connection
//       "uni <count> <text>"    sends <text> on <count> new unidirectional streams
//       "big <bytes>"           sends that many bytes on one unidirectional stream
//       "answer <bytes>"        answers with that many bytes (byte i is i % 251),
//                               written in one piece, as a large request answer is
//       "hold"                  drops the stream without answering
//       "fan <count> [hold]"    sends <count> items "fan <k>" to every connected
//                               client through one fan-out batch: even k as
//                               datagrams, odd k on streams of their own,
//                               each item to every client before the next;
//                               with "hold" the batch is kept unflushed
//       "flush"                 flushes the batch a "fan ... hold" kept
//   - echoes every datagram.
// It prints one line per event for the tests to wait on ("accepted <id>
// owner=accepting|another" when the endpoint creates a connection, telling
// whether the accepting thread owns it), and exits cleanly on SIGTERM or
// SIGINT.
// Flags set endpoint options: --idle-timeout-ms, --outbound-stall-ms,
// --handshake-timeout-ms, --max-pending-handshakes, --retry-above,
// --transport-threads. Each connection is served on the thread that owns it,
// or, with --serve-from-one-thread 1, every connection on the thread that
// accepts them (its calls then cross to the owners, as a front end's do).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.hpp"
#include "net/fan_out_batch.hpp"

namespace net = vyr::server::net;

namespace {

bool serve_from_one_thread = false;

// Connections are served on several threads: one line at a time.
std::mutex say_mutex;

// A small number per thread, in the order threads first ask, for the
// "connected" lines.
int thread_number() {
    static std::atomic<int> next{0};
    thread_local const int number = next++;
    return number;
}

void say(const std::string& line) {
    std::lock_guard lock(say_mutex);
    std::cout << line << std::endl;
}

// The connected clients, by id, for "fan"; and the batch "fan ... hold" kept.
std::mutex fan_mutex;
std::map<std::uint64_t, net::Connection> fan_targets;
std::unique_ptr<net::FanOutBatch> held_batch;

void fan_out(int count, bool hold) {
    std::lock_guard lock(fan_mutex);
    if (!held_batch) held_batch = std::make_unique<net::FanOutBatch>();
    for (int k = 0; k < count; ++k) {
        const std::string text = "fan " + std::to_string(k);
        // One payload shared by every client, as a tick's fan-out is.
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
        for (const auto& [id, target] : fan_targets) {
            auto sent = k % 2 == 0 ? held_batch->send_datagram(target, bytes, static_cast<std::uint64_t>(k))
                                   : held_batch->send_on_new_stream(target, bytes);
            if (!sent) say("fan error " + std::to_string(id) + ": " + fmt::format("{}", sent.error()));
        }
    }
    if (!hold) held_batch.reset();
}

void flush_held() {
    std::lock_guard lock(fan_mutex);
    held_batch.reset();
}

std::string_view next_word(std::string_view& text) {
    const auto space = text.find(' ');
    auto word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    return word;
}

asio::awaitable<void> serve_stream(net::Connection connection, net::Stream stream) {
    auto payload = co_await stream.read_to_end(65'536);
    if (!payload) {
        say("stream error: " + fmt::format("{}", payload.error()));
        co_return;
    }
    std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    std::string_view args = text;
    const auto command = next_word(args);
    if (command == "hold") co_return;
    if (command == "alpn") {
        (void)stream.write(connection.alpn().value_or("") + "\n");
        (void)stream.finish();
        co_return;
    }
    if (command == "uni") {
        const int count = std::atoi(std::string(next_word(args)).c_str());
        for (int i = 0; i < count; ++i) {
            if (auto sent = connection.send_on_new_stream({args.begin(), args.end()}); !sent) {
                say(std::string("send error: ") + fmt::format("{}", sent.error()));
                break;
            }
        }
    }
    if (command == "fan") {
        const int count = std::atoi(std::string(next_word(args)).c_str());
        fan_out(count, next_word(args) == "hold");
    }
    if (command == "flush") flush_held();
    if (command == "answer") {
        const auto size = std::strtoull(std::string(next_word(args)).c_str(), nullptr, 10);
        std::vector<std::uint8_t> answer(size);
        for (std::size_t i = 0; i < size; ++i) answer[i] = static_cast<std::uint8_t>(i % 251);
        if (auto written = stream.write(answer); !written) say("answer error: " + fmt::format("{}", written.error()));
        (void)stream.finish();
        co_return;
    }
    if (command == "big") {
        const auto size = std::strtoull(std::string(next_word(args)).c_str(), nullptr, 10);
        if (auto sent = connection.send_on_new_stream(std::vector<std::uint8_t>(size, 'x')); !sent) {
            say(std::string("send error: ") + fmt::format("{}", sent.error()));
        }
    }
    (void)stream.write("vyr/1 ok\n");
    (void)stream.finish();
    if (command == "close") {
        const auto code = std::strtoull(std::string(next_word(args)).c_str(), nullptr, 10);
        connection.close(code, args);
    }
}

asio::awaitable<void> echo_datagrams(net::Connection connection) {
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        if (!datagram) co_return;
        (void)connection.send_datagram(*datagram);
    }
}

asio::awaitable<void> serve(net::Connection connection, std::uint64_t id) {
    if (auto done = co_await connection.handshake(); !done) {
        say("handshake failed " + std::to_string(id) + ": " + fmt::format("{}", done.error()));
        co_return;
    }
    say("connected " + std::to_string(id) + " alpn=" + connection.alpn().value_or("(none)") +
        " thread=" + std::to_string(thread_number()));
    {
        std::lock_guard lock(fan_mutex);
        fan_targets.emplace(id, connection);
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo_datagrams(connection), asio::detached);
    for (;;) {
        auto stream = co_await connection.accept_stream();
        if (!stream) {
            {
                std::lock_guard lock(fan_mutex);
                fan_targets.erase(id);
            }
            const auto& end = stream.error();
            say("ended " + std::to_string(id) + (end.is_peer_application_close() ? " normal: " : " error: ") +
                fmt::format("{}", end));
            co_return;
        }
        asio::co_spawn(executor, serve_stream(connection, std::move(*stream)), asio::detached);
    }
}

asio::awaitable<void> accept_loop(net::Endpoint& endpoint) {
    std::uint64_t next_id = 0;
    const auto accepting = co_await asio::this_coro::executor;
    while (auto connection = co_await endpoint.accept()) {
        const bool owned_here = connection->executor() == accepting;
        say("accepted " + std::to_string(next_id + 1) + (owned_here ? " owner=accepting" : " owner=another"));
        const auto executor = serve_from_one_thread ? accepting : connection->executor();
        asio::co_spawn(executor, serve(std::move(*connection), ++next_id), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    net::EndpointOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const auto number = static_cast<std::size_t>(std::atoll(argv[i + 1]));
        const auto value = std::chrono::milliseconds(number);
        if (flag == "--idle-timeout-ms") options.idle_timeout = value;
        if (flag == "--outbound-stall-ms") options.outbound_stall_limit = value;
        if (flag == "--handshake-timeout-ms") options.handshake_timeout = value;
        if (flag == "--max-pending-handshakes") options.max_pending_handshakes = number;
        if (flag == "--retry-above") options.retry_above = number;
        if (flag == "--transport-threads") options.transport_threads = number;
        if (flag == "--serve-from-one-thread") serve_from_one_thread = number != 0;
    }
    auto config = net::make_server_config(options);
    if (!config) {
        std::cerr << "Error: " << fmt::format("{}", config.error()) << "\n";
        return 1;
    }
    asio::io_context io;
    auto endpoint = net::Endpoint::bind(io, {asio::ip::make_address("127.0.0.1"), 0}, std::move(*config));
    if (!endpoint) {
        std::cerr << "Error: " << fmt::format("{}", endpoint.error()) << "\n";
        return 1;
    }
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code&, int) { (*endpoint)->shutdown(); });
    asio::co_spawn(io, accept_loop(**endpoint), asio::detached);
    say("listening " + std::to_string((*endpoint)->local_endpoint().port()));
    io.run();
    // Before the statics go: what they hold refers to the connections.
    std::lock_guard lock(fan_mutex);
    held_batch.reset();
    fan_targets.clear();
    return 0;
}
