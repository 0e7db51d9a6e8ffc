// What the world-mutation records keep across a restart: the session's save
// is written, read back and a runtime rebuilt from it as at start-up, and
// the players' games ask for the cell's records again.
#include <gtest/gtest.h>

#include <memory>

#include "persistence/server_save_game.hpp"
#include "persistence/world_mutation_snapshot.hpp"
#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using protocol::ReferenceIdentity;
using protocol::WorldMutationKind;
using protocol::WorldMutationRecord;
using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;

const CellId camp = interior(0x10);
const SyncCellId sync_camp = sync_interior(0x10);

// Players 1 and 2 join with keys 1 and 2 and enter the camp; 1 simulates it.
void start(SessionRuntime& runtime) {
    for (std::uint8_t key = 1; key <= 2; ++key) {
        const PlayerId player = runtime.connect_player_with_identity(local_key(key), profile("p")).value().player_id;
        runtime.queue(client_command(player, M::EnterCell{player, camp, sync_camp}));
    }
    ASSERT_TRUE(runtime.tick().errors.empty());
}

SessionRuntime from_file(const protocol::Bytes& file) {
    return SessionRuntime::with_interest_radius_and_save_game(0.0f, decode_server_save_game(file).value());
}

protocol::Bytes save_file(const SessionRuntime& runtime) {
    return encode_server_save_game(runtime.save_game_source()).value();
}

void report(SessionRuntime& runtime, std::uint64_t reporter, const ReferenceIdentity& reference,
            WorldMutationKind kind) {
    runtime.queue(
        client_command(PlayerId{reporter}, M::ReportWorldMutation{{sync_camp, reference, std::move(kind)}, 0}));
    const TickResult ticked = runtime.tick();
    ASSERT_TRUE(ticked.errors.empty()) << fmt::format("{:?}", ticked.errors.front().error);
}

// The camp's records as player 2's game asks for them.
std::vector<WorldMutationRecord> camp_records(SessionRuntime& runtime) {
    const RequestAnswer answer = runtime.answer_request(PlayerId{2}, R{R::WorldMutationsForCell{sync_camp}});
    const auto* records = answer.response.get_if<protocol::ServerResponse::WorldMutationsForCell>();
    if (records == nullptr) ADD_FAILURE() << "the request was answered with another response";
    return records == nullptr ? std::vector<WorldMutationRecord>{} : records->records;
}

const WorldMutationKind::ReferenceCreated lamp_made{{10, 20, 30}, {}, 100, {}};
const WorldMutationKind disabled = WorldMutationKind::ReferenceRemoved{protocol::ReferenceRemovalReason::Disabled};

// What a joining game needs to place the lamp and show it enabled: its
// creation with count and position, then the state that followed it.
void expect_lamp_created_then_enabled(const std::vector<WorldMutationRecord>& records, const std::string& when) {
    ASSERT_EQ(records.size(), 2u) << when;
    EXPECT_EQ(records[0].mutation.kind, WorldMutationKind{lamp_made}) << when;
    EXPECT_TRUE(records[1].mutation.kind.is<WorldMutationKind::ReferenceEnabled>()) << when;
    EXPECT_LT(records[0].sequence, records[1].sequence) << when;
}

TEST(WorldMutationRestart, ACreatedObjectDisabledAndEnabledKeepsItsCreationLiveAndAcrossRestarts) {
    SessionRuntime before;
    start(before);
    protocol::CreateWorldReferenceRequest made;
    made.operation_id = 1;
    made.base = {"Base.esm", 0x55};
    made.cell = sync_camp;
    made.position = lamp_made.position;
    made.count = lamp_made.count;
    const RequestAnswer created = before.answer_request(PlayerId{1}, R{R::CreateWorldReference{made}});
    const ReferenceIdentity lamp = created.response.get_if<protocol::ServerResponse::CreatedReference>()->reference;
    report(before, 2, lamp, disabled);
    report(before, 2, lamp, WorldMutationKind::ReferenceEnabled{});
    expect_lamp_created_then_enabled(camp_records(before), "live");

    SessionRuntime after = from_file(save_file(before));
    start(after);
    expect_lamp_created_then_enabled(camp_records(after), "after a restart");

    // A version 8 file holding the lamp's whole history (as files were
    // written while every record was kept) loads with the creation.
    ServerSaveGame history;
    history.world_mutations = {
        {1, {sync_camp, lamp, lamp_made}, PlayerId{1}, 0, 100},
        {2, {sync_camp, lamp, disabled}, PlayerId{2}, 0, 101},
        {3, {sync_camp, lamp, WorldMutationKind::ReferenceEnabled{}}, PlayerId{2}, 0, 102},
    };
    protocol::Bytes v8 = encode_server_save_game(history).value();
    v8[4] = 8;
    // The two sections of version 9; the section and the two counters of
    // version 10; the section of version 11; the three of version 12; the
    // one of version 13; the counter of version 14; the sections of versions
    // 15 and 16.
    v8.resize(v8.size() - 104);
    SessionRuntime upgraded = from_file(v8);
    start(upgraded);
    expect_lamp_created_then_enabled(camp_records(upgraded), "from version 8");
}

// A pick-up that has respawned is taken out of the store; it held the
// highest sequence, which a client was told. Neither the save file nor the
// legacy snapshot lets a restarted server hand that number out again.
TEST(WorldMutationRestart, ASequenceToldToAClientIsNeverHandedOutAgain) {
    const auto now = std::make_shared<std::uint64_t>(1'000);
    SessionRuntime before([now] { return *now; });
    before.set_respawn_interval_secs(60);
    start(before);
    const ReferenceIdentity door = ReferenceIdentity::static_placed({"Base.esm", 0xD0}, sync_camp);
    const ReferenceIdentity apple = ReferenceIdentity::static_placed({"Base.esm", 0xA0}, sync_camp);
    report(before, 2, door, WorldMutationKind::OpenStateChanged{true});
    report(before, 2, apple, WorldMutationKind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp});
    ASSERT_EQ(camp_records(before).back().sequence, 2u);
    *now += 60;
    before.tick();  // the sweep takes the respawned pick-up out
    ASSERT_EQ(camp_records(before).size(), 1u);

    SessionRuntime after = from_file(save_file(before));
    start(after);
    report(after, 2, apple, WorldMutationKind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp});
    EXPECT_EQ(camp_records(after).back().sequence, 3u);

    SessionRuntime from_snapshot = SessionRuntime::with_interest_radius_and_world_mutations(
        0.0f,
        decode_world_mutation_snapshot(encode_world_mutation_snapshot(before.world_mutation_chunks()).value()).value());
    start(from_snapshot);
    report(from_snapshot, 2, apple, WorldMutationKind::ReferenceRemoved{protocol::ReferenceRemovalReason::PickedUp});
    EXPECT_EQ(camp_records(from_snapshot).back().sequence, 3u);
}

}  // namespace
}  // namespace vyr::server::testing
