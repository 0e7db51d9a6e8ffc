/*
 * Pins the bytes of reliable server events: first the frame for Global and cell domains, then the
 * payloads of many events, then clamping, appending and debug text. Encoding is tested in one
 * direction, from a CommittedEvent with domain, sequence and event to bytes. encode_global and
 * payload_of belong together: the first puts an event in the Global domain, whose frame has a
 * fixed length, and the second cuts off that length to leave the payload.
 */
#include <gtest/gtest.h>

#include "message_test_support.hpp"
#include "protocol/server_events.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;
using E = ServerEvent;

// "VYRR", version 62, kind 0x80, the Global domain and sequence 3.
const std::string global_prefix = "'VYRR' 3E 00 80 | 01 | 03 00 00 00 00 00 00 00";

// The default sequence of 3 is the one global_prefix spells out, so the two have to change
// together.
Bytes encode_global(ServerEvent event, std::uint64_t sequence = 3) {
    return encode_reliable_server_event({EventDomain::global(), sequence, std::move(event)});
}

// The bytes after the event kind byte of a Global event.
Bytes payload_of(const Bytes& message) { return Bytes(message.begin() + 17, message.end()); }

TEST(ServerEventEncode, GlobalAndCellFraming) {
    const Bytes global = encode_global(E::PlayerLeft{PlayerId{7}});
    EXPECT_EQ(global, hex(global_prefix + " | 02 | 07 00 00 00 00 00 00 00"));
    // The offsets add up from 4 bytes of magic, 2 of version and 1 of message kind: the domain is
    // at 7, the sequence at 8 to 15 and the event kind at 16. The payload therefore starts at 17,
    // the offset payload_of uses.
    EXPECT_EQ(global[7], 1);
    EXPECT_EQ(global[16], 2);  // the event kind byte

    // An interior cell makes the domain 6 bytes long: 02 for a cell, 01 for interior and four for
    // the form. The event kind moves from 16 to 21, so payload_of does not fit this message.
    const Bytes interior = encode_reliable_server_event(
        {EventDomain::of_cell(CellId::interior(FormId{0x3C})), 0x0102, E::PlayerEnteredInterest{PlayerId{1}}});
    EXPECT_EQ(interior, hex("'VYRR' 3E 00 80 | 02 01 3C 00 00 00 | 02 01 00 00 00 00 00 00 | 07 |"
                            " 01 00 00 00 00 00 00 00"));

    // The exterior domain adds two signed 2-byte coordinates, -1 as FF FF and 2 as 02 00.
    const Bytes exterior = encode_reliable_server_event(
        {EventDomain::of_cell(CellId::exterior(FormId{0x3C}, -1, 2)), 1, E::PlayerLeftInterest{PlayerId{1}}});
    EXPECT_EQ(exterior, hex("'VYRR' 3E 00 80 | 02 02 3C 00 00 00 FF FF 02 00 | 01 00 00 00 00 00 00 00 | 08 |"
                            " 01 00 00 00 00 00 00 00"));
}

TEST(ServerEventEncode, GoldenPayloads) {
    struct Case {
        std::string name;
        ServerEvent event;
        std::string payload;
    };
    WeaponEvent fire{form(0x60), WeaponAction::Fire};
    ProjectileLaunchInput launch;
    launch.projectile = form(0x61);
    // projectile, no weapon, origin, five f32, flags, client time
    const std::string launch_hex = form_hex(0x61) + " 00 | " + zeros(12) + " | " + zeros(20) + " | 00 | " + zeros(8);
    // An optional value is preceded by a tag of 0 or 1, while a value that is always there, as in
    // RemoteProjectileLaunch, has none. Numbers are written lowest byte first and negative ones in
    // two's complement, so the -2 in KillExperienceAwarded becomes FE FF. The actor weapon event
    // has its shot count, 03, between the action and the projectile tag.
    const std::vector<Case> cases = {
        {"joined", E::PlayerJoined{PlayerId{2}, "bo", ""}, "02 00 00 00 00 00 00 00 | 02 00 'bo' | 00 00"},
        {"chat", E::ChatMessage{PlayerId{2}, "bo", ChatChannel::Proximity, "hi", 0x0A0B},
         "02 00 00 00 00 00 00 00 | 02 00 'bo' | 03 | 02 00 'hi' | 0B 0A 00 00 00 00 00 00"},
        {"chat rejected", E::ChatRejected{ChatChannel::Party, ChatRejectReason::NoParty}, "02 05"},
        {"attention", E::PlayerAttentionUpdated{PlayerId{1}, PlayerAttention::Afk}, "01 00 00 00 00 00 00 00 05"},
        {"no follower", E::PlayerFollowerUpdated{PlayerId{1}, std::nullopt}, "01 00 00 00 00 00 00 00 | 00"},
        {"follower", E::PlayerFollowerUpdated{PlayerId{1}, placed()}, "01 00 00 00 00 00 00 00 | 01 " + placed_hex()},
        {"weapon without projectile", E::RemoteWeaponEvent{PlayerId{1}, fire, std::nullopt},
         "01 00 00 00 00 00 00 00 | " + form_hex(0x60) + " 01 | 00"},
        {"weapon with projectile", E::RemoteWeaponEvent{PlayerId{1}, fire, launch},
         "01 00 00 00 00 00 00 00 | " + form_hex(0x60) + " 01 | 01 " + launch_hex},
        {"actor weapon shots before projectile", E::RemoteActorWeaponEvent{placed(), fire, std::nullopt, 3},
         placed_hex() + " | " + form_hex(0x60) + " 01 | 03 | 00"},
        {"projectile launch has no tag", E::RemoteProjectileLaunch{PlayerId{1}, launch},
         "01 00 00 00 00 00 00 00 | " + launch_hex},
        {"pristine spline axis", E::ReferenceStatePristine{placed(), WorldMutationAxis::SplineConnection},
         placed_hex() + " | 08"},
        {"authority assigned",
         E::CellAuthorityAssigned{CellId::interior(FormId{5}), PlayerId{2}, 9,
                                  AuthorityReason::PreviousSimulatorDeclaredPause},
         "01 05 00 00 00 | 02 00 00 00 00 00 00 00 | 09 00 00 00 00 00 00 00 | 06"},
        {"kill experience", E::KillExperienceAwarded{placed(), PlayerId{2}, -2, 50},
         placed_hex() + " | 02 00 00 00 00 00 00 00 | FE FF | 32"},
        {"furniture rejected", E::FurnitureClaimRejected{placed(), 4, PlayerId{2}},
         placed_hex() + " | 04 00 00 00 | 02 00 00 00 00 00 00 00"},
        {"admin result", E::AdminCommandResult{"kick", AdminCommandStatus::TargetUnavailable, "gone"},
         "04 00 'kick' | 05 | 04 00 'gone'"},
        {"quest rejected", E::QuestProgressRejected{form(0x70), QuestRejectReason::StaleSequence},
         form_hex(0x70) + " | 04"},
        {"global rejected", E::GlobalVariableRejected{form(0x71), GlobalVariableRejectReason::NotFinite},
         form_hex(0x71) + " | 04"},
        {"rules", E::GameplayRulesUpdated{GameplayRules{}}, "03 02 02 | 1E 00 | 01 | 2D 00 | 64 00 | 0F 00"},
        {"empty party", E::PartyUpdated{{}}, "00 00"},
        {"party", E::PartyUpdated{{PartyMember{PlayerId{2}, "bo", "u", PlayerVitals{3, 1.0f, 2.0f, 0.0f}, "home"}}},
         "01 00 | 02 00 00 00 00 00 00 00 | 02 00 'bo' | 01 00 'u' | 03 00 | 00 00 80 3F | 00 00 00 40 |"
         " 00 00 00 00 | 04 00 'home'"},
        {"catalogue",
         E::AdminCommandCatalog{
             {AdminCommandSpec{"kick", "Kick", "d", {AdminArgSpec{"who", "Who", AdminArgKind::Player}}},
              AdminCommandSpec{"save", "Save", "", {}}}},
         "02 00 | 04 00 'kick' 04 00 'Kick' 01 00 'd' | 01 00 | 03 00 'who' 03 00 'Who' 01 |"
         " 04 00 'save' 04 00 'Save' 00 00 | 00 00"},
    };
    // payload_of drops the event kind byte, so a wrong kind would not be noticed by this loop.
    for (const Case& c : cases) {
        EXPECT_EQ(payload_of(encode_global(c.event)), hex(c.payload)) << c.name;
    }
}

TEST(ServerEventEncode, LongTextIsClampedAndTheNextFieldFollows) {
    const Bytes m = encode_global(E::PlayerJoined{PlayerId{2}, std::string(300, 'u'), "a"});
    const Bytes payload = payload_of(m);
    // The id takes 8 bytes, the length 2 and the kept letters 256 of 300, then come a 2-byte
    // length and one letter: 269 in all. The written length has to be the clamped 256, or a reader
    // would run into the next string.
    ASSERT_EQ(payload.size(), 8u + 2 + 256 + 2 + 1);
    EXPECT_EQ(payload[8], 0x00);
    EXPECT_EQ(payload[9], 0x01);  // 256
    EXPECT_EQ(payload[8 + 2 + 256], 1);
    EXPECT_EQ(payload.back(), 'a');
}

// The count of a list the event encoder writes itself always agrees with the
// elements that follow: a longer list is clamped to its first 65,535.
TEST(ServerEventEncode, OverlongPartyListIsClamped) {
    std::vector<PartyMember> members(70000);
    // Ids count from 1, so the id of a member equals its place in the list and shows which one was
    // written last.
    for (std::size_t i = 0; i < members.size(); ++i) members[i].player_id = PlayerId{i + 1};
    const Bytes payload = payload_of(encode_global(E::PartyUpdated{std::move(members)}));
    // The id takes 8 bytes, the three empty texts 2 each and the vitals 14, a 2-byte number and
    // three floats. That makes 28 per member and 2 + 65,535 * 28 = 1,834,982 for the payload.
    const std::size_t member_bytes = 8 + 2 + 2 + 14 + 2;
    ASSERT_EQ(payload.size(), 2 + 65535 * member_bytes);
    // A count cut to 16 bits without clamping would be 70,000 - 65,536 = 4,464 instead of FF FF.
    EXPECT_EQ(payload[0], 0xFF);
    EXPECT_EQ(payload[1], 0xFF);
    // The last member written is the 65,535th.
    EXPECT_EQ(payload[2 + 65534 * member_bytes], 0xFF);
    EXPECT_EQ(payload[2 + 65534 * member_bytes + 1], 0xFF);
}

// Encoding appends, so one buffer can carry several messages or be reused.
TEST(ServerEventEncode, EncodeIntoAppends) {
    const CommittedEvent a{EventDomain::global(), 1, E::PlayerLeft{PlayerId{1}}};
    const CommittedEvent b{EventDomain::global(), 2, E::PingCleared{PlayerId{2}}};
    // The byte already in the buffer has to survive both calls.
    Bytes out = {0xEE};
    encode_reliable_server_event_into(out, a);
    encode_reliable_server_event_into(out, b);
    EXPECT_EQ(out, concat(concat({0xEE}, encode_reliable_server_event(a)), encode_reliable_server_event(b)));
}

TEST(ServerEventDebug, CommittedEventForm) {
    const CommittedEvent e{EventDomain::of_cell(CellId::interior(FormId{0x3C})), 4,
                           E::PlayerLocationUpdated{PlayerId{2}, "Town"}};
    // The form id of the cell is printed as eight hex digits, while the sequence and the player id
    // are decimal and text is quoted.
    EXPECT_EQ(fmt::format("{}", e),
              "CommittedEvent { domain: Cell(interior:0000003C), sequence: 4, event: PlayerLocationUpdated {"
              " player_id: 2, location: \"Town\" } }");
    EXPECT_EQ(to_debug_string(ServerEvent(E::ChatRejected{ChatChannel::Global, ChatRejectReason::RateLimited})),
              "ChatRejected { channel: Global, reason: RateLimited }");
    EXPECT_EQ(ServerEvent(E::IdentityAccepted{PlayerId{1}}).kind(), 90);
    EXPECT_EQ(ServerEvent(E::IdentityAccepted{PlayerId{1}}).kind_name(), "IdentityAccepted");
}

}  // namespace
}  // namespace vyr::protocol
