/*
 * Makes and checks the tokens of Retry packets with ngtcp2's crypto helpers and one secret, filled
 * in by the constructor. write_retry() gets a token from issue() and wraps it in a packet; when
 * the client comes back with it, verify() opens it with the same secret and recovers the first
 * destination ID. The methods only read the secret and the lifetime, and both sides must take
 * `now` from the same clock.
 */
#include "net/retry_tokens.hpp"

#include <cstdlib>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace vyr::server::net::detail {

namespace {

// Points into `endpoint` without copying, so the result is good only while that endpoint lives.
const ngtcp2_sockaddr* address_of(const asio::ip::udp::endpoint& endpoint) {
    return reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data());
}

ngtcp2_socklen length_of(const asio::ip::udp::endpoint& endpoint) {
    return static_cast<ngtcp2_socklen>(endpoint.size());
}

}  // namespace

// ngtcp2 counts durations in nanoseconds: a lifetime of 10,000 ms is kept as 10,000,000,000.
RetryTokens::RetryTokens(std::chrono::milliseconds lifetime)
    : lifetime_(static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(lifetime).count())) {
    // Without randomness the tokens could be forged; there is no safe way on.
    if (gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()) != 0) std::abort();
}

std::vector<std::uint8_t> RetryTokens::issue(std::uint32_t version, const asio::ip::udp::endpoint& remote,
                                             const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                             ngtcp2_tstamp now) const {
    std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
    const ngtcp2_ssize length =
        ngtcp2_crypto_generate_retry_token(token.data(), secret_.data(), secret_.size(), version, address_of(remote),
                                           length_of(remote), &retry_scid, &original_dcid, now);
    // An empty vector stands for failure, which write_retry() checks before it builds a packet.
    if (length < 0) return {};
    token.resize(static_cast<std::size_t>(length));
    return token;
}

std::vector<std::uint8_t> RetryTokens::write_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& remote,
                                                   const ngtcp2_cid& retry_scid, ngtcp2_tstamp now) const {
    // initial.dcid is the ID the client chose for its first Initial; sealed in the token, it comes
    // back from verify() without being stored here.
    const auto token = issue(initial.version, remote, retry_scid, initial.dcid, now);
    if (token.empty()) return {};
    // A Retry packet is a long header, both IDs, the token (at most 94
    // bytes) and a 16-byte integrity tag: well under 256 bytes.
    std::vector<std::uint8_t> packet(256);
    // The IDs swap roles: the client's source ID is where the Retry goes, and retry_scid is its
    // source. initial.dcid is not sent as a field; it enters the integrity tag.
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), initial.version, &initial.scid,
                                                     &retry_scid, &initial.dcid, token.data(), token.size());
    if (n <= 0) return {};
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

bool RetryTokens::is_retry_token(std::span<const std::uint8_t> token) {
    // The empty check comes first because front() on an empty span is undefined; an Initial
    // without a token therefore counts as not ours.
    return !token.empty() && token.front() == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::optional<ngtcp2_cid> RetryTokens::verify(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& remote,
                                              ngtcp2_tstamp now) const {
    if (!is_retry_token({initial.token.base, initial.token.len})) return std::nullopt;
    ngtcp2_cid original{};
    // After a Retry the client sends to the new ID, so initial.dcid here has to equal the
    // retry_scid given to issue(), not the original one.
    if (ngtcp2_crypto_verify_retry_token(&original, initial.token.base, initial.token.len, secret_.data(),
                                         secret_.size(), initial.version, address_of(remote), length_of(remote),
                                         &initial.dcid, lifetime_, now) != 0) {
        return std::nullopt;
    }
    return original;
}

}  // namespace vyr::server::net::detail
