// Party pings (replacement, exact-second expiry, a clock stepping back) and
// chat (text cleaning, the rate window, the audiences).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::ChatChannel;
using protocol::ChatRejectReason;

// Runs pings and chat through a session whose clock the tests set by hand, and checks who receives
// each message and why a chat line is refused. Pings go to the owner's party and end by expiry, by
// clearing or by a rule change. A chat line is cleaned, held against the rate limit and then sent
// to the audience of its channel. The cleaning and the rate limiter are also tested alone, with
// the time passed in as an argument.
PlayerId P(std::uint64_t id) { return PlayerId{id}; }

class PingTest : public SessionTest {};

TEST_F(PingTest, ExpiresAtTheExactSecondAndNotWhenTheClockStepsBack) {
    admit(1);
    admit(2);
    form_party(session, {1, 2});
    *now = 100;
    // Created at second 100 with a life of 45 seconds, so it is due at 145.
    const Messages created =
        ok(create_ping(session, P(1), {.cell_id = interior(0x10), .position = {1, 2, 3}, .anchor = {}}));
    EXPECT_EQ(targets(messages_of<Ev::PingCreated>(created)), ids({1, 2}));
    EXPECT_EQ(event_as<Ev::PingCreated>(created[0])->ping.ping_id, 1u);
    EXPECT_EQ(event_as<Ev::PingCreated>(created[0])->ping.expires_after_secs, 45);

    *now = 144;
    // Age 144 - 100 = 44, one second short.
    EXPECT_TRUE(expire_pings(session).empty());
    *now = 50;  // the clock stepped back: age 0
    EXPECT_TRUE(expire_pings(session).empty());
    *now = 145;
    // Age 145 - 100 = 45: reaching the limit is enough, it need not be passed.
    const Messages expired = expire_pings(session);
    EXPECT_EQ(targets(messages_of<Ev::PingCleared>(expired)), ids({1, 2}));
    EXPECT_FALSE(session.pings.active_for(P(1)));
}

TEST_F(PingTest, ASecondPingReplacesTheFirstAndDisabledPingsAreDropped) {
    admit(1);
    ok(create_ping(session, P(1), {.cell_id = interior(0x10), .position = {}, .anchor = {}}));
    ok(create_ping(session, P(1), {.cell_id = interior(0x11), .position = {}, .anchor = {}}));
    // The second ping takes a new id instead of reusing 1, and it is the one active ping of its
    // owner.
    EXPECT_EQ(session.pings.active_for(P(1))->ping_id, 2u);
    EXPECT_EQ(targets(messages_of<Ev::PingCleared>(ok(clear_ping(session, P(1), {})))), ids({1}));
    // Clearing when no ping is active succeeds and sends nothing.
    EXPECT_TRUE(ok(clear_ping(session, P(1), {})).empty());

    protocol::GameplayRules off;
    // This third ping has to be active before the rules change, or there would be nothing for the
    // change to clear.
    ok(create_ping(session, P(1), {.cell_id = interior(0x10), .position = {}, .anchor = {}}));
    off.pings_enabled = false;
    // Switching pings off clears the active ones.
    EXPECT_EQ(targets(messages_of<Ev::PingCleared>(set_gameplay_rules(session, off))), ids({1}));
    EXPECT_TRUE(ok(create_ping(session, P(1), {.cell_id = interior(0x10), .position = {}, .anchor = {}})).empty());
    // The ping refused while pings were off took no id, so the last one is still 3.
    EXPECT_EQ(session.pings.last_ping_id(), 3u);
}

TEST_F(PingTest, ResyncClearsEveryPingThenSendsThePartys) {
    for (std::uint64_t id : {1, 2, 3}) admit(id);
    form_party(session, {1, 2});
    ok(create_ping(session, P(2), {.cell_id = interior(0x10), .position = {}, .anchor = {}}));
    ok(create_ping(session, P(3), {.cell_id = interior(0x10), .position = {}, .anchor = {}}));
    const Messages resync = ping_resync_for_player(session, P(1));
    // Both pings are cleared for player 1, including that of 3, who is outside the party. The one
    // sent again is that of 2, a party member.
    EXPECT_EQ(messages_of<Ev::PingCleared>(resync).size(), 2u);
    const auto created = messages_of<Ev::PingCreated>(resync);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(event_as<Ev::PingCreated>(*created[0])->ping.owner, P(2));
}

struct CleanCase {
    std::string text;
    // A string is the cleaned text expected back; a reason means the line must be refused with it.
    std::variant<std::string, ChatRejectReason> expected;
};

TEST(ChatTextTest, Cleaning) {
    // Two bytes for one character, to show that the limit counts bytes: 100 of these make 200 and
    // pass, and one more "x" makes 201 and is too long.
    const std::string two_byte = "\xc3\xa9";  // é
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += two_byte;
    // Length is measured after cleaning: a space, 200 x's, a control byte and a space are 203
    // bytes raw but 200 once cleaned, so they pass. A tab inside the text becomes a space, while
    // line breaks and control bytes vanish. When adding cases, mind that a \x escape takes in all
    // hex digits after it, so text starting with a to f needs a separate literal.
    const std::vector<CleanCase> cases = {
        {"  hello  ", std::string("hello")},
        {"a\tb", std::string("a b")},
        {"line\r\nbreak", std::string("linebreak")},
        {" \t\x01\x7f \n", ChatRejectReason::Empty},
        {"", ChatRejectReason::Empty},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), ChatRejectReason::TooLong},
        {" " + std::string(200, 'x') + "\x01 ", std::string(200, 'x')},
        {hundred, hundred},
        {hundred + "x", ChatRejectReason::TooLong},
        {"\xe3\x80\x80wide\xe3\x80\x80", std::string("wide")},  // U+3000 is white space
    };
    for (const CleanCase& c : cases) {
        const auto got = normalize_chat_text(c.text);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(got, *text) << c.text;
        } else {
            // The refusal is wrapped in `std::unexpected` so that it compares with the error side
            // of the result and not with a text.
            EXPECT_EQ(got, std::unexpected(std::get<ChatRejectReason>(c.expected))) << c.text;
        }
    }
}

TEST(ChatRateLimiterTest, WindowsOfTenSecondsAndAClockThatStepsBack) {
    ChatRateLimiter limiter;
    // Ten lines at second 1000 use up the limit of 10 for the window that starts there.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow(P(1), 10, 1000)) << i;
    // Nine seconds on, the window is still the same one, so the eleventh line is refused.
    EXPECT_FALSE(limiter.allow(P(1), 10, 1009));
    // The clock steps back: no time has passed, the window stays full.
    EXPECT_FALSE(limiter.allow(P(1), 10, 900));
    EXPECT_TRUE(limiter.allow(P(1), 10, 1010));  // exactly 10 s on: a new window
    EXPECT_TRUE(limiter.allow(P(2), 0, 1010));
    EXPECT_FALSE(limiter.holds(P(2)));  // no limit records nothing
}

class ChatTest : public SessionTest {
protected:
    // Really sends the line, so a call can use up a slot in the rate window. A refused line gives
    // an empty list.
    std::vector<PlayerId> heard(PlayerId sender, ChatChannel channel, std::string text = "hi") {
        return targets(
            messages_of<Ev::ChatMessage>(ok(send_chat(session, sender, {.channel = channel, .text = text}))));
    }
    // Also sends for real. No value means that no refusal came back.
    std::optional<ChatRejectReason> rejected(PlayerId sender, ChatChannel channel, std::string text = "hi") {
        const Messages out = ok(send_chat(session, sender, {.channel = channel, .text = text}));
        const auto r = messages_of<Ev::ChatRejected>(out);
        if (r.empty()) return std::nullopt;
        return event_as<Ev::ChatRejected>(*r[0])->reason;
    }
};

TEST_F(ChatTest, RefusalsComeInOrderAndEmptyLinesDoNotCount) {
    admit(1);
    // The last value is the number of lines allowed per window, here 2, and the first switches
    // chat on or off.
    set_chat_rules(session, ChatRules{true, 4096.0f, 2});
    EXPECT_EQ(rejected(P(1), ChatChannel::Global, " \x01 "), ChatRejectReason::Empty);
    EXPECT_EQ(rejected(P(1), ChatChannel::Party), ChatRejectReason::NoParty);  // uses a slot
    // Second and last slot. Had the empty line above counted, this one would already be refused.
    EXPECT_EQ(heard(P(1), ChatChannel::Global), ids({1}));
    EXPECT_EQ(rejected(P(1), ChatChannel::Global), ChatRejectReason::RateLimited);
    set_chat_rules(session, ChatRules{false, 4096.0f, 2});
    // The text is empty and the window is full, yet the answer is Disabled: the switch is checked
    // before either.
    EXPECT_EQ(rejected(P(1), ChatChannel::Global, ""), ChatRejectReason::Disabled);
    // An unconnected sender gets a session error even with chat off, so that check comes before
    // the chat rules.
    EXPECT_EQ(send_chat(session, P(9), {.channel = ChatChannel::Global, .text = "hi"}).error(),
              SessionError{session_errors::PlayerNotConnected{P(9)}});
}

TEST_F(ChatTest, AudiencesOfTheChannels) {
    for (std::uint64_t id : {1, 2, 3, 4, 5}) admit(id);
    form_party(session, {1, 3});
    ASSERT_TRUE(enter_cell_as(session, P(1), exterior(0, 0)));
    // Three cells off on both axes, the furthest that still counts as near cell (0, 0); player 3
    // at (4, 0) is one cell too far.
    ASSERT_TRUE(enter_cell_as(session, P(2), exterior(3, -3)));
    ASSERT_TRUE(enter_cell_as(session, P(3), exterior(4, 0)));
    ASSERT_TRUE(enter_cell_as(session, P(4), interior(0x10)));
    ASSERT_TRUE(enter_cell_as(session, P(5), interior(0x10)));

    EXPECT_EQ(heard(P(1), ChatChannel::Global), ids({1, 2, 3, 4, 5}));
    // Party members hear each other whatever the distance, so 3 is reached here but not by the
    // proximity line that follows.
    EXPECT_EQ(heard(P(1), ChatChannel::Party), ids({1, 3}));
    // Without positions outdoors: within 3 cells each way.
    EXPECT_EQ(heard(P(1), ChatChannel::Proximity), ids({1, 2}));
    // Indoors: the whole cell, however far.
    set_snapshot(session, P(4), interior(0x10), {0, 0, 0});
    set_snapshot(session, P(5), interior(0x10), {1e6f, 0, 0});
    // A million units apart, far beyond the outdoor radius, yet both hear it, since indoors the
    // shared cell decides.
    EXPECT_EQ(heard(P(4), ChatChannel::Proximity), ids({4, 5}));
    // With positions outdoors: the radius decides.
    set_snapshot(session, P(1), exterior(0, 0), {0, 0, 0});
    // Exactly on the radius of 4096, which still counts as inside.
    set_snapshot(session, P(2), exterior(3, -3), {4096, 0, 0});
    // Four cells away and so out of reach by the cell rule, but 4000 is within the radius: once
    // positions are known, cells no longer decide.
    set_snapshot(session, P(3), exterior(4, 0), {4000, 0, 0});
    EXPECT_EQ(heard(P(1), ChatChannel::Proximity), ids({1, 2, 3}));
    // Half a unit past the radius drops player 2, though its cell has not changed.
    set_snapshot(session, P(2), exterior(3, -3), {4096.5f, 0, 0});
    EXPECT_EQ(heard(P(1), ChatChannel::Proximity), ids({1, 3}));
}

}  // namespace
}  // namespace vyr::server::testing
