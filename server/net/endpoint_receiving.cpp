// Packets in: reading the socket in batches, handing each packet to the
// connection its destination ID names, and answering the packets of no
// connection (a new client's Initial, an unknown version).
#include <algorithm>
#include <array>
#include <cstring>

#include <asio/post.hpp>
#include <gnutls/crypto.h>

#include "endpoint_state.hpp"
#include "net/cid_routing.hpp"

namespace vyr::server::net::detail {

namespace {

constexpr std::size_t receive_rounds = 8;  // batches per wake-up, so timers get their turn

asio::ip::udp::endpoint to_endpoint(const sockaddr_storage& address, socklen_t length) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint;
}

}  // namespace

void EndpointState::wait_readable() {
    socket_.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
        if (ec || self->closed_) return;
        self->receive_ready();
        self->wait_readable();
    });
}

void EndpointState::receive_ready() {
    Touched touched;
    turn_.start_turn();
    // Last turn's excess goes first: it arrived before anything still in the
    // socket, and it counts against this turn's shares.
    backlog_.drain([&](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
        if (!handle_established(from, packet, touched)) handle_packet(from, packet, touched);
    });
    for (std::size_t round = 0; round < receive_rounds && !closed_; ++round) {
        for (std::size_t i = 0; i < receive_batch; ++i) {
            receive_iovecs_[i] = iovec{receive_buffer_.data() + i * receive_slot, receive_slot};
            receive_headers_[i] = mmsghdr{};
            receive_headers_[i].msg_hdr.msg_name = &receive_addresses_[i];
            receive_headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            receive_headers_[i].msg_hdr.msg_iov = &receive_iovecs_[i];
            receive_headers_[i].msg_hdr.msg_iovlen = 1;
        }
        const int count =
            recvmmsg(socket_.native_handle(), receive_headers_.data(), receive_batch, MSG_DONTWAIT, nullptr);
        if (count <= 0) break;
        receive_batch_of(static_cast<std::size_t>(count), touched);
        if (static_cast<std::size_t>(count) < receive_batch) break;
    }
    // One write per connection at the end of the turn, so acknowledgements
    // and answers share packets.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& connection : touched) connection->request_flush();
    // Held-over packets open the next turn even when the socket stays quiet.
    if (!backlog_.empty() && !closed_) {
        asio::post(io_, [self = shared_from_this()] {
            if (!self->closed_) self->receive_ready();
        });
    }
}

// Established connections first, then handshakes: a burst of new clients
// waits behind the players already in, not in front of them. A connection's
// packets all go in one pass, so their order holds.
void EndpointState::receive_batch_of(std::size_t count, Touched& touched) {
    std::array<bool, receive_batch> later{};
    for (std::size_t pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto& header = receive_headers_[i];
            if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || (pass == 1 && !later[i])) continue;
            const auto from = to_endpoint(receive_addresses_[i], header.msg_hdr.msg_namelen);
            const std::span<const std::uint8_t> packet{receive_buffer_.data() + i * receive_slot, header.msg_len};
            if (pass == 0) {
                later[i] = !handle_established(from, packet, touched);
            } else {
                handle_packet(from, packet, touched);
            }
        }
    }
}

bool EndpointState::handle_established(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                       Touched& touched) {
    ngtcp2_version_cid cid{};
    if (ngtcp2_pkt_decode_version_cid(&cid, packet.data(), packet.size(), short_header_cid_length) != 0) return false;
    auto* target = cids_.find(ConnectionId({cid.dcid, cid.dcidlen}));
    if (target == nullptr || (*target)->phase() == ConnectionState::Phase::Handshaking) return false;
    // Past its share of the turn a connection's packet waits for the next
    // turn; when the backlog is full too it is dropped before it costs a
    // decryption.
    if (!turn_.admit_connection((*target)->turn_count())) {
        (void)backlog_.hold(from, packet);
        return true;
    }
    // A packet that brought only acknowledgements leaves nothing to answer:
    // such a connection is not written at the end of the turn.
    if ((*target)->on_packet(from, ngtcp2_pkt_info{}, packet)) touched.push_back((*target)->shared_from_this());
    return true;
}

void EndpointState::handle_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                  Touched& touched) {
    ngtcp2_version_cid cid{};
    const int rv = ngtcp2_pkt_decode_version_cid(&cid, packet.data(), packet.size(), short_header_cid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only a datagram the size of an Initial earns an answer, so a small
        // forged one cannot be amplified towards its claimed source.
        if (packet.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(from, cid);
        return;
    }
    if (rv != 0) return;
    if (auto* target = cids_.find(ConnectionId({cid.dcid, cid.dcidlen}))) {
        if (!turn_.admit_handshake()) return;
        auto connection = (*target)->shared_from_this();
        connection->on_packet(from, ngtcp2_pkt_info{}, packet);
        note_progress(*connection);
        touched.push_back(std::move(connection));
        return;
    }
    if (!closed_) accept_initial(from, packet, touched);
}

// A packet of no connection this thread owns: a client's Initial starts one
// when the handshake budget allows, or earns a Retry.
void EndpointState::accept_initial(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                   Touched& touched) {
    // From three threads on the first runs the session and owns no
    // connections. The routing program never picks its socket; only what
    // reached it before the program was attached could land here, and the
    // client's retransmission then goes where the program puts it.
    if (index_ < first_connection_thread(shared_->threads())) return;
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
    if (!turn_.admit_handshake()) return;
    std::optional<ngtcp2_cid> original_dcid;
    if (RetryTokens::is_retry_token({header.token.base, header.token.len})) {
        // Forged, stale, or issued to another address: no state, no answer.
        original_dcid = shared_->retry_tokens().verify(header, from, now_ts());
        if (!original_dcid) return;
    }
    switch (shared_->admit(original_dcid.has_value())) {
    case Admission::Drop: return;
    case Admission::Retry: send_retry(from, header); return;
    case Admission::Accept: break;
    }
    auto connection = ConnectionState::accept(*this, header, local_, from, original_dcid);
    if (!connection) {
        shared_->unreserve();
        return;
    }
    connections_.emplace(connection.get(), connection);
    shared_->started(connection.get());
    connection->on_packet(from, ngtcp2_pkt_info{}, packet);
    note_progress(*connection);
    if (connection->phase() != ConnectionState::Phase::Gone) shared_->offer(connection);
    touched.push_back(std::move(connection));
}

void EndpointState::note_progress(ConnectionState& connection) {
    // A completed handshake no longer counts against the budget; an ended one
    // left it in retire().
    if (connection.handshake_completed()) shared_->finished(&connection);
}

void EndpointState::send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial) {
    // A Retry is smaller than the Initial it answers (which ngtcp2_accept
    // required to be at least 1,200 bytes), so it amplifies nothing.
    ngtcp2_cid retry_scid;
    retry_scid.datalen = short_header_cid_length;
    if (gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen) != 0) return;
    // The client's next Initial is addressed to this ID: it comes back here
    // (any thread could take it, since every thread verifies the token).
    if (threaded()) stamp_owner({retry_scid.data, retry_scid.datalen}, index_);
    const auto packet = shared_->retry_tokens().write_retry(initial, to, retry_scid, now_ts());
    if (!packet.empty()) send_raw(to, packet, 0);
}

void EndpointState::send_version_negotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& cid) {
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    if (gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1) != 0) return;
    const auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, cid.scid, cid.scidlen,
                                                        cid.dcid, cid.dcidlen, versions, 1);
    if (n > 0) send_raw(to, {packet.data(), static_cast<std::size_t>(n)}, 0);
}

}  // namespace vyr::server::net::detail
