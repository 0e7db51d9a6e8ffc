// Packets out: the turn's packets gathered in one batch and sent with
// sendmmsg (bursts of equal packets as one GSO message where the device can
// segment them), and waiting for a full socket to drain.
#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "endpoint_state.hpp"

namespace vyr::server::net::detail {

namespace {

constexpr std::size_t send_batch = 64;  // packets per sendmmsg call
constexpr std::size_t segment_control_size = CMSG_SPACE(sizeof(std::uint16_t));

// Asks the kernel to cut the message into packets of `segment` bytes (GSO).
void set_segment(msghdr& message, std::uint8_t* control, std::size_t segment) {
    message.msg_control = control;
    message.msg_controllen = segment_control_size;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
}

}  // namespace

void EndpointState::wait_writable() {
    if (write_wait_ || closed_) return;
    write_wait_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
        self->write_wait_ = false;
        if (ec || self->closed_) return;
        self->send_outgoing();
        if (self->write_wait_) return;  // still full; the blocked connections wait on
        auto blocked = std::exchange(self->blocked_, {});
        for (auto& weak : blocked) {
            if (auto connection = weak.lock()) connection->flush();
        }
    });
}

bool EndpointState::send_blocked(ConnectionState& from) {
    if (!write_wait_ || closed_) return false;
    // The socket is full: the connection writes nothing until it is writable
    // again, and is flushed then.
    blocked_.push_back(from.weak_from_this());
    return true;
}

bool EndpointState::send(ConnectionState& from, const asio::ip::udp::endpoint& remote,
                         std::span<const std::uint8_t> bytes, std::size_t segment) {
    if (closed_) return true;
    if (send_blocked(from)) return false;
    std::memcpy(send_room(bytes.size()), bytes.data(), bytes.size());
    send_commit(remote, bytes.size(), segment);
    return true;
}

void EndpointState::send_commit(const asio::ip::udp::endpoint& remote, std::size_t length, std::size_t segment) {
    if (closed_) return;
    if (segment > 0 && length > segment && !gso_) {
        // No GSO: one message per segment, over the same bytes.
        for (std::size_t offset = 0; offset < length; offset += segment)
            outgoing_.commit(remote, std::min(segment, length - offset), 0);
    } else {
        outgoing_.commit(remote, length, segment);
    }
    post_turn_end();
}

void EndpointState::send_outgoing() {
    std::array<mmsghdr, send_batch> headers{};
    std::array<iovec, send_batch> iovecs{};
    alignas(cmsghdr) std::array<std::uint8_t, send_batch * segment_control_size> controls{};
    std::size_t next = 0;
    while (next < outgoing_.size() && !closed_) {
        const std::size_t count = std::min(send_batch, outgoing_.size() - next);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& packet = outgoing_[next + i];
            iovecs[i] = iovec{outgoing_.data(packet), packet.length};
            auto& message = headers[i].msg_hdr;
            message = msghdr{};
            message.msg_name = const_cast<void*>(static_cast<const void*>(packet.remote.data()));
            message.msg_namelen = static_cast<socklen_t>(packet.remote.size());
            message.msg_iov = &iovecs[i];
            message.msg_iovlen = 1;
            if (packet.segment > 0) set_segment(message, controls.data() + i * segment_control_size, packet.segment);
        }
        const int sent = sendmmsg(socket_.native_handle(), headers.data(), static_cast<unsigned>(count), 0);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_writable();
            break;
        }
        // The first packet of the batch failed. A burst the device cannot
        // segment goes out one by one from now on; anything else (an
        // unreachable peer and the like) is lost, and QUIC recovers it.
        const auto& failed = outgoing_[next];
        if (failed.segment > 0 && (errno == EIO || errno == EINVAL)) {
            gso_ = false;
            (void)send_raw(failed.remote, {outgoing_.data(failed), failed.length}, failed.segment);
        }
        ++next;
    }
    outgoing_.drop_front(next);
}

bool EndpointState::send_raw(const asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> bytes,
                             std::size_t segment) {
    const bool burst = segment > 0 && bytes.size() > segment;
    if (burst && !gso_) {
        // No GSO: one datagram per segment.
        for (std::size_t offset = 0; offset < bytes.size(); offset += segment) {
            if (!send_raw(remote, bytes.subspan(offset, std::min(segment, bytes.size() - offset)), 0)) return false;
        }
        return true;
    }
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_name = const_cast<void*>(static_cast<const void*>(remote.data()));
    message.msg_namelen = static_cast<socklen_t>(remote.size());
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, segment_control_size> control{};
    if (burst) set_segment(message, control.data(), segment);
    for (;;) {
        if (sendmsg(socket_.native_handle(), &message, 0) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (burst && (errno == EIO || errno == EINVAL)) {
            // The device cannot segment: stop using GSO and send one by one.
            gso_ = false;
            return send_raw(remote, bytes, segment);
        }
        // Unreachable peers and the like: the packets are lost, QUIC recovers.
        return true;
    }
}

}  // namespace vyr::server::net::detail
