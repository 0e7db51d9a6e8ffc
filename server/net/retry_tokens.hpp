// Address validation tokens carried by QUIC Retry packets.
//
// When the endpoint is busy it answers a client's first Initial with a Retry
// packet instead of creating a connection; the token in it proves, when the
// client echoes it, that the client receives packets at its claimed address.
// The token is sealed with a secret drawn at start-up (so it is never valid
// across restarts), binds the client's address and the connection IDs, and
// expires after `lifetime`: a captured token cannot be replayed from elsewhere
// or for long. Nothing is stored per token.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

namespace vyr::server::net::detail {

class RetryTokens {
public:
    // Draws a fresh secret.
    explicit RetryTokens(std::chrono::milliseconds lifetime);

    // A token for a client at `remote` whose first Initial went to
    // `original_dcid`, answered by a Retry that chose `retry_scid`.
    std::vector<std::uint8_t> issue(std::uint32_t version, const asio::ip::udp::endpoint& remote,
                                    const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                                    ngtcp2_tstamp now) const;

    // The Retry packet answering an Initial with header `initial` from
    // `remote`; `retry_scid` becomes the client's new destination ID. Empty on
    // failure (the Initial is then simply dropped).
    std::vector<std::uint8_t> write_retry(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& remote,
                                          const ngtcp2_cid& retry_scid, ngtcp2_tstamp now) const;

    // True for a token this endpoint's Retry packets carry (by its first
    // byte); anything else is treated as no token.
    static bool is_retry_token(std::span<const std::uint8_t> token);

    // The client's original destination ID, when the Initial's token is ours,
    // unexpired, and was issued to `remote` for the destination ID the Initial
    // carries.
    std::optional<ngtcp2_cid> verify(const ngtcp2_pkt_hd& initial, const asio::ip::udp::endpoint& remote,
                                     ngtcp2_tstamp now) const;

private:
    std::array<std::uint8_t, 32> secret_{};
    ngtcp2_duration lifetime_;
};

}  // namespace vyr::server::net::detail
