// The admin policy, the password check, the lockout gate, the two halves of
// an attempt, and the command catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <argon2.h>

#include "base/address_key.hpp"
#include "log/log.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::AdminAuthOutcome;
using protocol::AdminCommandStatus;
using protocol::AdminArgValue;

PlayerId P(std::uint64_t id) { return PlayerId{id}; }

// A real Argon2id hash at the lowest cost, so the tests stay quick.
std::string hash_of(const std::string& password) {
    // The cost arguments are one pass, 8 KiB of memory and one lane; 8 KiB is the least Argon2
    // accepts for a single lane. The salt is fixed, so the same password gives the same string
    // each time, and the encoded 32-byte hash fits well within the buffer.
    const std::string salt = "saltsaltsaltsalt";
    char encoded[256];
    const int rc = argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                         encoded, sizeof encoded);
    EXPECT_EQ(rc, ARGON2_OK);
    return encoded;
}

// The settings are the hash text, the attempt limit, the lockout in seconds and the number of
// account ids. A blank hash is valid and means that no password is set. Numbers out of range are
// pulled in rather than refused: 0 attempts and 0 seconds become 1, and 7200 seconds become 3600.
TEST(AdminPolicyTest, FromConfig) {
    const auto off = AdminPolicy::from_config({"   ", 0, 0, 0});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->password_hash);
    EXPECT_EQ(off->max_attempts, 1u);
    EXPECT_EQ(off->lockout_secs, 1u);
    EXPECT_EQ(AdminPolicy::from_config({"", 5, 7200, 0})->lockout_secs, 3600u);

    const std::string hash = hash_of("pw");
    EXPECT_EQ(AdminPolicy::from_config({" " + hash + "\n", 5, 60, 0})->password_hash, hash);
    // Unicode white space too: a no-break space, an ideographic space, a
    // line separator.
    EXPECT_EQ(AdminPolicy::from_config({"\u00A0" + hash + "\u3000\u2028", 5, 60, 0})->password_hash, hash);
    EXPECT_FALSE(AdminPolicy::from_config({"\u3000\u00A0", 5, 60, 0})->password_hash);
    // Another algorithm in PHC form passes: only the syntax is checked here.
    EXPECT_TRUE(AdminPolicy::from_config({"$pbkdf2-sha256$i=1000$c2FsdA$aGFzaA", 5, 60, 0}));

    // Text that is not a hash at all is an error and does not count as "no password". It may well
    // be the plain password put in the wrong place, so the message must not repeat it.
    const auto pasted = AdminPolicy::from_config({"hunter2", 5, 60, 0});
    ASSERT_FALSE(pasted);
    EXPECT_THAT(fmt::format("{}", pasted.error()),
                ::testing::StartsWith("[admin] password_hash is not a readable Argon2 hash ("));
    EXPECT_THAT(fmt::format("{}", pasted.error()), ::testing::Not(::testing::HasSubstr("hunter2")));
    // Account ids are refused before the hash is looked at.
    const auto accounts = AdminPolicy::from_config({"hunter2", 5, 60, 2});
    EXPECT_THAT(fmt::format("{}", accounts.error()),
                ::testing::StartsWith("[admin] account_ids names 2 account(s), and granting admin by account is NOT "
                                      "IMPLEMENTED."));
}

// The limit is 128 characters, and both sides of it are tested. The 129-character password is also
// tried against its own hash, where Argon2 itself would report a match, so only the length rule
// can explain the refusal. A malformed hash or one of another algorithm gives false, not an error.
TEST(AdminPolicyTest, VerifyPassword) {
    const std::string exact(128, 'p');
    const std::string hash = hash_of(exact);
    EXPECT_TRUE(verify_password(hash, exact));
    EXPECT_FALSE(verify_password(hash, exact + "p"));
    EXPECT_FALSE(verify_password(hash_of(exact + "p"), exact + "p"));  // longer than 128: never hashed
    EXPECT_FALSE(verify_password(hash, "wrong"));
    EXPECT_FALSE(verify_password("not a hash", exact));
    EXPECT_FALSE(verify_password("$pbkdf2-sha256$i=1000$c2FsdA$aGFzaA", exact));
}

// Hashes the parser reads but Argon2 itself cannot check: the check fails,
// which is not a match.
TEST(AdminPolicyTest, AHashArgon2CannotCheckNeverVerifies) {
    for (const std::string hash : {
             "$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",  // memory below the minimum
             "$argon2id$v=19$m=8,t=1,p=1$c2E$aGFzaGhhc2hoYXNoaGFzaA",               // salt too short
             "$argon2id$v=19$m=8,t=0,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",  // no pass at all
         }) {
        // The assertions before the last one prove that each sample takes the intended path: the
        // parser accepts it, and Argon2 then returns an error other than a plain mismatch. Without
        // them a sample could pass merely because the password is wrong.
        ASSERT_TRUE(parse_phc_string(hash)) << hash;
        const int rc = argon2_verify(hash.c_str(), "pw", 2, Argon2_id);
        ASSERT_NE(rc, ARGON2_OK);
        ASSERT_NE(rc, ARGON2_VERIFY_MISMATCH) << hash;
        EXPECT_FALSE(verify_password(hash, "pw")) << hash;
    }
}

// An IPv4 address written in IPv6 form shares the key of the plain one, and an IPv6 address loses
// its zone and its lower 64 bits. Text that does not parse as an address is its own key,
// unchanged; an IPv4 address with a zone falls in that group.
TEST(AdminGateTest, AddressesAreKeyedByIpv4AddressOrIpv6Slash64) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"fe80::2:3%7", "fe80::/64"},
        {"not an address", "not an address"},
        {"203.0.113.7%eth0", "203.0.113.7%eth0"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(address_key(address), key) << address;

    // Five new identities, each from another address of one /64, lock the
    // /64 out for a sixth; the next /64 is a stranger.
    AdminGate gate;
    // Each player fails only once, far from the limit of 5, so the lockout can come only from the
    // address record they share. The single record counted at the end confirms that the five
    // spellings met under one key, and that `permit` adds no record of its own.
    for (std::uint64_t i = 1; i <= 5; ++i) {
        gate.record(fmt::format("2001:db8:1:2::{}", i), P(i), 100, false, 5, 60);
    }
    EXPECT_EQ(gate.permit(std::string("2001:db8:1:2:aaaa::1"), P(6), 100, 5),
              AdminGate::Decision{AdminGate::Locked{60}});
    EXPECT_EQ(gate.permit(std::string("2001:db8:1:3::1"), P(6), 100, 5), AdminGate::Decision{AdminGate::Allowed{5}});
    EXPECT_EQ(gate.address_records(), 1u);
}

// Address and player records are capped separately, and both stores are filled here. A lockout
// must survive the flood, or someone locked out could clear it by failing from enough other
// addresses.
TEST(AdminGateTest, RecordsStopAtTheCapEvictingTheOldestUnlockedFirst) {
    const auto ipv4 = [](std::size_t i) {
        return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    };
    AdminGate gate;
    const std::string locked = "10.255.255.255";
    // This record is as old as the oldest of the others and was written first, so only its lockout
    // can spare it from eviction.
    for (int i = 0; i < 5; ++i) gate.record(locked, P(1), 1000, false, 5, 60);
    // The rest fail once each; the first of them longest ago.
    for (std::size_t i = 0; i + 1 < AdminGate::max_records; ++i) {
        gate.record(ipv4(i), P(100 + i), i == 0 ? 1000 : 1001, false, 5, 60);
    }
    ASSERT_EQ(gate.address_records(), AdminGate::max_records);
    gate.record(std::string("10.254.0.1"), P(99), 1001, false, 5, 60);
    EXPECT_EQ(gate.address_records(), AdminGate::max_records);
    EXPECT_EQ(gate.player_records(), AdminGate::max_records);
    // Player 2 has no record, so these answers depend on the address alone. The evicted address
    // has all 5 attempts again, its neighbour still has one failure counted, and the lockout set
    // at 1000 for 60 seconds has 59 left at 1001.
    EXPECT_EQ(gate.permit(ipv4(0), P(2), 1001, 5), AdminGate::Decision{AdminGate::Allowed{5}});  // evicted
    EXPECT_EQ(gate.permit(ipv4(1), P(2), 1001, 5), AdminGate::Decision{AdminGate::Allowed{4}});
    EXPECT_EQ(gate.permit(locked, P(2), 1001, 5), AdminGate::Decision{AdminGate::Locked{59}});
}

TEST(AdminGateTest, LockoutsDoubleUpToAnHourAndASuccessResets) {
    AdminGate gate;
    const std::optional<std::string> address = "10.0.0.1";
    std::uint64_t now = 1000;
    // Captures `now` by reference, so failures are recorded at the time the test has reached when
    // it calls this.
    const auto fail = [&](int times) {
        for (int i = 0; i < times; ++i) gate.record(address, P(1), now, false, 5, 60);
    };
    fail(4);
    EXPECT_EQ(gate.permit(address, P(1), now, 5), AdminGate::Decision{AdminGate::Allowed{1}});
    fail(1);
    EXPECT_EQ(gate.permit(address, P(1), now, 5), AdminGate::Decision{AdminGate::Locked{60}});
    EXPECT_EQ(gate.permit(address, P(1), now + 30, 5), AdminGate::Decision{AdminGate::Locked{30}});
    // The lockout ends exactly at its last second: set at 1000 for 60, it no longer holds at 1060.
    // The attempts are then full again, but the gate still remembers the lockout, so the next one
    // is longer.
    now += 60;
    EXPECT_EQ(gate.permit(address, P(1), now, 5), AdminGate::Decision{AdminGate::Allowed{5}});

    // Each further lockout doubles: 120, 240, ... and never above 3600.
    std::vector<std::uint32_t> lockouts;
    // Every round spends the 5 attempts, reads the new lockout and waits exactly that long, so the
    // next round starts unlocked. The 60-second lockout above was the first, hence 120 here; after
    // 1920 the doubling would give 3840, which is cut to 3600.
    for (int round = 0; round < 8; ++round) {
        fail(5);
        const auto decision = gate.permit(address, P(1), now, 5);
        lockouts.push_back(std::get<AdminGate::Locked>(decision).lockout_seconds);
        now += lockouts.back();
    }
    EXPECT_THAT(lockouts, ::testing::ElementsAre(120, 240, 480, 960, 1920, 3600, 3600, 3600));

    // The address record counts for another player too.
    EXPECT_TRUE(std::holds_alternative<AdminGate::Allowed>(gate.permit(address, P(2), now, 5)));
    // A success wipes the history as well as the count, so the next lockout is 60 seconds again
    // and not 3600. Player 2 meets it through the shared address; with no address given only the
    // player's own record counts, and player 2 has none.
    gate.record(address, P(1), now, true, 5, 60);
    fail(5);
    EXPECT_EQ(gate.permit(address, P(2), now, 5), AdminGate::Decision{AdminGate::Locked{60}});
    EXPECT_EQ(gate.permit(std::nullopt, P(2), now, 5), AdminGate::Decision{AdminGate::Allowed{5}});
}

// Without an address only the player record exists. Its age runs from the failure at 0, and asking
// does not renew it: the query at 86,399 still sees the failure, yet one second later the record
// is gone. `permit` does the pruning itself, as nothing else runs between the two counts.
TEST(AdminGateTest, IdleRecordsArePrunedAfterADay) {
    AdminGate gate;
    gate.record(std::nullopt, P(1), 0, false, 5, 60);
    EXPECT_EQ(gate.permit(std::nullopt, P(1), 86'399, 5), AdminGate::Decision{AdminGate::Allowed{4}});
    EXPECT_EQ(gate.player_records(), 1u);
    EXPECT_EQ(gate.permit(std::nullopt, P(1), 86'400, 5), AdminGate::Decision{AdminGate::Allowed{5}});
    EXPECT_EQ(gate.player_records(), 0u);
}

// Runs attempts through the session in their two halves. `begin_admin_authentication` either
// answers at once in `reply` or sets `verify_hash`; in the second case the caller checks the
// password and hands the verdict to `finish_admin_authentication`. The tests pass that verdict as
// a plain bool.
class AdminSessionTest : public SessionTest {
protected:
    const std::optional<std::string> address = std::string("127.0.0.1");
    // The hash only has to parse, since no test of this fixture checks a password against it.
    void install(std::uint32_t attempts = 5) {
        set_admin_policy(session,
                         *AdminPolicy::from_config({"$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA", attempts, 60, 0}));
    }
    protocol::AdminStatus status_in(const Messages& out) {
        const auto updates = messages_of<Ev::AdminStatusUpdated>(out);
        EXPECT_EQ(updates.size(), 1u);
        return updates.empty() ? protocol::AdminStatus{} : event_as<Ev::AdminStatusUpdated>(*updates[0])->status;
    }
    // Takes both halves of a successful attempt. The player must be admitted, a policy installed
    // and no other verification running, or `begin_admin_authentication` gives no `verify_hash`
    // and the helper fails.
    void grant(std::uint64_t id) {
        auto step = begin_admin_authentication(session, P(id), address);
        ASSERT_TRUE(step && step->verify_hash);
        finish_admin_authentication(session, P(id), address, true);
        ASSERT_TRUE(session.admin.is_admin(P(id)));
    }
};

TEST_F(AdminSessionTest, AttemptsThroughTheirOutcomes) {
    admit(1);
    admit(2);
    auto none = begin_admin_authentication(session, P(1), address);
    EXPECT_EQ(status_in(none->reply).outcome, AdminAuthOutcome::NotConfigured);
    EXPECT_FALSE(status_in(none->reply).password_configured);

    install();
    auto first = begin_admin_authentication(session, P(1), address);
    // From here until the matching finish the session's one verification slot is taken, for every
    // player and not just this one.
    ASSERT_TRUE(first && first->verify_hash);
    // While 1's verification runs, 2 is told to wait and loses nothing.
    auto busy = begin_admin_authentication(session, P(2), std::string("10.0.0.2"));
    EXPECT_EQ(status_in(busy->reply).outcome, AdminAuthOutcome::Busy);
    EXPECT_EQ(status_in(busy->reply).attempts_remaining, 5);

    const protocol::AdminStatus wrong = status_in(finish_admin_authentication(session, P(1), address, false));
    EXPECT_EQ(wrong.outcome, AdminAuthOutcome::WrongPassword);
    EXPECT_EQ(wrong.attempts_remaining, 4);
    EXPECT_FALSE(session.admin.verification_running);

    // The one wrong password before this had left 4 attempts. The grant puts the count back to 5
    // and sends the command catalogue, which a repeated request from an admin does not send again.
    const Messages granted = ok([&]() -> SessionResult {
        auto step = begin_admin_authentication(session, P(1), address);
        EXPECT_TRUE(step->verify_hash);
        return finish_admin_authentication(session, P(1), address, true);
    }());
    EXPECT_EQ(status_in(granted).outcome, AdminAuthOutcome::Granted);
    EXPECT_EQ(status_in(granted).grant, protocol::AdminGrant::Password);
    EXPECT_EQ(status_in(granted).attempts_remaining, 5);
    EXPECT_EQ(messages_of<Ev::AdminCommandCatalog>(granted).size(), 1u);

    auto again = begin_admin_authentication(session, P(1), address);
    EXPECT_EQ(status_in(again->reply).outcome, AdminAuthOutcome::AlreadyAdmin);
    EXPECT_TRUE(messages_of<Ev::AdminCommandCatalog>(again->reply).empty());
    EXPECT_EQ(begin_admin_authentication(session, P(9), address).error(),
              SessionError{session_errors::PlayerNotConnected{P(9)}});
}

TEST_F(AdminSessionTest, TheFifthWrongPasswordLocksOut) {
    admit(1);
    install();
    protocol::AdminStatus last;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(begin_admin_authentication(session, P(1), address)->verify_hash);
        last = status_in(finish_admin_authentication(session, P(1), address, false));
    }
    // The attempt that triggers the lockout is still reported as a wrong password, with no
    // attempts left and the lockout attached. Only the next one is rate limited, and it is turned
    // away before any hash work. The clock stands still, so the full 60 seconds remain.
    EXPECT_EQ(last.outcome, AdminAuthOutcome::WrongPassword);
    EXPECT_EQ(last.attempts_remaining, 0);
    EXPECT_EQ(last.lockout_seconds, 60u);
    auto refused = begin_admin_authentication(session, P(1), address);
    EXPECT_FALSE(refused->verify_hash);
    EXPECT_EQ(status_in(refused->reply).outcome, AdminAuthOutcome::RateLimited);
    EXPECT_EQ(status_in(refused->reply).lockout_seconds, 60u);
    // A rejoining player is told the plain status, lockout or not.
    EXPECT_EQ(admin_status_for(session, P(1)).outcome, AdminAuthOutcome::None);
    EXPECT_EQ(admin_status_for(session, P(1)).attempts_remaining, 5);
}

// A verification that ends after its player left grants nothing, also when
// the player has come back meanwhile; and the running mark is cleared.
TEST_F(AdminSessionTest, AVerificationFinishingAfterTheDisconnectGrantsNothing) {
    admit(1);
    install();
    ASSERT_TRUE(begin_admin_authentication(session, P(1), address)->verify_hash);
    ok(disconnect_player(session, P(1)));
    EXPECT_TRUE(finish_admin_authentication(session, P(1), address, true).empty());
    EXPECT_FALSE(session.admin.is_admin(P(1)));
    EXPECT_FALSE(session.admin.verification_running);

    admit(1);
    // Also shows that the previous finish freed the slot, though its player was gone: otherwise
    // this attempt would be told to wait and `verify_hash` would not be set.
    ASSERT_TRUE(begin_admin_authentication(session, P(1), address)->verify_hash);
    ok(disconnect_player(session, P(1)));
    admit(1);
    // Player 1 is connected again under the same id, so being connected is not enough to accept
    // the verdict. It belongs to the earlier connection and must not make the new one an admin.
    EXPECT_TRUE(finish_admin_authentication(session, P(1), address, true).empty());
    EXPECT_FALSE(session.admin.is_admin(P(1)));
}

// The checks run in a fixed order: the caller's right, the command name, the number of arguments,
// their types, then the target. Each call below gets past one more of them than the last, so the
// status shows where it stopped.
TEST_F(AdminSessionTest, CommandsAreCheckedThenRun) {
    for (std::uint64_t id : {1, 2, 3}) admit(id);
    install();
    const auto result = [&](std::uint64_t caller, std::string command, std::vector<AdminArgValue> args) {
        const Messages out = ok(admin_invoke_command(session, P(caller), {.command = command, .args = args}));
        const auto results = messages_of<Ev::AdminCommandResult>(out);
        EXPECT_EQ(results.size(), 1u);
        const auto* r = event_as<Ev::AdminCommandResult>(*results.back());
        return std::make_pair(r->status, r->detail);
    };
    const AdminArgValue player2{AdminArgValue::Player{P(2)}};
    // The command does not exist either, but a caller who is not an admin is told only that they
    // lack the right.
    EXPECT_EQ(result(1, "nope", {}).first, AdminCommandStatus::Unauthorized);
    grant(1);
    // Command names are matched exactly; a difference in case makes the command unknown.
    EXPECT_EQ(result(1, "Teleport_To_Player", {player2}).first, AdminCommandStatus::UnknownCommand);
    EXPECT_EQ(
        result(1, "teleport_to_player", {}),
        std::make_pair(AdminCommandStatus::BadArguments, std::string("teleport_to_player takes 1 argument(s), got 0")));
    EXPECT_EQ(result(1, "teleport_to_player", {AdminArgValue{AdminArgValue::Text{"x"}}}),
              std::make_pair(AdminCommandStatus::BadArguments, std::string("argument 0 (player) has the wrong type")));
    EXPECT_EQ(result(1, "teleport_to_player", {player2}),
              std::make_pair(AdminCommandStatus::TargetUnavailable,
                             std::string("that player has not reported a position yet, so they are probably still "
                                         "loading")));
    EXPECT_EQ(result(1, "bring_player_to_me", {AdminArgValue{AdminArgValue::Player{P(1)}}}).second,
              "you are already where you are");
    // Aimed at nobody connected: a failure, not an "Ok" whose effect is dropped.
    EXPECT_EQ(result(1, "bring_player_to_me", {AdminArgValue{AdminArgValue::Player{P(9)}}}),
              std::make_pair(AdminCommandStatus::TargetUnavailable, std::string("that player is not connected")));

    // The entry supplies the sync cell that the destination must carry, since `set_snapshot` sets
    // only the plain cell and the position. Both steps are needed before player 2 can be a target.
    ASSERT_TRUE(enter_cell_as(session, P(2), interior(0x10), sync_interior(0x10)));
    set_snapshot(session, P(2), interior(0x10), {1, 2, 3});
    log::Capture capture("vyr_server::admin=info");
    const Messages ran = ok(admin_invoke_command(session, P(1), {.command = "teleport_to_player", .args = {player2}}));
    // The caller gets the teleport before the result, and the tests below rely on that order.
    // Player 2 is only the destination and is sent nothing.
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].target, P(1));
    const auto& destination = event_as<Ev::AdminTeleport>(ran[0])->destination;
    EXPECT_EQ(destination.cell, sync_interior(0x10));
    EXPECT_EQ(destination.position, (Vec3{1, 2, 3}));
    EXPECT_EQ(destination.reason, "you asked to be taken there");
    EXPECT_EQ(event_as<Ev::AdminCommandResult>(ran[1])->status, AdminCommandStatus::Ok);
    EXPECT_EQ(capture.records().back().field("args"), "player=2");
}

// Values are paired with the spec's argument names by position. Text goes in as it is, without
// quotes, so a space in it looks like the one between arguments. Numbers are written in their
// shortest form but never with an exponent: 0.1 stays 0.1, and 1e21 becomes a 1 with 21 zeros.
TEST(AdminCatalogTest, DescribeInvocation) {
    const protocol::AdminCommandSpec spec{"c",
                                          "C",
                                          "",
                                          {{"who", "Who", protocol::AdminArgKind::Player},
                                           {"text", "Text", protocol::AdminArgKind::Text},
                                           {"n", "N", protocol::AdminArgKind::Number},
                                           {"big", "Big", protocol::AdminArgKind::Number},
                                           {"on", "On", protocol::AdminArgKind::Toggle}}};
    const std::vector<AdminArgValue> args{AdminArgValue::Player{P(7)}, AdminArgValue::Text{"a b"},
                                          AdminArgValue::Number{0.1}, AdminArgValue::Number{1e21},
                                          AdminArgValue::Toggle{true}};
    EXPECT_EQ(describe_invocation({P(1), spec, args}), "who=7 text=a b n=0.1 big=1000000000000000000000 on=true");
}

}  // namespace
}  // namespace vyr::server::testing
