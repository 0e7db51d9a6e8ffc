/*
 * Pins the exact bytes of encoded server responses. Sample values go through `encode`, which fixes
 * the request id at 0x2A, and the result is compared with readable hex text built from `prefix`
 * plus the payload. The table covers empty, absent and filled payloads, and the later tests cover
 * a fixed-size payload, text clamping and appending to a buffer.
 */
#include <gtest/gtest.h>

#include "message_test_support.hpp"
#include "protocol/server_responses.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;
using R = ServerResponse;

// "VYRR", version 62, kind 0x81, request id 0x2A, then the response kind.
std::string prefix(std::uint8_t kind) {
    // Sixteen bytes in all: 4 magic, 2 version, 1 message kind, 8 request id and 1 response kind.
    // Payloads therefore start at index 16, which the size and index checks below rely on.
    return fmt::format("'VYRR' 3E 00 81 | 2A 00 00 00 00 00 00 00 | {:02X}", kind);
}

Bytes encode(ServerResponse r) { return encode_reliable_server_response(0x2A, r); }

ContainerSnapshot runtime_container() {
    ContainerSnapshot s;
    s.container = ContainerIdentity::RuntimeReference{ServerRefId{7}};
    s.revision = 3;
    return s;
}
// Must stay in step with `runtime_container`: tag 2 and the eight-byte id 7, then revision 3, then
// a two-byte zero for the empty contents.
const std::string runtime_container_hex = "02 07 00 00 00 00 00 00 00 | 03 00 00 00 00 00 00 00 | 00 00";

TEST(ServerResponseEncode, GoldenMessages) {
    struct Case {
        std::string name;
        ServerResponse response;
        std::string bytes;
    };
    QuestRecord quest;
    quest.player_id = PlayerId{2};
    quest.progress.quest = form(0x70);
    quest.progress.status = QuestProgressStatus::Started;
    quest.server_sequence = 6;
    // Follows wire order, so the server sequence 6 closes the record as eight little-endian bytes.
    const std::string quest_hex = "02 00 00 00 00 00 00 00 | " + form_hex(0x70) +
                                  " 00 00 | 00 00 | 00 00 | 02 | 00 | 00 | 00 00 00 00 | 06 00 00 00 00 00 00 00";
    // Counts differ in width: players and mutations use two bytes, quests and globals four. An
    // absent environment ends the message right after the kind byte, with no flag. Coordinates are
    // signed 16-bit, so the outside cell (1, -1) ends in 01 00 FF FF.
    const std::vector<Case> cases = {
        {"player in no cell", R::PlayerList{{PlayerInfo{PlayerId{1}, "a", "", std::nullopt}}},
         prefix(1) + " 01 00 | 01 00 00 00 00 00 00 00 | 01 00 'a' | 00 00 | 00"},
        {"player outside", R::PlayerList{{PlayerInfo{PlayerId{1}, "", "", CellId::exterior(FormId{0x3C}, 1, -1)}}},
         prefix(1) + " 01 00 | 01 00 00 00 00 00 00 00 | 00 00 | 00 00 | 01 02 3C 00 00 00 01 00 FF FF"},
        {"no records", R::WorldMutationsForCell{}, prefix(2) + " 00 00"},
        {"container", R::ContainerSnapshot{runtime_container()}, prefix(3) + " " + runtime_container_hex},
        {"transaction",
         R::ContainerTransaction{{runtime_container(), 0x99, ContainerTransactionStatus::InsufficientCount}},
         prefix(4) + " 99 00 00 00 00 00 00 00 | 04 | " + runtime_container_hex},
        {"seed", R::SeedContainerSnapshot{{ContainerSeedStatus::AlreadyExists, runtime_container()}},
         prefix(5) + " 02 | " + runtime_container_hex},
        {"replayed reference", R::CreatedReference{5, ReferenceCreateOutcome::Replayed, placed()},
         prefix(6) + " 05 00 00 00 00 00 00 00 | 02 | " + placed_hex()},
        {"empty roster", R::ActorRosterSnapshot{ActorRosterSnapshot{.cell = interior(), .revision = 4, .entries = {}}},
         prefix(7) + " " + interior_hex() + " | 04 00 00 00 00 00 00 00 | 00 00"},
        {"no environment", R::EnvironmentSnapshot{std::nullopt}, prefix(8)},
        {"global time", R::EnvironmentSnapshot{EnvironmentSnapshot{}},
         prefix(8) + " 01 | " + zeros(16) + " | 00 00 00 00 | 00 00 A0 41 | 00 | 00 | 00 | 00 00 00 00"},
        {"no quests", R::QuestState{}, prefix(9) + " 00 00 00 00"},
        {"one quest", R::QuestState{{quest}}, prefix(9) + " 01 00 00 00 | " + quest_hex},
        {"no globals", R::GlobalVariableState{}, prefix(10) + " 00 00 00 00"},
        {"rejected", R::Rejected{RequestRejectStatus::UnknownCell, "no"}, prefix(11) + " 04 | 02 00 'no'"},
        {"unauthorized", R::Rejected{RequestRejectStatus::Unauthorized, ""}, prefix(11) + " 01 | 00 00"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.response), hex(c.bytes)) << c.name;
}

// 16 prefix bytes plus a 32-byte challenge make 48. Index 15 is the response kind, and 16 and 47
// are the first and last challenge bytes.
TEST(ServerResponseEncode, IdentityChallengeIsFortyEightBytes) {
    R::IdentityChallenge challenge;
    challenge.challenge.fill(0xC5);
    const Bytes m = encode(challenge);
    ASSERT_EQ(m.size(), 48u);
    EXPECT_EQ(m[15], 12);
    EXPECT_EQ(m[16], 0xC5);
    EXPECT_EQ(m[47], 0xC5);
}

// Of 300 characters 256 are kept, and the length field holds the clamped count: 256 is 0x0100,
// written low byte first as 00 01 after the status byte.
TEST(ServerResponseEncode, LongRejectionTextIsClamped) {
    const Bytes m = encode(R::Rejected{RequestRejectStatus::Rejected, std::string(300, 'x')});
    ASSERT_EQ(m.size(), 16u + 1 + 2 + 256);
    EXPECT_EQ(m[16], 5);
    EXPECT_EQ(m[17], 0x00);
    EXPECT_EQ(m[18], 0x01);
}

// The 0xEE already in the buffer must survive in front of the message.
TEST(ServerResponseEncode, EncodeIntoAppends) {
    Bytes out = {0xEE};
    encode_reliable_server_response_into(out, 0x2A, R::QuestState{});
    EXPECT_EQ(out, concat({0xEE}, hex(prefix(9) + " 00 00 00 00")));
}

}  // namespace
}  // namespace vyr::protocol
