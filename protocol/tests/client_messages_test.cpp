#include <gtest/gtest.h>

#include <set>

#include "message_test_support.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/server_events.hpp"
#include "protocol/server_responses.hpp"

namespace vyr::protocol {
namespace {

using namespace vyr::protocol::testing;
using M = ReliableClientMessage;

// A reliable client message: the header "VYRR", version 62, the kind, then
// the payload given as hex.
Bytes message(std::uint8_t kind, const std::string& payload = "") {
    return concat(hex(fmt::format("'VYRR' 3E 00 {:02X}", kind)), hex(payload));
}

M decode_ok(const Bytes& bytes) {
    auto r = decode_reliable_client_message(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : fmt::format("{}", r.error()));
    return r ? std::move(*r) : M{};
}

// ---- one table of every kind byte, in declaration order ----

struct KindRow {
    std::string_view name;
    int kind;
};

// Default-constructs each alternative of `Variant` in turn and lists its name
// and kind byte, so the table below checks declaration order too.
template <class... Ts>
std::vector<KindRow> kinds_of(std::type_identity<std::variant<Ts...>>) {
    return {KindRow{Ts::type_name, Ts::wire_kind}...};
}

void expect_kinds(const std::vector<KindRow>& actual, const std::vector<KindRow>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name) << "position " << i;
        EXPECT_EQ(actual[i].kind, expected[i].kind) << expected[i].name;
    }
}

TEST(KindTable, EveryMessageRequestEventAndResponse) {
    expect_kinds(kinds_of(std::type_identity<M::Variant>{}), {{"ConnectLocal", 1},
                                                              {"ConnectKernel", 87},
                                                              {"EnterCell", 2},
                                                              {"LeaveCell", 3},
                                                              {"LoadSimulationCell", 8},
                                                              {"UnloadSimulationCell", 9},
                                                              {"Request", 4},
                                                              {"ReportDamage", 5},
                                                              {"ReportRevivePlayer", 35},
                                                              {"InviteToParty", 21},
                                                              {"RespondToPartyInvite", 22},
                                                              {"LeaveParty", 23},
                                                              {"ReportVitals", 24},
                                                              {"ReportLocation", 29},
                                                              {"ReportAttention", 32},
                                                              {"ReportPlayerLight", 33},
                                                              {"CreatePing", 36},
                                                              {"ClearPing", 37},
                                                              {"ReportFollower", 40},
                                                              {"SendChatMessage", 60},
                                                              {"AdminAuthenticate", 70},
                                                              {"AdminInvokeCommand", 71},
                                                              {"ReportAuthorityDamage", 19},
                                                              {"ReportActorDamage", 34},
                                                              {"ReportKillCredit", 80},
                                                              {"ReportWeaponEvent", 6},
                                                              {"ReportActorWeaponEvent", 38},
                                                              {"ReportActivation", 39},
                                                              {"ReportScriptedInteractionIntent", 86},
                                                              {"ReportReferenceAnimation", 82},
                                                              {"ReportActorVoiceLine", 83},
                                                              {"ReportActorAnimationEvent", 85},
                                                              {"DeclareWorldPause", 84},
                                                              {"ReportWeaponFireInput", 11},
                                                              {"ReportMeleeActionInput", 14},
                                                              {"ClaimFurniture", 26},
                                                              {"ReleaseFurniture", 27},
                                                              {"ReportProjectileLaunchInput", 25},
                                                              {"ReportHeldObjectGrabbed", 12},
                                                              {"ReportHeldObjectReleased", 13},
                                                              {"ReportObjectDisturbed", 15},
                                                              {"ReportEquipment", 7},
                                                              {"ReportAppearance", 28},
                                                              {"ReportReferenceStateObserved", 16},
                                                              {"ReportWorldMutation", 10},
                                                              {"SeedActorRoster", 17},
                                                              {"ReportActorRosterChange", 18},
                                                              {"ReportEnvironmentSnapshot", 20},
                                                              {"ReportQuestProgress", 30},
                                                              {"ReportGlobalVariable", 31},
                                                              {"ReportActorDetectedPlayer", 81}});
    expect_kinds(kinds_of(std::type_identity<ClientRequest::Variant>{}), {{"ListPlayers", 1},
                                                                          {"WorldMutationsForCell", 2},
                                                                          {"ContainerSnapshot", 3},
                                                                          {"ContainerTransaction", 4},
                                                                          {"SeedContainerSnapshot", 5},
                                                                          {"CreateWorldReference", 6},
                                                                          {"CreateActorReference", 9},
                                                                          {"ActorRosterSnapshot", 7},
                                                                          {"EnvironmentSnapshot", 8},
                                                                          {"GlobalVariableState", 11},
                                                                          {"QuestState", 10},
                                                                          {"RequestIdentityChallenge", 12}});
    expect_kinds(kinds_of(std::type_identity<ServerEvent::Variant>{}), {{"GameplayRulesUpdated", 30},
                                                                        {"PlayerJoined", 1},
                                                                        {"PartyInvited", 26},
                                                                        {"PartyUpdated", 27},
                                                                        {"PlayerVitalsUpdated", 28},
                                                                        {"PlayerLocationUpdated", 36},
                                                                        {"PlayerAttentionUpdated", 41},
                                                                        {"PlayerFollowerUpdated", 50},
                                                                        {"ChatMessage", 60},
                                                                        {"ChatRejected", 61},
                                                                        {"IdentityAccepted", 90},
                                                                        {"AdminStatusUpdated", 70},
                                                                        {"AdminCommandCatalog", 71},
                                                                        {"AdminCommandResult", 72},
                                                                        {"AdminTeleport", 73},
                                                                        {"PlayerLightUpdated", 42},
                                                                        {"PlayerMapPosition", 34},
                                                                        {"PlayerLeft", 2},
                                                                        {"PlayerEnteredCell", 3},
                                                                        {"PlayerLeftCell", 4},
                                                                        {"PlayerEnteredInterest", 7},
                                                                        {"PlayerLeftInterest", 8},
                                                                        {"IncomingDamage", 9},
                                                                        {"LocalPlayerRevived", 45},
                                                                        {"PingCreated", 46},
                                                                        {"PingCleared", 47},
                                                                        {"IncomingActorDamage", 44},
                                                                        {"ActorDetectedPlayer", 81},
                                                                        {"KillExperienceAwarded", 80},
                                                                        {"RemoteWeaponEvent", 10},
                                                                        {"RemoteActorWeaponEvent", 48},
                                                                        {"RemoteActivation", 49},
                                                                        {"RemoteReferenceAnimation", 51},
                                                                        {"RemoteActorVoiceLine", 52},
                                                                        {"RemoteActorAnimationEvent", 53},
                                                                        {"ExecuteScriptedInteractionIntent", 54},
                                                                        {"SimulateWeaponFire", 12},
                                                                        {"RemoteMeleeAction", 20},
                                                                        {"RemoteProjectileLaunch", 29},
                                                                        {"SimulateMeleeAction", 21},
                                                                        {"SimulateObjectDisturbance", 22},
                                                                        {"SimulateReferenceStateChange", 23},
                                                                        {"ReferenceStatePristine", 43},
                                                                        {"EnvironmentSimulatorAssigned", 24},
                                                                        {"ApplyEnvironmentSnapshot", 25},
                                                                        {"RemoteEquipment", 11},
                                                                        {"RemoteAppearance", 35},
                                                                        {"CellAuthorityAssigned", 5},
                                                                        {"ActorRosterChanged", 19},
                                                                        {"CellAuthorityReleased", 6},
                                                                        {"WorldMutationApplied", 13},
                                                                        {"RemoteHeldObjectGrabbed", 15},
                                                                        {"RemoteHeldObjectReleased", 16},
                                                                        {"ContainerSnapshotUpdated", 18},
                                                                        {"HeldObjectGrabRejected", 17},
                                                                        {"RemoteFurnitureOccupied", 31},
                                                                        {"RemoteFurnitureVacated", 32},
                                                                        {"FurnitureClaimRejected", 33},
                                                                        {"WorldMutationRejected", 14},
                                                                        {"QuestProgressUpdated", 37},
                                                                        {"QuestProgressRejected", 38},
                                                                        {"GlobalVariableUpdated", 39},
                                                                        {"GlobalVariableRejected", 40}});
    expect_kinds(kinds_of(std::type_identity<ServerResponse::Variant>{}), {{"PlayerList", 1},
                                                                           {"WorldMutationsForCell", 2},
                                                                           {"ContainerSnapshot", 3},
                                                                           {"ContainerTransaction", 4},
                                                                           {"SeedContainerSnapshot", 5},
                                                                           {"CreatedReference", 6},
                                                                           {"ActorRosterSnapshot", 7},
                                                                           {"EnvironmentSnapshot", 8},
                                                                           {"QuestState", 9},
                                                                           {"GlobalVariableState", 10},
                                                                           {"IdentityChallenge", 12},
                                                                           {"Rejected", 11}});
}

// The decoder accepts exactly the listed kinds: any other byte is refused as
// an unsupported kind before a payload byte is read.
TEST(ClientMessageDecode, AcceptsExactlyTheListedKinds) {
    std::set<int> listed;
    for (const KindRow& row : kinds_of(std::type_identity<M::Variant>{})) listed.insert(row.kind);
    for (int kind = 0; kind < 256; ++kind) {
        const auto r = decode_reliable_client_message(message(static_cast<std::uint8_t>(kind)));
        const bool refused_kind = !r && r.error().kind == DecodeErrorKind::UnsupportedMessageKind;
        EXPECT_EQ(refused_kind, !listed.contains(kind)) << "kind " << kind;
        if (refused_kind) {
            EXPECT_EQ(r.error().value, static_cast<std::uint64_t>(kind));
        }
    }
}

// ---- golden decodes ----

TEST(ClientMessageDecode, MessagesWithoutPayload) {
    EXPECT_TRUE(decode_ok(message(23)).is<M::LeaveParty>());
    EXPECT_TRUE(decode_ok(message(37)).is<M::ClearPing>());
}

TEST(ClientMessageDecode, EnterCellWithExteriorCellAndSyncCell) {
    const M m = decode_ok(
        message(2, "07 00 00 00 00 00 00 00 | 02 3C 00 00 00 FD FF 04 00 | 01 02 " + form_hex(0x3C) + " FD FF 04 00"));
    const auto* enter = m.get_if<M::EnterCell>();
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->player_id, PlayerId{7});
    EXPECT_EQ(enter->cell_id, CellId::exterior(FormId{0x3C}, -3, 4));
    EXPECT_EQ(enter->sync_cell_id, SyncCellId::exterior(form(0x3C), -3, 4));
    // Kind 8 has the same layout.
    const M load = decode_ok(message(8, "07 00 00 00 00 00 00 00 | 01 3C 00 00 00 | 00"));
    ASSERT_TRUE(load.is<M::LoadSimulationCell>());
    EXPECT_EQ(load.get_if<M::LoadSimulationCell>()->cell_id, CellId::interior(FormId{0x3C}));
    EXPECT_FALSE(load.get_if<M::LoadSimulationCell>()->sync_cell_id.has_value());
}

TEST(ClientMessageDecode, RequestsCarryTheirIdAndPayload) {
    const M list = decode_ok(message(4, "2A 00 00 00 00 00 00 00 | 01"));
    ASSERT_TRUE(list.is<M::Request>());
    EXPECT_EQ(list.get_if<M::Request>()->request_id, 42u);
    EXPECT_TRUE(list.get_if<M::Request>()->request.is<ClientRequest::ListPlayers>());

    const M cell = decode_ok(message(4, "01 00 00 00 00 00 00 00 | 02 | " + interior_hex()));
    EXPECT_EQ(cell.get_if<M::Request>()->request.get_if<ClientRequest::WorldMutationsForCell>()->cell, interior());

    const M quests = decode_ok(message(4, "01 00 00 00 00 00 00 00 | 0A"));
    EXPECT_TRUE(quests.get_if<M::Request>()->request.is<ClientRequest::QuestState>());
    EXPECT_EQ(quests.get_if<M::Request>()->request.kind(), 10);
}

// The actor form stops after `count`; the world form goes on to the mods and
// the workshop.
TEST(ClientMessageDecode, CreateReferenceRequests) {
    const std::string first_six = "09 00 00 00 00 00 00 00 | " + form_hex(0x30) + " | " + interior_hex() +
                                  " | 00 00 80 3F 00 00 00 40 00 00 40 40 | 00 00 00 00 00 00 80 3F 00 00 00 00"
                                  " | 02 00 00 00";
    const M actor = decode_ok(message(4, "01 00 00 00 00 00 00 00 | 09 | " + first_six));
    const auto* a = actor.get_if<M::Request>()->request.get_if<ClientRequest::CreateActorReference>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->request.operation_id, 9u);
    EXPECT_EQ(a->request.base, form(0x30));
    EXPECT_EQ(a->request.position, (Vec3{1, 2, 3}));
    EXPECT_EQ(a->request.rotation, (EulerAngles{0, 1, 0}));
    EXPECT_EQ(a->request.count, 2u);
    EXPECT_TRUE(a->request.mods.empty());
    EXPECT_FALSE(a->request.workshop.has_value());

    // The same six fields as kind 6 need the mod list and the workshop.
    const auto short_world = decode_reliable_client_message(message(4, "01 00 00 00 00 00 00 00 | 06 | " + first_six));
    ASSERT_FALSE(short_world.has_value());
    EXPECT_EQ(fmt::format("{}", short_world.error()), "message too short");

    const M world = decode_ok(message(4, "01 00 00 00 00 00 00 00 | 06 | " + first_six + " | 01 00 | " +
                                             form_hex(0x40) + " 02 03 00 | 01 " + form_hex(0x50) + " 00"));
    const auto* w = world.get_if<M::Request>()->request.get_if<ClientRequest::CreateWorldReference>();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->request.mods.size(), 1u);
    EXPECT_EQ(w->request.mods[0], (ObjectMod{form(0x40), 2, 3, false}));
    ASSERT_TRUE(w->request.workshop.has_value());
    EXPECT_EQ(w->request.workshop->workshop, form(0x50));
    EXPECT_FALSE(w->request.workshop->recipe.has_value());
}

TEST(ClientMessageDecode, InlineFields) {
    EXPECT_EQ(decode_ok(message(32, "03")).get_if<M::ReportAttention>()->attention, PlayerAttention::Wristpad);
    EXPECT_TRUE(decode_ok(message(22, "05 00 00 00 00 00 00 00 02")).get_if<M::RespondToPartyInvite>()->accept);

    const M chat = decode_ok(message(60, "02 | 02 00 'hi'"));
    EXPECT_EQ(chat.get_if<M::SendChatMessage>()->channel, ChatChannel::Party);
    EXPECT_EQ(chat.get_if<M::SendChatMessage>()->text, "hi");
    EXPECT_EQ(decode_ok(message(60, "03 00 00")).get_if<M::SendChatMessage>()->text, "");

    struct Pause {
        std::string bytes;
        bool paused;
        WorldPauseReason reason;
    };
    for (const Pause& p :
         {Pause{"00 09", false, WorldPauseReason::Unknown}, Pause{"01 02", true, WorldPauseReason::CellStreaming},
          Pause{"07 04", true, WorldPauseReason::FrozenTime}, Pause{"00 00", false, WorldPauseReason::Unknown}}) {
        const M m = decode_ok(message(84, p.bytes));
        const auto* pause = m.get_if<M::DeclareWorldPause>();
        ASSERT_NE(pause, nullptr);
        EXPECT_EQ(pause->paused, p.paused) << p.bytes;
        EXPECT_EQ(pause->reason, p.reason) << p.bytes;
    }
}

TEST(ClientMessageDecode, ActorWeaponEventReadsShotsZeroAsOne) {
    const std::string head = placed_hex() + " | " + interior_hex() + " | " + form_hex(0x60) + " 01 | ";
    const M zero = decode_ok(message(38, head + "00 | 00"));
    EXPECT_EQ(zero.get_if<M::ReportActorWeaponEvent>()->shots, 1);
    EXPECT_EQ(zero.get_if<M::ReportActorWeaponEvent>()->event, (WeaponEvent{form(0x60), WeaponAction::Fire}));
    EXPECT_EQ(decode_ok(message(38, head + "FF | 00")).get_if<M::ReportActorWeaponEvent>()->shots, 255);
}

TEST(ClientMessageDecode, KillCreditAndWorldMutation) {
    const M kill = decode_ok(message(
        80, placed_hex() + " | " + interior_hex() + " | 02 00 00 00 00 00 00 00 | 9C FF | 05 00 00 00 00 00 00 00"));
    const auto* k = kill.get_if<M::ReportKillCredit>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->victim, placed());
    EXPECT_EQ(k->killer, PlayerId{2});
    EXPECT_EQ(k->experience_base, -100);
    EXPECT_EQ(k->authority_generation, 5u);

    const M mutation =
        decode_ok(message(10, interior_hex() + " | " + placed_hex() + " | 01 03 | 0B 00 00 00 00 00 00 00"));
    const auto* w = mutation.get_if<M::ReportWorldMutation>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mutation.kind,
              WorldMutationKind(WorldMutationKind::ReferenceRemoved{ReferenceRemovalReason::Scrapped}));
    EXPECT_EQ(w->authority_generation, 11u);
}

TEST(ClientMessageDecode, AdminMessages) {
    const std::string password(128, 'p');
    EXPECT_EQ(decode_ok(message(70, "80 00 '" + password + "'")).get_if<M::AdminAuthenticate>()->password, password);

    const M invoke = decode_ok(message(71, "04 00 'kick' | 04 00 | 01 03 00 00 00 00 00 00 00 | 02 01 00 'x' |"
                                           " 03 00 00 00 00 00 00 F8 3F | 04 07"));
    const auto* cmd = invoke.get_if<M::AdminInvokeCommand>();
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->command, "kick");
    ASSERT_EQ(cmd->args.size(), 4u);
    EXPECT_EQ(cmd->args[0], AdminArgValue(AdminArgValue::Player{PlayerId{3}}));
    EXPECT_EQ(cmd->args[1], AdminArgValue(AdminArgValue::Text{"x"}));
    EXPECT_EQ(cmd->args[2], AdminArgValue(AdminArgValue::Number{1.5}));
    EXPECT_EQ(cmd->args[3], AdminArgValue(AdminArgValue::Toggle{true}));
    EXPECT_TRUE(decode_ok(message(71, "00 00 | 00 00")).get_if<M::AdminInvokeCommand>()->args.empty());
}

TEST(ClientMessageDecode, ConnectProofs) {
    Bytes payload(32, 0x11);
    payload.resize(96, 0x22);
    payload = concat(payload, hex("03 00 'bob'"));
    const M local = decode_ok(concat(message(1), payload));
    const auto* c = local.get_if<M::ConnectLocal>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->public_key[31], 0x11);
    EXPECT_EQ(c->signature[0], 0x22);
    EXPECT_EQ(c->username, "bob");

    Bytes kernel = concat(message(87), hex("02 00 AA BB"));
    kernel.resize(kernel.size() + 64, 0x33);
    const M decoded = decode_ok(kernel);
    const auto* k = decoded.get_if<M::ConnectKernel>();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->attestation, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(k->signature[63], 0x33);
}

// ---- refusals ----

template <class... Ts>
constexpr bool kind_taken(std::type_identity<std::variant<Ts...>>, int kind) {
    return ((Ts::wire_kind == kind) || ...);
}
// The refusal examples use 0 and 255, which no kind may ever take.
static_assert(!kind_taken(std::type_identity<M::Variant>{}, 0) && !kind_taken(std::type_identity<M::Variant>{}, 255));
static_assert(!kind_taken(std::type_identity<ClientRequest::Variant>{}, 0) &&
              !kind_taken(std::type_identity<ClientRequest::Variant>{}, 255));

// Every byte that names no kind is refused as unsupported, whatever follows;
// a new kind only takes its own byte out of this set.
TEST(ClientMessageDecode, EveryUnassignedKindIsUnsupported) {
    const std::string p7 = "07 00 00 00 00 00 00 00";
    for (int kind = 0; kind <= 0xFF; ++kind) {
        if (!kind_taken(std::type_identity<M::Variant>{}, kind)) {
            const auto r = decode_reliable_client_message(message(static_cast<std::uint8_t>(kind), "01 02"));
            ASSERT_FALSE(r.has_value()) << kind;
            EXPECT_EQ(fmt::format("{}", r.error()), fmt::format("unsupported message kind {}", kind));
        }
        if (!kind_taken(std::type_identity<ClientRequest::Variant>{}, kind)) {
            const auto r = decode_reliable_client_message(message(4, fmt::format("{} {:02X} 01 02", p7, kind)));
            ASSERT_FALSE(r.has_value()) << kind;
            EXPECT_EQ(fmt::format("{}", r.error()), fmt::format("unsupported request kind {}", kind));
        }
    }
}

TEST(ClientMessageDecode, Refusals) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    const std::string p7 = "07 00 00 00 00 00 00 00";
    const std::vector<Case> cases = {
        {"too short for magic", hex("'VYR'"), "message too short"},
        {"bad magic", hex("'VYRS'"), "bad magic [86, 89, 82, 83]"},
        {"bad version", hex("'VYRR' 3D 00 17"), "unsupported protocol version 61"},
        {"no kind", hex("'VYRR' 3E 00"), "message too short"},
        {"kind 0", message(0), "unsupported message kind 0"},
        {"kind 255 with a payload", message(0xFF, "01 02"), "unsupported message kind 255"},
        {"trailing after empty kind", message(23, "00"), "message has 1 trailing bytes"},
        {"request kind 0", message(4, p7 + " 00"), "unsupported request kind 0"},
        {"request kind 255", message(4, p7 + " FF"), "unsupported request kind 255"},
        {"request without kind", message(4, p7), "message too short"},
        {"request trailing", message(4, p7 + " 01 00"), "message has 1 trailing bytes"},
        {"player id 0", message(3, "00 00 00 00 00 00 00 00"), "invalid player id 0"},
        {"short player id", message(3, "01 00 00"), "message too short"},
        {"cell kind 3", message(9, p7 + " 03"), "unsupported cell kind 3"},
        {"sync cell option 2", message(2, p7 + " 01 3C 00 00 00 02"), "unsupported option tag 2"},
        {"attention missing", message(32), "message too short"},
        {"attention 0", message(32, "00"), "unsupported player attention state 0"},
        {"attention 6", message(32, "06"), "unsupported player attention state 6"},
        {"chat channel 4", message(60, "04 FF FF"), "unsupported chat channel 4"},
        {"chat text too long", message(60, "01 01 01"), "string too long (257 bytes)"},
        {"chat bad utf-8", message(60, "01 01 00 FF"), "string is not valid UTF-8"},
        {"pause without reason", message(84, "01"), "message too short"},
        {"pause empty", message(84), "message too short"},
        {"password 129", message(70, "81 00 '" + std::string(129, 'p') + "'"),
         "admin password is 129 bytes, over the 128 byte limit"},
        {"password 300", message(70, "2C 01 '" + std::string(300, 'p') + "'"), "string too long (300 bytes)"},
        {"9 admin arguments", message(71, "01 00 'k' 09 00"), "admin command carries 9 arguments, over the 8 limit"},
        {"admin argument kind 5", message(71, "01 00 'k' 01 00 05"), "unsupported admin argument kind 5"},
        {"admin arguments missing", message(71, "01 00 'k' 02 00 04 01"), "message too short"},
        {"31 key bytes", concat(message(1), Bytes(31, 1)), "message too short"},
        {"empty plug-in", message(83, "01 00 00"), "form identity has an empty plugin name"},
        {"server ref 0", message(27, "02 00 00 00 00 00 00 00 00"), "invalid server reference id 0"},
        {"reference kind 3", message(27, "03"), "unsupported reference identity kind 3"},
        {"follower option 2", message(40, "02"), "unsupported option tag 2"},
    };
    for (const Case& c : cases) {
        const auto r = decode_reliable_client_message(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(fmt::format("{}", r.error()), c.error) << c.name;
    }
}

// ---- debug form ----

TEST(ClientMessageDebug, StructuralFormHidesSecrets) {
    M::ConnectLocal local{};
    local.username = "bob";
    EXPECT_EQ(to_debug_string(M(local)), "ConnectLocal { .. }");
    EXPECT_EQ(to_debug_string(M(M::ConnectKernel{{1, 2}, {}})), "ConnectKernel { .. }");
    EXPECT_EQ(to_debug_string(M(M::AdminAuthenticate{"hunter2"})), "AdminAuthenticate { password: <redacted> }");
    EXPECT_EQ(fmt::format("{}", M(M::AdminAuthenticate{"hunter2"})).find("hunter2"), std::string::npos);

    EXPECT_EQ(to_debug_string(M(M::LeaveParty{})), "LeaveParty");
    EXPECT_EQ(to_debug_string(M(M::RespondToPartyInvite{PlayerId{4}, true})),
              "RespondToPartyInvite { inviter: 4, accept: true }");
    EXPECT_EQ(to_debug_string(M(M::SendChatMessage{ChatChannel::Party, "a \"b\""})),
              "SendChatMessage { channel: Party, text: \"a \\\"b\\\"\" }");
    EXPECT_EQ(to_debug_string(M(M::LeaveCell{PlayerId{9}})), "LeaveCell { player_id: 9 }");
    EXPECT_EQ(to_debug_string(M(M::Request{3, ClientRequest::ListPlayers{}})),
              "Request { request_id: 3, request: ListPlayers }");
    EXPECT_EQ(to_debug_string(M(M::ReportFollower{std::nullopt})), "ReportFollower { follower: None }");
    EXPECT_EQ(to_debug_string(M(M::CreatePing{CellId::interior(FormId{0x3C}), Vec3{1, 2.5f, -3}, PingAnchor{}})),
              "CreatePing { cell_id: interior:0000003C, position: Vec3 { x: 1, y: 2.5, z: -3 }, anchor: Point }");
    EXPECT_EQ(to_debug_string(M(M::ReportDamage{PlayerId{2}, DamageInfo{12.5f, DamageType::Energy, 3, 1, 0}})),
              "ReportDamage { victim: 2, damage: DamageInfo { base_damage: 12.5, damage_type: 2, hit_part: 3, "
              "flags: 1, limb_damage: 0 } }");
    EXPECT_TRUE(to_debug_string(M(M::CreatePing{CellId::interior(FormId{1}), Vec3{}, PingAnchor::Player{PlayerId{5}}}))
                    .ends_with("anchor: Player { player_id: 5 } }"));
}

// Logged messages, events and answers show every value they carry; only the
// connect proofs are withheld. A value type without a field description would
// render as "..".
template <class Value, class... Alternatives>
void expect_every_field_shown(std::type_identity<std::variant<Alternatives...>>) {
    for (const std::string& text : {to_debug_string(Value(Alternatives{}))...}) {
        if (text.starts_with("ConnectLocal") || text.starts_with("ConnectKernel")) continue;
        EXPECT_EQ(text.find(".."), std::string::npos) << text;
    }
}

TEST(ClientMessageDebug, NestedValuesShowTheirFields) {
    expect_every_field_shown<M>(std::type_identity<M::Variant>{});
    expect_every_field_shown<ServerEvent>(std::type_identity<ServerEvent::Variant>{});
    expect_every_field_shown<ServerResponse>(std::type_identity<ServerResponse::Variant>{});

    const SyncCellId cell = SyncCellId::interior(SyncFormId{"A.esm", 0x10});
    const WorldMutation mutation{cell,
                                 ReferenceIdentity::server_created(ServerRefId{4}, cell, SyncFormId{"A.esm", 0x20}),
                                 WorldMutationKind::LockStateChanged{true, 25}};
    EXPECT_EQ(to_debug_string(M(M::ReportWorldMutation{mutation, 9})),
              "ReportWorldMutation { mutation: WorldMutation { cell: interior:A.esm:00000010, reference: " +
                  to_string(mutation.reference) +
                  ", kind: LockStateChanged { locked: true, base_level: 25 } }, authority_generation: 9 }");
}

// A message's debug form goes into a log line for every message a client
// sends, so its size may not follow the message's: a list shows its first
// 16 items and how many more it holds.
TEST(ClientMessageDebug, LongListsShowTheirFirstItemsAndTheirLength) {
    const auto seeding = [](std::size_t stacks) {
        ContainerSnapshot snapshot{ContainerIdentity{ContainerIdentity::RuntimeReference{ServerRefId{7}}}, 0, {}};
        for (std::size_t k = 0; k < stacks; ++k)
            snapshot.entries.push_back(ContainerEntry{{SyncFormId{"A.esm", static_cast<std::uint32_t>(k)}, {}}, 5});
        return to_debug_string(M(M::Request{1, ClientRequest::SeedContainerSnapshot{snapshot}}));
    };
    const auto stacks_shown = [](const std::string& text) {
        std::size_t shown = 0;
        for (std::size_t at = text.find("count: 5"); at != std::string::npos; at = text.find("count: 5", at + 1))
            ++shown;
        return shown;
    };
    const std::string sixteen = seeding(16);
    EXPECT_EQ(stacks_shown(sixteen), 16u) << sixteen;
    EXPECT_EQ(sixteen.find("more"), std::string::npos) << sixteen;

    const std::string full = seeding(3000);
    EXPECT_EQ(stacks_shown(full), 16u);
    EXPECT_TRUE(full.ends_with("count: 5 }, +2984 more] } } }")) << full;
    EXPECT_LT(full.size(), sixteen.size() + 32) << full;
}

}  // namespace
}  // namespace vyr::protocol
