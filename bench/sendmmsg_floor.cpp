// The physical floor of the server's relay: sends UDP packets of a given size
// at a given rate over loopback with sendmmsg, batched per millisecond as a
// busy server would, and prints the sending thread's CPU time per second of
// wall time; then the same number of packets (up to 200,000) in full
// batches back to back, for the per-packet cost without wake-ups. The load
// client runs it beside each load run at the packet rate the server
// reached, so the server's cost can be read as a multiple of it.
// A second thread drains the receiving socket; its time is not counted.
//
//   vyr-sendmmsg-floor <packets per second> <payload bytes> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int batch_limit = 64;

std::int64_t now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <packets per second> <payload bytes> <seconds>\n", argv[0]);
        return 2;
    }
    const double rate = std::atof(argv[1]);
    const std::size_t payload = std::clamp<std::size_t>(std::strtoul(argv[2], nullptr, 10), 1, 1452);
    const double seconds = std::atof(argv[3]);
    if (rate <= 0 || seconds <= 0) {
        std::fprintf(stderr, "rate and seconds must be positive\n");
        return 2;
    }

    int receiver = udp_socket();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t target_len = sizeof target;
    int buffer = 8 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (bind(receiver, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        getsockname(receiver, reinterpret_cast<sockaddr*>(&target), &target_len) != 0) {
        std::perror("bind");
        return 1;
    }
    timeval wake{0, 100'000};  // lets the drain thread notice the end
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> received{0};
    std::thread drain([&] {
        std::vector<std::array<char, 1500>> buffers(batch_limit);
        std::array<iovec, batch_limit> iov{};
        std::array<mmsghdr, batch_limit> msgs{};
        for (int i = 0; i < batch_limit; ++i) {
            iov[i] = {buffers[i].data(), buffers[i].size()};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!done.load()) {
            int n = recvmmsg(receiver, msgs.data(), batch_limit, 0, nullptr);
            if (n > 0) received += n;
        }
    });

    int sender = udp_socket();
    std::vector<char> bytes(payload, 'x');
    std::array<iovec, batch_limit> iov{};
    std::array<mmsghdr, batch_limit> msgs{};
    for (int i = 0; i < batch_limit; ++i) {
        iov[i] = {bytes.data(), bytes.size()};
        msgs[i].msg_hdr.msg_name = &target;
        msgs[i].msg_hdr.msg_namelen = sizeof target;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    const std::int64_t start = now_ns(CLOCK_MONOTONIC);
    const std::int64_t cpu_start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    const auto end = start + static_cast<std::int64_t>(seconds * 1e9);
    std::int64_t sent = 0, failed = 0, calls = 0;
    // Each millisecond sends what is due, as a loop that wakes once a
    // millisecond and flushes everything its turn produced.
    for (std::int64_t tick = start; tick < end; tick += 1'000'000) {
        timespec until{static_cast<time_t>(tick / 1'000'000'000), static_cast<long>(tick % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        auto due =
            static_cast<std::int64_t>(rate * static_cast<double>(tick + 1'000'000 - start) / 1e9) - sent - failed;
        while (due > 0) {
            int n = sendmmsg(sender, msgs.data(), static_cast<unsigned>(std::min<std::int64_t>(due, batch_limit)), 0);
            ++calls;
            if (n <= 0) {
                ++failed;  // a full socket buffer drops, as a server's send would
                --due;
                continue;
            }
            sent += n;
            due -= n;
        }
    }
    const double cpu = static_cast<double>(now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start) / 1e9;
    const double wall = static_cast<double>(now_ns(CLOCK_MONOTONIC) - start) / 1e9;

    // The same packets in full batches, back to back: the per-packet cost
    // without the wake-ups, which dominate the paced figure at low rates.
    // Bounded to a second's worth of packets at most 200,000.
    const auto burst = static_cast<std::int64_t>(std::clamp(rate, 1000.0, 200'000.0));
    std::int64_t burst_sent = 0;
    const std::int64_t burst_cpu_start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    while (burst_sent < burst) {
        int n = sendmmsg(sender, msgs.data(),
                         static_cast<unsigned>(std::min<std::int64_t>(burst - burst_sent, batch_limit)), 0);
        burst_sent += n > 0 ? n : 1;
    }
    const double burst_ns =
        static_cast<double>(now_ns(CLOCK_THREAD_CPUTIME_ID) - burst_cpu_start) / static_cast<double>(burst);
    done = true;
    drain.join();
    std::printf("floor packets_per_second=%.0f payload=%zu sent=%lld failed=%lld calls=%lld received=%lld "
                "cpu_per_wall=%.4f ns_per_packet=%.0f batched_ns_per_packet=%.0f batched_cpu_per_wall=%.4f\n",
                static_cast<double>(sent) / wall, payload, static_cast<long long>(sent), static_cast<long long>(failed),
                static_cast<long long>(calls), static_cast<long long>(received.load()), cpu / wall,
                sent > 0 ? cpu * 1e9 / static_cast<double>(sent) : 0.0, burst_ns, burst_ns * rate / 1e9);
    close(sender);
    close(receiver);
    return 0;
}
