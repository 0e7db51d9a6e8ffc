// Rate limiting per address and the answer record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/query_service.hpp"
#include "protocol/identity.hpp"
#include "services/server_identity.hpp"

namespace vyr::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = RateLimiter::Clock;
using protocol::query::answer_account_identities;
using protocol::query::answer_full;
using protocol::query::answer_has_icon;
using protocol::query::answer_local_accounts;
using protocol::query::answer_names_withheld;
using protocol::query::answer_public;
using protocol::query::request_avatar_urls;
using protocol::query::request_icon;
using protocol::query::request_player_names;

// Feeds made-up clock times, profiles and requests to the rate limiter and the query service, and
// checks what comes back without a socket or a wait. The limiter tests pass each call's time
// themselves, so window edges are hit exactly. The answer tests share a fixture whose helper
// builds a service, fills in a request and returns the response; a test alters the profile or
// roster first and then asks. The last test checks the step before that, how a raw config becomes
// a profile.
const auto first = asio::ip::make_address("203.0.113.5");
const auto second = asio::ip::make_address("203.0.113.6");

TEST(RateLimiter, FixedWindowsPerAddress) {
    RateLimiter limiter;
    const Clock::time_point t0{};
    // Calls at 0 to 4 s use up the limit of 5. They all fall in the window opened by the first
    // one, which runs to 10 s.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(first, t0 + i * 1s, 5)) << i;
    EXPECT_FALSE(limiter.allow(first, t0 + 9s, 5));      // the sixth within the window
    EXPECT_FALSE(limiter.allow(first, t0 + 9999ms, 5));  // a refusal does not count or extend
    EXPECT_TRUE(limiter.allow(second, t0 + 9s, 5));      // another address has its own window
    EXPECT_TRUE(limiter.allow(first, t0 + 10s, 5));      // 10 s after the first opens a new window
    // The call at 10 s was already the first of the new window, so four more exhaust it; the
    // refusal at 19 s falls just before that window ends at 20 s.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.allow(first, t0 + 11s, 5));
    EXPECT_FALSE(limiter.allow(first, t0 + 19s, 5));
}

TEST(RateLimiter, ZeroMeansNoLimitAndTracksNothing) {
    RateLimiter limiter;
    // All calls carry the same instant, so no window could expire between them and let them
    // through.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.allow(first, Clock::time_point{}, 0));
    EXPECT_EQ(limiter.tracked_addresses(), 0u);
}

// Addresses are compared as given, not unmapped: with a limit of 1 the IPv6-mapped form still gets
// its own call, while repeating the plain form is refused.
TEST(RateLimiter, MappedIpv4IsAnotherAddress) {
    RateLimiter limiter;
    const Clock::time_point t0{};
    EXPECT_TRUE(limiter.allow(asio::ip::make_address("192.0.2.1"), t0, 1));
    EXPECT_TRUE(limiter.allow(asio::ip::make_address("::ffff:192.0.2.1"), t0, 1));
    EXPECT_FALSE(limiter.allow(asio::ip::make_address("192.0.2.1"), t0, 1));
}

TEST(RateLimiter, HousekeepingDropsOnlyExpiredWindows) {
    RateLimiter limiter;
    const Clock::time_point t0{};
    for (std::uint32_t i = 0; i < RateLimiter::housekeeping_threshold; ++i) {
        // Every address is distinct, so each call adds one entry. The first 100 windows open at 5
        // s and end at 15 s, the others end at 10 s.
        limiter.allow(asio::ip::address_v4(0x0A000000u + i), i < 100 ? t0 + 5s : t0, 1);
    }
    ASSERT_EQ(limiter.tracked_addresses(), RateLimiter::housekeeping_threshold);
    // At t0 + 10 s the windows opened at t0 have expired, those at t0 + 5 s not.
    EXPECT_TRUE(limiter.allow(second, t0 + 10s, 1));
    // The 100 young windows plus the new one for the address just asked about.
    EXPECT_EQ(limiter.tracked_addresses(), 101u);
    // This address spent its single call at 5 s. Had its entry been dropped, the call would open a
    // fresh window and be allowed.
    EXPECT_FALSE(limiter.allow(asio::ip::address_v4(0x0A000000u), t0 + 10s, 1));  // its young window stays
}

struct ResponseFixture : ::testing::Test {
    // A baseline that raises no answer flag: not public, no local accounts, names not shown, and
    // room left with the default two players online.
    QueryProfile profile = [] {
        QueryProfile p;
        p.name = "Night Watch";
        p.description = "desc";
        p.tags = {"pve"};
        p.server_version = "0.1.0+protocol62";
        p.player_slots = 4;
        p.difficulty = protocol::Difficulty::Hard;
        p.local_accounts_allowed = false;
        return p;
    }();
    std::vector<QueryPlayer> roster{{"ann", "https://a"}, {"ben", "https://b"}};
    Clock::time_point started{};

    protocol::query::QueryResponse answer(const QueryProfile& p, std::uint32_t flags, std::uint16_t online = 2,
                                          std::optional<std::uint64_t> hash = std::nullopt,
                                          std::optional<protocol::Challenge> challenge = std::nullopt,
                                          bool key_held = false) {
        // Built anew on each call, so a test's latest changes to the profile and roster take
        // effect in the next answer.
        QueryService service(p, started);
        protocol::query::QueryRequest request;
        request.flags = flags;
        request.icon_hash = hash;
        request.challenge = challenge;
        return service.response_for(request, online, roster, started + 61500ms, key_held);
    }
};

TEST_F(ResponseFixture, ProfileAndLiveValues) {
    const auto r = answer(profile, 0);
    EXPECT_EQ(r.name, "Night Watch");
    EXPECT_EQ(r.server_version, "0.1.0+protocol62");
    // The helper asks 61.5 s after the start; uptime is cut to whole seconds, not rounded to 62.
    EXPECT_EQ(r.uptime_secs, 61u);
    EXPECT_EQ(r.player_count, 2);
    EXPECT_EQ(r.max_players, 4);
    EXPECT_EQ(r.difficulty, protocol::Difficulty::Hard);
    EXPECT_EQ(r.protocol_version, 62);
    EXPECT_EQ(r.query_version, 1);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_FALSE(r.icon_hash);
    EXPECT_FALSE(r.server_key);
    EXPECT_FALSE(r.signature);
    // The roster has two players, but names are sent only on request, and not asking does not
    // raise the withheld flag either.
    EXPECT_THAT(r.player_names, IsEmpty());
}

TEST_F(ResponseFixture, AnswerFlags) {
    auto p = profile;
    p.is_public = true;
    p.local_accounts_allowed = true;
    // Fullness follows the online count passed in (4 of 4 slots), not the roster, which still
    // holds two players. The exact comparison also rules out stray flags.
    EXPECT_EQ(answer(p, 0, 4, {}, {}, true).flags,
              answer_full | answer_public | answer_local_accounts | answer_account_identities);
    EXPECT_EQ(answer(p, 0, 3).flags & answer_full, 0u);
    // Zero slots means no limit, so even the largest 16-bit count is not full; a bare online >=
    // slots test would get this wrong.
    p.player_slots = 0;
    EXPECT_EQ(answer(p, 0, 65535).flags & answer_full, 0u);
}

TEST_F(ResponseFixture, RosterShownOrWithheld) {
    EXPECT_EQ(answer(profile, request_player_names).flags, answer_names_withheld);
    roster = {};
    EXPECT_EQ(answer(profile, request_player_names).flags, 0u);  // nobody to withhold

    roster = {{"ann", "https://a"}, {"ben", "https://b"}};
    profile.show_player_names = true;
    auto names = answer(profile, request_player_names);
    EXPECT_THAT(names.player_names, ElementsAre("ann", "ben"));
    EXPECT_THAT(names.player_avatar_urls, IsEmpty());
    EXPECT_EQ(names.flags, 0u);
    auto avatars = answer(profile, request_player_names | request_avatar_urls);
    // URLs come in the same order as the names, so entries pair up by index.
    EXPECT_THAT(avatars.player_avatar_urls, ElementsAre("https://a", "https://b"));
    EXPECT_THAT(answer(profile, request_avatar_urls).player_avatar_urls, IsEmpty());  // only with the names
}

TEST_F(ResponseFixture, IconBytesOnlyWhenWantedAndNotCached) {
    // The hash is an arbitrary value, not one computed from the three bytes: the answer reports
    // and compares the stored hash.
    profile.icon = QueryIcon{{1, 2, 3}, 0x1122334455667788u};
    const auto not_wanted = answer(profile, 0);
    // The hash and the icon flag are sent even without the bytes, so a client can tell whether its
    // cached copy is current before asking for them.
    EXPECT_EQ(not_wanted.icon_hash, 0x1122334455667788u);
    EXPECT_FALSE(not_wanted.icon);
    EXPECT_EQ(not_wanted.flags & answer_has_icon, answer_has_icon);
    EXPECT_TRUE(answer(profile, request_icon).icon);
    EXPECT_TRUE(answer(profile, request_icon, 0, 42u).icon);  // a stale hash
    EXPECT_FALSE(answer(profile, request_icon, 0, 0x1122334455667788u).icon);
}

TEST_F(ResponseFixture, SignsTheChallengeWithTheIdentity) {
    auto identity = ServerIdentity::generate();
    ASSERT_TRUE(identity.has_value());
    // The profile shares its own copy; the local one stays available for computing the expected
    // key and signature.
    profile.identity = std::make_shared<const ServerIdentity>(*identity);
    protocol::Challenge challenge{};
    challenge.fill(0x5A);

    const auto unsigned_answer = answer(profile, 0);
    // The public key is sent whenever there is an identity; a signature needs a challenge as well.
    EXPECT_EQ(unsigned_answer.server_key, identity->public_key());
    EXPECT_FALSE(unsigned_answer.signature);

    const auto signed_answer = answer(profile, 0, 0, {}, challenge);
    ASSERT_TRUE(signed_answer.signature);
    // Comparing the bytes relies on the same key and challenge giving the same signature each
    // time.
    EXPECT_EQ(*signed_answer.signature, identity->prove(challenge));
}

TEST(QueryProfileFromConfig, BuiltInDefaultsHaveNoIdentity) {
    Config config;
    config.query.name = "  ";
    // Both spellings normalise to "co-op", and the duplicate is dropped.
    config.query.tags = {"Co-op", "co op"};
    // An unknown difficulty falls back to Normal instead of failing the conversion, as the blank
    // name falls back to a default.
    config.gameplay.difficulty = "nonsense";
    const auto profile = QueryProfile::from_config(config, std::nullopt, "v");
    EXPECT_EQ(profile.name, "Duskmere server");
    EXPECT_THAT(profile.tags, ElementsAre("co-op"));
    EXPECT_EQ(profile.difficulty, protocol::Difficulty::Normal);
    EXPECT_FALSE(profile.identity);
    EXPECT_FALSE(profile.icon);
    EXPECT_EQ(profile.rate_limit, 5u);
}

}  // namespace
}  // namespace vyr::server
