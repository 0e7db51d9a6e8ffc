// Kill credit and experience sharing: the simulator's report is checked, the
// killer is paid in full, and the sharing mode picks the sharers.
//
// The world: player 1 stands in the exterior cell (20, 20) and simulates it;
// the actor died there. Player 2, the killer, stands at the origin of the
// exterior cell (0, 0); the others stand where each test puts them.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using protocol::FormId;
using protocol::ReferenceIdentity;
namespace E = session_errors;
using Mode = KillExperienceSharing;

// Far from the killer's (0, 0) on purpose. Sharing is measured from the killer and not from the
// dead actor, and player 1, waiting here without a position, stays out of range unless a test
// moves somebody.
const CellId battlefield = exterior(20, 20);
const SyncCellId sync_battlefield = sync_exterior(20, 20);
const ReferenceIdentity deathclaw = ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xDC}, sync_battlefield);
// An award carries this base and the percentage as separate fields, so the tests never expect a
// multiplied amount.
constexpr std::int16_t experience = 150;

// The percentage each recipient is paid, "target:percent" in message order.
std::string awards(const Messages& messages) {
    std::string out;
    for (const OutboundMessage& m : messages) {
        const auto* award = event_as<Ev::KillExperienceAwarded>(m);
        // Matches no expected list, so a message of another kind fails the comparison instead of
        // being passed over.
        if (award == nullptr) return "not an award";
        if (!out.empty()) out += ' ';
        // Keeps message order, so "2:100 3:25" also pins that the killer is paid before the
        // sharers.
        out += fmt::format("{}:{}", m.target.value, award->share_percent);
    }
    return out;
}

// A test picks the sharing rules, places the players, reports a kill and compares the text from
// `awards`. SetUp leaves a valid reporter and a killer with a position, so a test states just what
// differs.
class KillCreditTest : public SessionTest {
protected:
    // Also called directly by the ranged test after it replaces the session, so everything set
    // here must live in the session and must not assume a first run.
    void SetUp() override {
        admit(1);
        admit(2);
        // Passes the portable id as well, because the report names the victim's cell by it.
        // `place` leaves it out, since no test here reports a kill in those other cells.
        ok(enter_cell_as(session, PlayerId{1}, battlefield, sync_battlefield));
        place(2, exterior(0, 0), Vec3{0, 0, 0});
    }

    // Replaces all three values on each call. An argument left out returns to 25 percent or 100
    // metres; it does not keep what an earlier call set.
    void rules(Mode sharing, std::uint8_t share_percent = 25, float radius_meters = 100.0f) {
        session.settings.kill_experience_rules = KillExperienceRules{sharing, share_percent, radius_meters};
    }

    // Connects the player if needed, puts it in the cell and, when given, at
    // the position.
    void place(std::uint64_t id, const CellId& cell, std::optional<Vec3> position = std::nullopt) {
        // Lets a test move a player who is already connected, as the interior test does with
        // player 2.
        if (!session.players.contains(PlayerId{id})) admit(id);
        ok(enter_cell_as(session, PlayerId{id}, cell));
        // Without a position no snapshot is stored, which leaves the cell as the one thing known
        // about the player. The grid cases depend on that.
        if (position) set_snapshot(session, PlayerId{id}, cell, *position);
    }

    std::uint64_t generation() const { return session.cells.authority_of(battlefield)->generation; }

    // The defaults make a report that passes the checks: player 1 reports for the battlefield with
    // the current generation. The argument of value_or is evaluated even when `carried` is set, so
    // the battlefield needs a simulator in every call.
    SessionResult kill(std::uint64_t killer, std::uint64_t reporter = 1,
                       std::optional<std::uint64_t> carried = std::nullopt, const SyncCellId& cell = sync_battlefield) {
        return report_kill_credit(session, PlayerId{reporter},
                                  {.victim = deathclaw,
                                   .victim_cell = cell,
                                   .killer = PlayerId{killer},
                                   .experience_base = experience,
                                   .authority_generation = carried.value_or(generation())});
    }
};

TEST_F(KillCreditTest, ReportChecks) {
    // Connected but in no cell, so this player's report must fail on authority and not on the
    // connection.
    admit(3);
    const std::uint64_t current = generation();
    struct Case {
        std::string name;
        std::uint64_t reporter;
        std::uint64_t killer;
        std::optional<std::uint64_t> carried;
        SyncCellId cell;
        std::optional<SessionError> error;
        std::string log;
    };
    // Log lines are given whole here and compared exactly. An unmapped cell and a killer who has
    // gone are successes without awards; a wrong reporter or a stale generation is returned as an
    // error and logged too.
    const std::vector<Case> cases = {
        {"reporter not connected", 9, 2, {}, sync_battlefield, SessionError{E::PlayerNotConnected{PlayerId{9}}}, ""},
        {"cell nobody reported",
         1,
         2,
         {},
         sync_interior(0x999),
         {},
         "WARN vyr_server::combat: kill credit refused: portable cell id is not mapped to a known cell reporter=1 "
         "victim_cell=interior:Base.esm:00000999"},
        {"reporter is not the simulator",
         3,
         2,
         {},
         sync_battlefield,
         SessionError{E::NotCellAuthority{PlayerId{3}, PlayerId{1}}},
         "WARN vyr_server::combat: kill credit refused: reporter is not the authority for the victim's cell "
         "reporter=3 victim_cell=exterior:Base.esm:0000003C:20:20 simulator=Some(1)"},
        {"stale generation", 1, 2, current - 1, sync_battlefield,
         SessionError{E::StaleAuthorityGeneration{PlayerId{1}, current, current - 1}},
         fmt::format("WARN vyr_server::combat: kill credit refused: stale authority generation reporter=1 "
                     "victim_cell=exterior:Base.esm:0000003C:20:20 expected={} actual={}",
                     current, current - 1)},
        {"killer gone",
         1,
         9,
         {},
         sync_battlefield,
         {},
         "TRACE vyr_server::combat: kill credit dropped: the killer is no longer connected reporter=1 killer=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        const SessionResult r = kill(c.killer, c.reporter, c.carried, c.cell);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value());
            // No successful case in this table pays anyone, so an award slipping through would
            // fail here.
            EXPECT_THAT(*r, IsEmpty());
        }
        if (c.log.empty()) {
            EXPECT_THAT(capture.lines(), IsEmpty());
        } else {
            EXPECT_THAT(capture.lines(), ElementsAre(c.log));
        }
    }
}

TEST_F(KillCreditTest, ModeNonePaysOnlyTheKillerAndNothingWhenTheKillerReported) {
    rules(Mode::None);
    // Puts the reporter in the killer's party, to show that membership earns nothing in this mode.
    form_party(session, {1, 2});
    const Messages paid = ok(kill(2));
    EXPECT_EQ(awards(paid), "2:100");
    EXPECT_EQ(*event_as<Ev::KillExperienceAwarded>(paid[0]),
              (Ev::KillExperienceAwarded{deathclaw, PlayerId{2}, experience, 100}));

    log::Capture capture("info");
    const std::uint64_t before = session.event_log.next_global_sequence();
    // Player 1 is killer and reporter at once. The credit is accepted and logged with
    // killer_credited=false, but no message goes out and no sequence number is taken.
    EXPECT_THAT(ok(kill(1)), IsEmpty());
    EXPECT_EQ(session.event_log.next_global_sequence(), before);
    EXPECT_THAT(capture.lines(),
                ElementsAre(fmt::format("INFO vyr_server::combat: kill credit accepted and routed reporter=1 "
                                        "killer=1 victim={} victim_cell=exterior:Base.esm:0000003C:20:20 "
                                        "experience_base=150 sharing=none share_percent=25 killer_credited=false "
                                        "sharers=0",
                                        deathclaw)));
}

// The party alone decides: player 3 is paid from another worldspace, while player 5, five units
// from the killer, gets nothing.
TEST_F(KillCreditTest, ModePartyPaysEveryMemberAtAnyDistance) {
    rules(Mode::Party);
    place(4, exterior(0, 0), Vec3{10, 0, 0});
    place(3, CellId::exterior(FormId{0x99}, 0, 0), Vec3{0, 0, 0});  // another worldspace
    place(5, exterior(0, 0), Vec3{5, 0, 0});                        // nearby, not in the party
    form_party(session, {2, 3, 4});
    const std::uint64_t first = session.event_log.next_global_sequence();
    const Messages paid = ok(kill(2));
    EXPECT_EQ(awards(paid), "2:100 3:25 4:25");
    // Each award takes its own global number, consecutive in message order.
    for (std::size_t i = 0; i < paid.size(); ++i) EXPECT_EQ(paid[i].event()->sequence, first + i);

    // With nothing to share, only the killer is paid; the members still count.
    rules(Mode::Party, 0);
    log::Capture capture("info");
    // The log still counts two sharers although one message is sent, so `sharers` tells who
    // qualified and not who was paid.
    EXPECT_EQ(awards(ok(kill(2))), "2:100");
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("share_percent=0 killer_credited=true sharers=2")));
}

// Position decides when both sides have one, otherwise the distance in cells. Each case places
// player 3 against killer 2 at the origin, and the mode settles whether party membership is needed
// as well.
TEST_F(KillCreditTest, RangedModesShareWithinTheRadius) {
    // 100 m is 7,000 units.
    struct Case {
        std::string name;
        Mode mode;
        CellId cell;
        std::optional<Vec3> position;
        bool in_party;
        bool shares;
    };
    const CellId other_worldspace = CellId::exterior(FormId{0x99}, 0, 0);
    // The radius itself is inside. For (0, 4200, 5601) the squares add up to 49,011,201, just over
    // 7000 squared, which is 49,000,000; without the height it would be in range. On the grid each
    // axis counts alone: (3, -3) is three cells away and shares, (4, 0) is four and does not.
    const std::vector<Case> cases = {
        {"party member exactly at the radius", Mode::PartyRanged, exterior(1, 0), Vec3{7000, 0, 0}, true, true},
        {"party member one unit past it", Mode::PartyRanged, exterior(1, 0), Vec3{7001, 0, 0}, true, false},
        {"the radius is three-dimensional", Mode::PartyRanged, exterior(0, 0), Vec3{0, 4200, 5601}, true, false},
        {"bystander in range, party mode", Mode::PartyRanged, exterior(0, 0), Vec3{10, 0, 0}, false, false},
        {"bystander in range, ranged mode", Mode::Ranged, exterior(0, 0), Vec3{0, 0, 7000}, false, true},
        {"another worldspace, same coordinates", Mode::Ranged, other_worldspace, Vec3{0, 0, 0}, true, false},
        {"no position: within three cells", Mode::Ranged, exterior(3, -3), std::nullopt, false, true},
        {"no position: four cells away", Mode::Ranged, exterior(4, 0), std::nullopt, false, false},
        {"an interior never shares with an exterior killer", Mode::Ranged, interior(0x100), Vec3{0, 0, 0}, true, false},
        {"a NaN position is out of range", Mode::Ranged, exterior(0, 0), Vec3{NAN, 0, 0}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, or player 3's position and party would carry over into the
        // next. The new session reads the same test clock.
        session = Session{[clock = now] { return *clock; }};
        SetUp();
        // Must follow SetUp and the new session, because the rules are stored in the session's
        // settings and the old ones went with it.
        rules(c.mode);
        place(3, c.cell, c.position);
        if (c.in_party) form_party(session, {2, 3});
        EXPECT_EQ(awards(ok(kill(2))), c.shares ? "2:100 3:25" : "2:100");
    }
}

// One missing position is enough to fall back to cells. Player 3 shares from (2, 3) despite
// coordinates a million units off, and player 4 does not from (0, 4) despite standing at the
// origin by coordinates.
TEST_F(KillCreditTest, GridDecidesWhenTheKillerHasNoPosition) {
    rules(Mode::Ranged);
    place(6, exterior(0, 0));  // a killer without a snapshot
    place(3, exterior(2, 3), Vec3{1e6f, 1e6f, 0});
    place(4, exterior(0, 4), Vec3{0, 0, 0});
    EXPECT_EQ(awards(ok(kill(6))), "6:100 2:25 3:25");
}

TEST_F(KillCreditTest, RangedPaysTheReporterInRangeAsASharer) {
    rules(Mode::Ranged);
    set_snapshot(session, PlayerId{1}, battlefield, Vec3{0, 0, 0});
    // Brings the killer next to the battlefield. With both positions set they are 100 units apart,
    // well within 7,000, so the reporter qualifies like any other player.
    ok(enter_cell_as(session, PlayerId{2}, exterior(19, 20)));
    set_snapshot(session, PlayerId{2}, exterior(19, 20), Vec3{100, 0, 0});
    EXPECT_EQ(awards(ok(kill(2))), "2:100 1:25");
}

TEST_F(KillCreditTest, KillerInNoCellHasNoSharersButIsPaid) {
    rules(Mode::PartyRanged);
    place(3, exterior(0, 0), Vec3{0, 0, 0});
    form_party(session, {2, 3});
    // Comes last, after the party and the positions are set, so the missing cell is all that keeps
    // player 3 from sharing. The killer's own award needs no cell.
    ok(leave_cell(session, PlayerId{2}, {.player_id = PlayerId{2}}));
    EXPECT_EQ(awards(ok(kill(2))), "2:100");
}

// One metre is 70 units, yet player 3 shares from a million units away: inside an interior the
// cell replaces the radius. Player 4 has the killer's exact coordinates in another interior and
// gets nothing.
TEST_F(KillCreditTest, InteriorKillerSharesWithTheWholeCellOnly) {
    rules(Mode::Ranged, 40, 1.0f);
    place(2, interior(0x100), Vec3{0, 0, 0});
    place(3, interior(0x100), Vec3{1e6f, 0, 0});  // far beyond the radius, same interior
    place(4, interior(0x200), Vec3{0, 0, 0});     // another interior
    EXPECT_EQ(awards(ok(kill(2))), "2:100 3:40");
}

TEST(KillExperienceSharingText, ParsesTheFourWordsExactly) {
    EXPECT_EQ(kill_experience_sharing_from_str("party_ranged"), Mode::PartyRanged);
    EXPECT_EQ(kill_experience_sharing_from_str("none"), Mode::None);
    // Matching is case-sensitive. The error quotes the rejected word and lists the accepted ones.
    EXPECT_EQ(kill_experience_sharing_from_str("Party").error(),
              "unknown kill experience sharing mode \"Party\", expected one of none, party, party_ranged, ranged");
}

}  // namespace
}  // namespace vyr::server::testing
