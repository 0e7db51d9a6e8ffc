// The handshake budget's decisions and the Retry tokens that validate a
// client's address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/handshake_budget.hpp"
#include "net/retry_tokens.hpp"

namespace vyr::server::net::detail {
namespace {

using namespace std::chrono_literals;

// With bounds 3 and 1, an unvalidated client is accepted at 0 pending and asked for a Retry at 1;
// at 3 everyone is dropped. Only started() and finished() move the count: three starts less one
// finish leave 2, however often admit() was asked.
TEST(HandshakeBudget, AcceptsThenAsksForRetryThenDrops) {
    HandshakeBudget budget(3, 1);
    // Only the addresses matter, as distinct keys for connections; the values are not read.
    int connections[4]{};
    EXPECT_EQ(budget.admit(false), Admission::Accept);  // quiet: no extra round trip
    budget.started(&connections[0]);
    EXPECT_EQ(budget.admit(false), Admission::Retry);
    EXPECT_EQ(budget.admit(true), Admission::Accept);
    budget.started(&connections[1]);
    budget.started(&connections[2]);
    // At the bound even a validated client gets nothing.
    EXPECT_EQ(budget.admit(true), Admission::Drop);
    EXPECT_EQ(budget.admit(false), Admission::Drop);
    // A completed or ended handshake frees its place, once.
    budget.finished(&connections[1]);
    // Finishing the same connection again must not lower the count a second time, or the bound
    // would admit too many.
    budget.finished(&connections[1]);
    budget.finished(&connections[3]);  // never pending
    EXPECT_EQ(budget.pending(), 2u);
    EXPECT_EQ(budget.admit(true), Admission::Accept);
    EXPECT_EQ(budget.admit(false), Admission::Retry);
}

TEST(HandshakeBudget, RetryAboveZeroValidatesEveryClient) {
    // With a second argument of 0, the Retry threshold is already met while nothing is pending.
    HandshakeBudget budget(8, 0);
    EXPECT_EQ(budget.admit(false), Admission::Retry);
    EXPECT_EQ(budget.admit(true), Admission::Accept);
}

// The length is not checked here, so it must fit the fixed data array of ngtcp2_cid; the tests use
// 8 and 16.
ngtcp2_cid cid_of(std::uint8_t fill, std::size_t length) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    std::memset(cid.data, fill, length);
    return cid;
}

// One echo of a token: every field but the name and the expected result says how it differs from
// what was issued. After the first row, each row changes a single condition, so a failure points
// at one binding.
struct TokenCase {
    const char* name;
    bool same_secret;
    const char* address;
    std::uint16_t port;
    bool same_dcid;
    std::chrono::milliseconds age;
    bool tamper;
    bool valid;
};

TEST(RetryTokens, BindAddressIdsSecretAndTime) {
    constexpr ngtcp2_tstamp issued_at = 1'000'000'000'000;
    const asio::ip::udp::endpoint client(asio::ip::make_address("127.0.0.1"), 40'000);
    const ngtcp2_cid original = cid_of(0x11, 8);
    const ngtcp2_cid retry_scid = cid_of(0x22, 16);
    const RetryTokens tokens(10s);
    // Same lifetime but a separate instance: its verify() must refuse what `tokens` issued, which
    // holds only if the two do not share a secret.
    const RetryTokens restarted(10s);
    const TokenCase cases[] = {
        {"echoed in time", true, "127.0.0.1", 40'000, true, 9s, false, true},
        {"expired", true, "127.0.0.1", 40'000, true, 11s, false, false},
        {"other port", true, "127.0.0.1", 40'001, true, 1s, false, false},
        {"other host", true, "127.0.0.2", 40'000, true, 1s, false, false},
        {"other destination id", true, "127.0.0.1", 40'000, false, 1s, false, false},
        {"altered", true, "127.0.0.1", 40'000, true, 1s, true, false},
        {"from before a restart", false, "127.0.0.1", 40'000, true, 1s, false, false},
    };
    for (const auto& c : cases) {
        auto token = tokens.issue(NGTCP2_PROTO_VER_V1, client, retry_scid, original, issued_at);
        ASSERT_FALSE(token.empty());
        EXPECT_TRUE(RetryTokens::is_retry_token(token));
        // One flipped bit in the middle is enough; the token was asserted non-empty, so the index
        // is valid.
        if (c.tamper) token[token.size() / 2] ^= 0x01;
        ngtcp2_pkt_hd initial{};
        initial.version = NGTCP2_PROTO_VER_V1;
        // After a Retry the client addresses the server by the Retry's source ID, so that is the
        // destination ID an honest echo carries. The original ID is not in this header and has to
        // come back out of the token.
        initial.dcid = c.same_dcid ? retry_scid : cid_of(0x33, 16);
        initial.token = ngtcp2_vec{token.data(), token.size()};
        const asio::ip::udp::endpoint from(asio::ip::make_address(c.address), c.port);
        // Timestamps count nanoseconds: an age of 9s gives 1'009'000'000'000, inside the 10s
        // lifetime, and 11s falls past it.
        const auto now = issued_at + static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(c.age).count());
        const auto verified = (c.same_secret ? tokens : restarted).verify(initial, from, now);
        ASSERT_EQ(verified.has_value(), c.valid) << c.name;
        if (verified) {
            EXPECT_EQ(verified->datalen, original.datalen);
            EXPECT_EQ(std::memcmp(verified->data, original.data, original.datalen), 0);
        }
    }
}

TEST(RetryTokens, OnlyTheirOwnFirstByteCountsAsATokenOfOurs) {
    EXPECT_FALSE(RetryTokens::is_retry_token({}));
    // A non-empty token that starts with a different byte is refused just as the empty one is.
    const std::vector<std::uint8_t> other{0x36, 1, 2, 3};
    EXPECT_FALSE(RetryTokens::is_retry_token(other));
}

}  // namespace
}  // namespace vyr::server::net::detail
