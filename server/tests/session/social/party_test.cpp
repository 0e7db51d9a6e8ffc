// The party registry as a state machine, and the party operations as
// players see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;

// Drives a party registry through scripted invites, accepts, declines, leaves and forgets, then
// runs the same operations through a session and checks the messages and log lines that come out.
// Each script is a list of steps played in order against one fresh registry, so a step's expected
// result depends on the steps before it. The session tests admit their players first, since naming
// an unknown player is an error, and then read who was told what from the returned messages.
PlayerId P(std::uint64_t id) { return PlayerId{id}; }

// One step of a registry script and what it must give.
struct Step {
    // The two ids swap roles between ops: for 'i' the inviter is `a`, while for 'a' and 'd' the
    // invitee is `a` and the inviter is `b`. For 'l' and 'f' the runner ignores `b`, and the
    // scripts write 0 there.
    char op;  // 'i' invite(a, b), 'a' accept(a = invitee, b = inviter), 'd' decline, 'l' leave(a), 'f' forget(a)
    std::uint64_t a;
    std::uint64_t b;
    // Empty means the step must succeed. The runner records no error for 'd', 'l' and 'f', so a
    // step of those kinds has to leave this empty or it fails.
    std::optional<PartyError> error;          // for invite and accept
    // Includes `a` itself, and is empty when `a` is in no party. After an accept this is the
    // invitee's view; after an invite it is the inviter's.
    std::vector<std::uint64_t> members_of_a;  // afterwards
};

// The name doubles as the gtest parameter name, so it must be unique in the suite and made of
// letters, digits or underscores.
struct Script {
    std::string name;
    std::vector<Step> steps;
};

class PartyScripts : public ::testing::TestWithParam<Script> {};

TEST_P(PartyScripts, EachStepGivesItsResult) {
    PartyRegistry registry;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        // The index counts from 0 and is advanced here, inside the trace, so taking the trace out
        // would also stop the count.
        SCOPED_TRACE(fmt::format("step {} ({} {} {})", index++, step.op, step.a, step.b));
        std::optional<PartyError> error;
        switch (step.op) {
        case 'i':
            // Only the failure is kept; on success `error` stays empty, which is what a step with
            // no expected error compares equal to.
            if (auto r = registry.invite(P(step.a), P(step.b)); !r) error = r.error();
            break;
        case 'a':
            if (auto r = registry.accept(P(step.a), P(step.b)); !r) error = r.error();
            break;
        case 'd': registry.decline(P(step.a), P(step.b)); break;
        case 'l': registry.leave(P(step.a)); break;
        case 'f': registry.forget(P(step.a)); break;
        }
        // EXPECT rather than ASSERT lets the script run on after a mismatch, so one wrong step can
        // bring down later ones. Read the lowest step index first.
        EXPECT_EQ(error, step.error);
        PlayerSet want;
        for (const auto m : step.members_of_a) want.insert(P(m));
        EXPECT_EQ(registry.members_of(P(step.a)), want);
    }
}

constexpr auto self = PartyError::SelfInvite;
constexpr auto member = PartyError::AlreadyMember;
constexpr auto in_party = PartyError::AlreadyInParty;
constexpr auto full = PartyError::PartyFull;
constexpr auto no_invite = PartyError::NoSuchInvite;

// A full party of 1..4 built by invites from 1.
std::vector<Step> full_party() {
    // Invite steps list the party as it stood before the newcomer, because an invite alone adds
    // nobody: inviting 3 still gives {1, 2}, and accepting gives {1, 2, 3}. The first invite
    // expects no party at all for 1.
    return {{'i', 1, 2, {}, {}},        {'a', 2, 1, {}, {1, 2}},    {'i', 1, 3, {}, {1, 2}},
            {'a', 3, 1, {}, {1, 2, 3}}, {'i', 1, 4, {}, {1, 2, 3}}, {'a', 4, 1, {}, {1, 2, 3, 4}}};
}
// Takes `first` by value and appends to that copy. The steps in `more` start from the registry
// state `first` leaves behind, so their expected members must carry on from there.
std::vector<Step> then(std::vector<Step> first, std::vector<Step> more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The scripts pin the order of refusals for an invite: self, own member, full party, invitee in
// another party. With 1..4 full, 1 inviting 1 gives SelfInvite, 1 inviting 2 gives AlreadyMember,
// and 1 inviting 5 gives PartyFull although 5 is in a party with 6. They also pin that a refused
// accept uses up its invite: 5 gets PartyFull the first time and NoSuchInvite the second. A
// repeated invite is stored once, so a single decline removes it.
INSTANTIATE_TEST_SUITE_P(
    Registry, PartyScripts,
    ::testing::Values(
        Script{"SelfInviteEvenWhenFull", then(full_party(), {{'i', 1, 1, self, {1, 2, 3, 4}}})},
        Script{"OwnFullPartyMemberIsAlreadyMember", then(full_party(), {{'i', 1, 2, member, {1, 2, 3, 4}}})},
        Script{"FullPartyBeforeOtherParty", then(full_party(), {{'i', 5, 6, {}, {}},
                                                                {'a', 6, 5, {}, {5, 6}},
                                                                {'i', 1, 5, full, {1, 2, 3, 4}},
                                                                {'i', 1, 7, full, {1, 2, 3, 4}}})},
        Script{"InviteeInAnotherParty", {{'i', 1, 2, {}, {}}, {'a', 2, 1, {}, {1, 2}}, {'i', 3, 2, in_party, {}}}},
        Script{"DoubleInviteOneDeclineRemovesIt",
               {{'i', 1, 2, {}, {}}, {'i', 1, 2, {}, {}}, {'d', 2, 1, {}, {}}, {'a', 2, 1, no_invite, {}}}},
        Script{"AcceptWithoutInviteMakesNoParty", {{'a', 2, 1, no_invite, {}}, {'l', 1, 0, {}, {}}}},
        Script{"FilledAfterInviteConsumesIt",
               then({{'i', 1, 5, {}, {}}}, then(full_party(), {{'a', 5, 1, full, {}}, {'a', 5, 1, no_invite, {}}}))},
        Script{"SecondInviteAfterJoiningIsConsumed",
               {{'i', 1, 3, {}, {}},
                {'i', 2, 3, {}, {}},
                {'a', 3, 1, {}, {1, 3}},
                {'a', 3, 2, in_party, {1, 3}},
                {'a', 3, 2, no_invite, {1, 3}}}},
        Script{"LeavingAPartyOfTwoDissolvesIt",
               {{'i', 1, 2, {}, {}}, {'a', 2, 1, {}, {1, 2}}, {'l', 2, 0, {}, {}}, {'l', 1, 0, {}, {}}}},
        Script{"ForgetDropsInvitesBothWays",
               {{'i', 1, 2, {}, {}},
                {'i', 2, 3, {}, {}},
                {'f', 2, 0, {}, {}},
                {'a', 2, 1, no_invite, {}},
                {'a', 3, 2, no_invite, {}}}}),
    [](const ::testing::TestParamInfo<Script>& param_info) { return param_info.param.name; });

TEST(PartyRegistryTest, FailedAcceptFromAPartylessInviterLeavesNoParty) {
    PartyRegistry registry;
    ASSERT_TRUE(registry.invite(P(1), P(3)));
    // Both invites to 3 must be pending together, so that the one from 1 is still there once 3 has
    // joined 2.
    ASSERT_TRUE(registry.invite(P(2), P(3)));
    ASSERT_TRUE(registry.accept(P(3), P(2)));
    // 1 has no party; 3 is already in one: refused, and 1 is left alone.
    EXPECT_EQ(registry.accept(P(3), P(1)).error(), PartyError::AlreadyInParty);
    EXPECT_TRUE(registry.members_of(P(1)).empty());
    // Accepting from a partyless inviter has to create a party, so a refusal must not leave 1
    // behind as its lone member.
    EXPECT_FALSE(registry.in_party(P(1)));
    // The next party takes the next id all the same.
    ASSERT_TRUE(registry.invite(P(1), P(4)));
    ASSERT_TRUE(registry.accept(P(4), P(1)));
    // Ids count from 0: the party of 2 and 3 got 0, and the refused accept used none up, so the
    // party of 1 and 4 gets 1.
    EXPECT_EQ(registry.party_id_of(P(2)), 0u);
    EXPECT_EQ(registry.party_id_of(P(1)), 1u);
}

TEST(PartyRegistryTest, LeavingAPartyOfThreeReturnsTheTwoWhoStay) {
    PartyRegistry registry;
    // Puts the three in a party directly, with no invites.
    ASSERT_TRUE(registry.form({P(1), P(2), P(3)}));
    EXPECT_EQ(registry.leave(P(2)), (PlayerSet{P(1), P(3)}));
    EXPECT_EQ(registry.members_of(P(3)), (PlayerSet{P(1), P(3)}));
    // `peers_of` leaves out the player asked about, unlike `members_of`.
    EXPECT_EQ(registry.peers_of(P(3)), PlayerSet{P(1)});
    // The party dissolves here, yet the result still names 3, so a caller can learn who was left
    // behind although 3 is no longer in a party.
    EXPECT_EQ(registry.leave(P(1)), PlayerSet{P(3)});
    EXPECT_FALSE(registry.in_party(P(3)));
    EXPECT_TRUE(registry.forget(P(9)).empty());
}

class PartySessionTest : public SessionTest {};

TEST_F(PartySessionTest, InviteAcceptAndLeaveAsPlayersSeeThem) {
    for (std::uint64_t id : {1, 2, 3}) admit(id);
    // Only player 2 reports vitals, and does so before joining, so the party rows below can show
    // one reported and one default entry.
    ASSERT_TRUE(report_vitals(session, P(2), {.vitals = protocol::PlayerVitals{7, 50, 100, 0}}));

    // Must be in place before the first invite, as the log check further down expects the exact
    // lines in order.
    log::Capture capture("vyr_server::party=info");
    // An invitee who is not connected is a session error. A breach of the party rules, such as the
    // self invite that follows, succeeds with no messages and leaves just a warning in the log.
    EXPECT_EQ(invite_to_party(session, P(1), {.invitee = P(9)}).error(),
              SessionError{session_errors::PlayerNotConnected{P(9)}});
    EXPECT_TRUE(ok(invite_to_party(session, P(1), {.invitee = P(1)})).empty());
    const Messages invited = ok(invite_to_party(session, P(1), {.invitee = P(2)}));
    ASSERT_EQ(invited.size(), 1u);
    // The inviter gets no message of its own; the invitee is told the inviter's name.
    EXPECT_EQ(invited[0].target, P(2));
    EXPECT_EQ(event_as<Ev::PartyInvited>(invited[0])->username, "player1");
    EXPECT_TRUE(ok(respond_to_party_invite(session, P(3), {.inviter = P(1), .accept = true})).empty());

    const Messages joined = ok(respond_to_party_invite(session, P(2), {.inviter = P(1), .accept = true}));
    const auto updates = messages_of<Ev::PartyUpdated>(joined);
    EXPECT_EQ(targets(updates), ids({1, 2}));
    const auto& rows = event_as<Ev::PartyUpdated>(*updates[0])->members;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].vitals, protocol::PlayerVitals{});  // never reported
    EXPECT_EQ(rows[1].vitals.level, 7);
    EXPECT_EQ(rows[1].username, "player2");
    // `ElementsAre` needs exactly these four lines, so it also shows that the failed invite to
    // player 9 logs nothing under this target.
    EXPECT_THAT(capture.lines(),
                ElementsAre("WARN vyr_server::party: party invite refused inviter=1 invitee=1 error=SelfInvite",
                            "INFO vyr_server::party: party invite sent inviter=1 invitee=2",
                            "WARN vyr_server::party: party invite could not be accepted invitee=3 inviter=1 "
                            "error=NoSuchInvite",
                            "INFO vyr_server::party: party invite accepted invitee=2 inviter=1 members=2"));

    // Leaving without a party is not an error and sends nothing.
    EXPECT_TRUE(ok(leave_party(session, P(3), {})).empty());
    const Messages left = ok(leave_party(session, P(2), {}));
    const auto after = messages_of<Ev::PartyUpdated>(left);
    // Both are told: the leaver, and the one whose party dissolved around it. An empty member list
    // is how each learns it has no party now.
    EXPECT_EQ(targets(after), ids({1, 2}));
    for (const auto* m : after) EXPECT_TRUE(event_as<Ev::PartyUpdated>(*m)->members.empty());
}

// The leaver's ping disappears for the members who stay, not just for the
// leaver; and a disconnecting owner's ping reaches the whole party too.
TEST_F(PartySessionTest, APlayerLeavingClearsItsPingForTheMembersWhoStay) {
    for (std::uint64_t id : {1, 2, 3}) admit(id);
    form_party(session, {1, 2, 3});
    ok(create_ping(session, P(3), {.cell_id = interior(0x10), .position = {1, 2, 3}, .anchor = {}}));
    const Messages left = ok(leave_party(session, P(3), {}));
    const auto cleared = messages_of<Ev::PingCleared>(left);
    // At least three, since further clears may follow in the same batch; the assertion also guards
    // the three indexed reads below.
    ASSERT_GE(cleared.size(), 3u);
    // First the clear itself, to everyone who saw the ping.
    EXPECT_EQ(targets({cleared[0], cleared[1], cleared[2]}), ids({1, 2, 3}));
    EXPECT_FALSE(session.pings.active_for(P(3)));

    // Player 3 has left, so the party is now {1, 2} and this ping has 1 as its other viewer.
    ok(create_ping(session, P(2), {.cell_id = interior(0x10), .position = {}, .anchor = {}}));
    const Messages gone = ok(disconnect_player(session, P(2)));
    const auto told = messages_of<Ev::PingCleared>(gone);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0]->target, P(1));
    // Unlike a leaver, a disconnected player gets no party update; 1 alone is told, with an empty
    // list because a party of one dissolves.
    EXPECT_EQ(targets(messages_of<Ev::PartyUpdated>(gone)), ids({1}));
    EXPECT_TRUE(event_as<Ev::PartyUpdated>(*messages_of<Ev::PartyUpdated>(gone)[0])->members.empty());
}

}  // namespace
}  // namespace vyr::server::testing
