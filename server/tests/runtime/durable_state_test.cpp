// Saving the session and rebuilding it: what a restart keeps.
#include <gtest/gtest.h>

#include <limits>

#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "tests/persistence/persistence_fixture.hpp"

namespace vyr::server {
namespace {

using namespace testing;
using protocol::PlayerId;
using protocol::ServerRefId;

SessionRuntime restored(const ServerSaveGame& save) {
    const Bytes bytes = encode_server_save_game(save).value();
    return SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(bytes).value());
}

PlayerId join(SessionRuntime& runtime, const IdentityKey& key) {
    return runtime.connect_player_with_identity(key, PlayerIdentity{"p", ""}).value().player_id;
}

// The container requests go through the runtime's request entry point, as a
// client's requests do; each helper hands back the answer's result.
template <class Response>
auto answered(const RequestAnswer& answer) {
    const auto* response = answer.response.get_if<Response>();
    if (response == nullptr) {
        ADD_FAILURE() << "the request was answered with another response";
        return decltype(response->result){};
    }
    return response->result;
}

RequestAnswer transact(SessionRuntime& runtime, PlayerId player, protocol::ContainerTransaction transaction) {
    return runtime.answer_request(
        player, protocol::ClientRequest{protocol::ClientRequest::ContainerTransaction{std::move(transaction)}});
}

RequestAnswer seed(SessionRuntime& runtime, PlayerId player, protocol::ContainerSnapshot snapshot) {
    return runtime.answer_request(
        player, protocol::ClientRequest{protocol::ClientRequest::SeedContainerSnapshot{std::move(snapshot)}});
}

std::uint64_t revision_of(SessionRuntime& runtime, PlayerId player, const protocol::ContainerIdentity& container) {
    const RequestAnswer answer =
        runtime.answer_request(player, protocol::ClientRequest{protocol::ClientRequest::ContainerSnapshot{container}});
    const auto* response = answer.response.get_if<protocol::ServerResponse::ContainerSnapshot>();
    if (response == nullptr) ADD_FAILURE() << "the snapshot request was answered with another response";
    return response == nullptr ? 0 : response->snapshot.revision;
}

TEST(SessionRestore, LoadAndSaveGiveBackTheSameBytes) {
    // Every section comes back out exactly as it went in, through its store,
    // when the policies keep the quests and globals.
    ServerSaveGame save = full_save();
    save.globals[0].value.editor_id = "ModCounter";  // the fixture's own is reserved
    const Bytes file = encode_server_save_game(save).value();
    SyncPolicies policies;
    GlobalPolicyLists globals;
    globals.allowed_globals = {"ModCounter"};
    policies.globals = GlobalSyncPolicy(globals);
    const auto runtime =
        SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value(), policies);
    EXPECT_EQ(encode_server_save_game(save_game(runtime.session())).value(), file);
    EXPECT_EQ(encode_server_save_game(runtime.save_game_source()).value(), file);
    EXPECT_EQ(runtime.session().interest.radius_meters(), 100.0f);
}

TEST(SessionRestore, ContainersComeBackInFileOrderAndTakeNewTransactions) {
    using protocol::ContainerIdentity;
    using protocol::ContainerSnapshot;
    using protocol::ContainerTransactionStatus;
    const auto placed_chest = [](std::uint32_t id) {
        return ContainerIdentity::StaticReference{
            protocol::ReferenceIdentity::static_placed(form(id), protocol::SyncCellId::interior(form(0x100)))};
    };
    const protocol::ContainerEntry three{{form(0x1), {}}, 3};
    ServerSaveGame save;
    save.next_player_id = 1;  // what a session without identities saves
    for (std::uint32_t id = 20; id > 0; --id)
        save.containers.push_back(ContainerSnapshot{placed_chest(id), id, {three}});
    for (std::uint64_t op = 1; op <= 20; ++op) {
        save.container_operations.push_back(
            {PlayerId{op % 3 + 1},
             {ContainerSnapshot{placed_chest(static_cast<std::uint32_t>(op)), op, {three}}, op,
              ContainerTransactionStatus::Committed}});
    }
    save.next_quest_sequence = 1;  // as the store saves it, with no quests
    save.next_server_ref_id = 1;   // no server reference named
    const Bytes file = encode_server_save_game(save).value();
    SessionRuntime runtime =
        SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value());
    EXPECT_EQ(encode_server_save_game(runtime.save_game_source()).value(), file);

    // Player 2 takes one from chest 5 (revision 5): a new contents record and
    // a new operation record, after the restored ones.
    const auto taken = answered<protocol::ServerResponse::ContainerTransaction>(
        transact(runtime, PlayerId{2},
                 protocol::ContainerTransaction{
                     77, placed_chest(5), 5, protocol::ContainerTransferDirection::Take, {form(0x1), {}}, 1}));
    ASSERT_EQ(taken.status, ContainerTransactionStatus::Committed);
    const ServerSaveGame after = save_game(runtime.session());
    ASSERT_EQ(after.containers.size(), 20u);
    EXPECT_EQ(after.containers[15], (ContainerSnapshot{placed_chest(5), 6, {{{form(0x1), {}}, 2}}}));
    ASSERT_EQ(after.container_operations.size(), 21u);
    EXPECT_EQ(after.container_operations.back(), (ContainerOperationRecord{PlayerId{2}, taken}));
    EXPECT_EQ(encode_server_save_game(runtime.save_game_source()).value(), encode_server_save_game(after).value());
}

TEST(SessionRestore, AKnownIdentityKeepsItsIdAndNewOnesContinue) {
    auto runtime = restored(full_save());  // local key(1) -> 4, kernel 0xAA -> 6, next 7
    EXPECT_EQ(join(runtime, IdentityKey::local(key(1))), PlayerId{4});
    EXPECT_EQ(join(runtime, IdentityKey::kernel(protocol::AccountId{0xAA})), PlayerId{6});
    EXPECT_EQ(join(runtime, IdentityKey::local(key(9))), PlayerId{7});
    EXPECT_EQ(join(runtime, IdentityKey::local(key(10))), PlayerId{8});
    // The newcomers are saved with the restored identities.
    EXPECT_EQ(save_game(runtime.session()).identity_sessions.size(), 4u);
    EXPECT_EQ(save_game(runtime.session()).next_player_id, 9u);
}

TEST(SessionRestore, NextPlayerIdLiesAboveEveryRestoredId) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::vector<std::uint64_t> ids;  // one identity each
        std::uint64_t saved_next;
        std::uint64_t want_next;
    };
    const std::vector<Case> cases = {
        {{}, 0, 1},       // a save older than the identity section
        {{3, 7}, 5, 8},   // the saved counter lags behind a record
        {{2}, 10, 10},    // the saved counter is kept when higher
        {{max}, 0, max},  // saturates instead of wrapping to 0
    };
    for (const auto& c : cases) {
        Session session;
        std::vector<IdentitySessionRecord> records;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            records.push_back({PlayerId{c.ids[i]}, IdentityKey::local(key(static_cast<std::uint8_t>(i)))});
        }
        restore_identity_sessions(session, records, c.saved_next);
        EXPECT_EQ(session.players.next_player_id(), c.want_next) << c.saved_next;
    }
}

// A hand-made save whose counters stand at 2^64 - 1: each counter hands out
// its last number once if nobody holds it, then refuses rather than wrapping
// to 0 or to numbers in use.
TEST(SessionRestore, CountersAtTheirLargestValueStopAndRefuse) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ServerSaveGame save = full_save();
    save.identity_sessions = {{PlayerId{max}, IdentityKey::local(key(1))}};
    save.next_player_id = max;
    save.quests[0].record.server_sequence = max;
    save.globals[0].server_sequence = max;
    save.globals[0].value.editor_id = "ModCounter";  // the fixture's own is reserved
    SyncPolicies policies;
    GlobalPolicyLists globals;
    globals.allowed_globals = {"ModCounter"};
    policies.globals = GlobalSyncPolicy(globals);
    auto runtime = SessionRuntime::with_interest_radius_and_save_game(
        100.0f, decode_server_save_game(encode_server_save_game(save).value()).value(), policies);

    const auto newcomer = runtime.connect_player_with_identity(IdentityKey::local(key(9)), PlayerIdentity{"new", ""});
    ASSERT_FALSE(newcomer.has_value());
    EXPECT_EQ(newcomer.error(), SessionError{session_errors::PlayerIdsExhausted{}});
    EXPECT_EQ(join(runtime, IdentityKey::local(key(1))), PlayerId{max});  // a known identity still comes back

    QuestStateStore quests = runtime.session().quests;
    protocol::QuestProgress progress = save.quests[0].record.progress;
    progress.stage = 30;
    const auto quest = quests.report(PlayerId{max}, progress);
    ASSERT_TRUE(std::holds_alternative<QuestRefusal>(quest));
    EXPECT_TRUE(std::get<QuestRefusal>(quest).sequences_spent);

    GlobalVariableStore stored_globals = runtime.session().global_variables;
    protocol::GlobalVariableValue value = save.globals[0].value;
    value.value = 7.0f;
    const auto global = stored_globals.report(PlayerId{max}, value);
    ASSERT_TRUE(std::holds_alternative<GlobalRefusal>(global));
    EXPECT_TRUE(std::get<GlobalRefusal>(global).sequences_spent);

    // A counter one below its largest value that nobody holds hands it out
    // once, then refuses.
    ServerSaveGame below;
    below.next_player_id = max - 1;
    auto fresh = restored(below);
    EXPECT_EQ(join(fresh, IdentityKey::local(key(2))), PlayerId{max - 1});
    EXPECT_EQ(join(fresh, IdentityKey::local(key(3))), PlayerId{max});
    EXPECT_FALSE(fresh.connect_player_with_identity(IdentityKey::local(key(4)), PlayerIdentity{"p", ""}).has_value());
    EXPECT_EQ(save_game(fresh.session()).next_player_id, max);
}

TEST(SessionRestore, LaterRecordOfAnIdentityWinsAndRecordsListInIdentityOrder) {
    Session session;
    protocol::PublicKey high{};
    high[0] = 0xFF;
    protocol::PublicKey low{};
    low[0] = 0x01;
    restore_identity_sessions(session,
                              {{PlayerId{4}, IdentityKey::local(high)},
                               {PlayerId{9}, IdentityKey::kernel(protocol::AccountId{})},
                               {PlayerId{6}, IdentityKey::local(high)},
                               {PlayerId{2}, IdentityKey::local(low)}},
                              0);
    const std::vector<IdentitySessionRecord> want = {{PlayerId{2}, IdentityKey::local(low)},
                                                     {PlayerId{6}, IdentityKey::local(high)},
                                                     {PlayerId{9}, IdentityKey::kernel(protocol::AccountId{})}};
    EXPECT_EQ(identity_session_records(session), want);
}

TEST(SessionRestore, ServerReferenceIdsContinueAboveEverythingSaved) {
    ServerSaveGame save;
    save.world_mutations = {record(1, mutation(created(4), protocol::world_mutation_kind::ActorKilled{})),
                            record(2, mutation(created(9), protocol::world_mutation_kind::OpenStateChanged{true})),
                            open_record(3)};
    save.containers = {empty_container(12)};  // named by a container only
    const auto from_save = restored(save);
    EXPECT_EQ(from_save.session().world_objects.next_server_ref_id(), 13u);
    EXPECT_NE(from_save.session().world_objects.server_reference(ServerRefId{4}), nullptr);
    EXPECT_NE(from_save.session().world_objects.server_reference(ServerRefId{9}), nullptr);

    const auto from_snapshot = SessionRuntime::with_interest_radius_and_world_mutations(
        0.0f, WorldMutationStore::from_records(save.world_mutations));
    EXPECT_EQ(from_snapshot.session().world_objects.next_server_ref_id(), 10u);
    EXPECT_EQ(from_snapshot.session().interest.radius_meters(), 250.0f);
    EXPECT_EQ(from_snapshot.session().world_mutations.size(), 3u);

    EXPECT_EQ(restored(ServerSaveGame{}).session().world_objects.next_server_ref_id(), 1u);
}

// An actor's save record carries the block its creator made it from, and a
// restart charges it there again: a second save holds the same block.
TEST(SessionRestore, ACreatedActorKeepsTheBlockItWasMadeFrom) {
    const AddressBlock block = address_block("198.51.100.7");
    const protocol::CellId camp = interior(0x10);
    const protocol::SyncCellId sync_camp = sync_interior(0x10);
    SessionRuntime before;
    const PlayerId player =
        before.connect_player_with_identity(local_key(1), PlayerIdentity{"p", "", block}).value().player_id;
    before.queue(client_command(player, protocol::ReliableClientMessage::EnterCell{player, camp, sync_camp}));
    ASSERT_TRUE(before.tick().errors.empty());
    protocol::CreateWorldReferenceRequest spawn;
    spawn.operation_id = 1;
    spawn.base = form(0x55);
    spawn.cell = sync_camp;
    const RequestAnswer made =
        before.answer_request(player, protocol::ClientRequest{protocol::ClientRequest::CreateActorReference{spawn}});
    ASSERT_NE(made.response.get_if<protocol::ServerResponse::CreatedReference>(), nullptr);
    const ServerSaveGame saved = save_game(before.session());
    ASSERT_EQ(saved.created_actors.size(), 1u);
    EXPECT_EQ(saved.created_actor_blocks, std::vector<AddressBlock>{block});
    const SessionRuntime after = restored(saved);
    EXPECT_EQ(save_game(after.session()).created_actor_blocks, std::vector<AddressBlock>{block});
}

TEST(SessionRestore, SavedEnvironmentComesBackAndNewLeasesStartAboveItsEpoch) {
    ServerSaveGame save = full_save();
    save.environments[0].lease_epoch = 5;
    save.environments[0].sequence = 40;
    auto runtime = restored(save);
    const auto& scope = save.environments[0].scope;
    ASSERT_NE(runtime.session().environment.snapshot_for(scope), nullptr);
    EXPECT_EQ(*runtime.session().environment.snapshot_for(scope), save.environments[0]);

    // A new simulator's first report (sequence 1) must not look older than
    // the saved snapshot.
    EnvironmentStateStore store = EnvironmentStateStore::from_snapshots(save.environments);
    const auto lease = store.assign(scope, PlayerId{3});
    EXPECT_EQ(lease.lease_epoch, 6u);
    protocol::EnvironmentSnapshot report = save.environments[0];
    report.lease_epoch = lease.lease_epoch;
    report.sequence = 1;
    EXPECT_TRUE(std::holds_alternative<protocol::EnvironmentSnapshot>(store.apply_report(PlayerId{3}, report)));
}

TEST(SaveGameSource, EncodesLikeTheWholeSaveAcrossChunksAndIsNotChangedByLaterRecords) {
    // 2.5 chunks: two shared full chunks and a copied open one.
    const std::size_t count = WorldMutationStore::records_per_chunk * 5 / 2;
    std::vector<protocol::WorldMutationRecord> records;
    for (std::size_t i = 0; i < count; ++i)
        records.push_back(open_record(i + 1, 0x100 + static_cast<std::uint32_t>(i)));
    ServerSaveGame save = full_save();
    save.world_mutations = records;
    auto runtime = restored(save);

    const SaveGameSource source = runtime.save_game_source();
    const Bytes before = encode_server_save_game(save_game(runtime.session())).value();
    EXPECT_EQ(encode_server_save_game(source).value(), before);
}

// Quests and identities are kept encoded in slots, in no order: the save
// taken from them still writes them in the file's order (server sequence;
// kind, then key bytes), before and after quests move and identities come.
TEST(SaveGameSource, QuestAndIdentityRecordsEncodeInTheFilesOrderAfterChanges) {
    ServerSaveGame save;
    for (std::uint64_t i = 0; i < 6; ++i) {
        protocol::QuestProgress p;
        p.quest = form(static_cast<std::uint32_t>(0x10 + i % 3));
        p.editor_id = "MQ";
        p.stage = static_cast<std::uint16_t>(i);
        p.quest_type = 1;
        save.quests.push_back({protocol::QuestRecord{PlayerId{i % 2 + 1}, p, 10 - i}, {1, 2}});
    }
    std::ranges::sort(save.quests, {}, [](const QuestDurableRecord& q) { return q.record.server_sequence; });
    protocol::AccountId account{};
    account.fill(0x01);
    save.identity_sessions = {{PlayerId{2}, IdentityKey::local(protocol::PublicKey{})},
                              {PlayerId{1}, local_key(0x80)},
                              {PlayerId{3}, IdentityKey::kernel(account)}};
    save.next_player_id = 4;
    save.next_quest_sequence = 11;  // after the quests', as the store saves it
    save.next_server_ref_id = 1;
    auto runtime = restored(save);
    const Bytes file = encode_server_save_game(save).value();
    EXPECT_EQ(encode_server_save_game(runtime.save_game_source()).value(), file);

    const SaveGameSource before = runtime.save_game_source();
    const PlayerId two = join(runtime, IdentityKey::local(protocol::PublicKey{}));
    join(runtime, local_key(0x40));  // new: between the two local keys
    protocol::QuestProgress moved = save.quests[0].record.progress;
    moved.stage = 99;
    runtime.queue(client_command(two, protocol::ReliableClientMessage::ReportQuestProgress{moved}));
    ASSERT_TRUE(runtime.tick().errors.empty());

    const ServerSaveGame after = save_game(runtime.session());
    EXPECT_EQ(after.identity_sessions.size(), 4u);
    EXPECT_EQ(after.quests.back().record.progress.stage, 99);
    EXPECT_EQ(encode_server_save_game(runtime.save_game_source()).value(), encode_server_save_game(after).value());
    EXPECT_EQ(encode_server_save_game(before).value(), file);  // taken before: unchanged
}

TEST(SaveGameSource, ChunksTakenForASaveDoNotSeeLaterRecords) {
    // Fill exactly one chunk, take it, then record across the boundary and
    // replace a record the taken chunk holds: the taken chunks still hold
    // the records of the moment they were taken.
    const auto door = [](std::size_t i) { return open_record(0, 0x1000 + static_cast<std::uint32_t>(i)).mutation; };
    auto store = WorldMutationStore::from_records({open_record(1, 0x1000)});
    for (std::size_t i = 1; i < WorldMutationStore::records_per_chunk - 1; ++i)
        store.record(door(i), PlayerId{2}, 1, 50);
    const WorldMutationChunks partial = store.chunks();  // open chunk, one short
    store.record(door(WorldMutationStore::records_per_chunk - 1), PlayerId{2}, 1, 50);
    const WorldMutationChunks full = store.chunks();  // shared, not copied
    store.record(door(WorldMutationStore::records_per_chunk), PlayerId{2}, 1, 51);
    store.record(door(WorldMutationStore::records_per_chunk + 1), PlayerId{2}, 1, 52);
    store.record(door(0), PlayerId{2}, 1, 53);  // takes the first record's place

    EXPECT_EQ(partial.size, WorldMutationStore::records_per_chunk - 1);
    EXPECT_EQ(partial.chunks.back()->size(), WorldMutationStore::records_per_chunk - 1);
    EXPECT_EQ(full.size, WorldMutationStore::records_per_chunk);
    ASSERT_EQ(full.chunks.size(), 1u);
    EXPECT_EQ(full.chunks[0]->back()->sequence, WorldMutationStore::records_per_chunk);
    EXPECT_EQ(full.chunks[0]->front()->sequence, 1u);
    EXPECT_EQ(store.chunks().size, WorldMutationStore::records_per_chunk + 2);
    EXPECT_EQ(store.at(0).recorded_at_secs, 53u);
    EXPECT_EQ(store.at(WorldMutationStore::records_per_chunk + 1).recorded_at_secs, 52u);
}

// Corpse resets free container slots and answer slots, which later records
// take: the save taken from the shared records still encodes exactly as the
// decoded save, and reads back as it.
TEST(SaveGameSource, ContainerRecordsEncodeLikeTheWholeSaveAfterResetsAndReuse) {
    using protocol::ContainerIdentity;
    ContainerStateStore store(ContainerBounds{.answers_per_player = 8});
    const auto runtime_container = [](std::uint64_t id) {
        return ContainerIdentity{ContainerIdentity::RuntimeReference{ServerRefId{id}}};
    };
    const auto put = [&](std::uint64_t op, std::uint64_t id) {
        const ContainerIdentity container = runtime_container(id);
        store.apply_transaction_for_player(PlayerId{op % 3 + 1},
                                           protocol::ContainerTransaction{op,
                                                                          container,
                                                                          store.snapshot_for(container).revision,
                                                                          protocol::ContainerTransferDirection::Put,
                                                                          {form(op % 5), {}},
                                                                          1},
                                           1'000);
    };
    for (std::uint64_t op = 1; op <= 40; ++op) put(op, op % 12 + 1);
    // Two actors die: their containers and the answers naming them go, and
    // later records take their slots.
    store.reset_for_new_corpse(runtime_container(3));
    store.reset_for_new_corpse(runtime_container(7));
    for (std::uint64_t op = 41; op <= 50; ++op) put(op, op % 14 + 1);

    ServerSaveGame save;
    save.containers = store.saved_containers();
    save.container_operations = store.saved_operations();
    save.container_payers = store.saved_payers();
    save.committed_container_operations = store.committed_operations().saved();
    // Containers 1-12, less the two corpses, then 14 new and 3 and 7 again;
    // players made each, so each has its payer record.
    EXPECT_EQ(save.containers.size(), 13u);
    EXPECT_EQ(save.container_payers.size(), 13u);
    EXPECT_FALSE(save.container_operations.empty());
    SaveGameSource source;
    source.containers = store.save_records();
    const Bytes file = encode_server_save_game(source).value();
    EXPECT_EQ(file, encode_server_save_game(save).value());
    EXPECT_EQ(decode_server_save_game(file).value(), save);
}

// The container of an actor created before a restart: actor ids are not
// saved, so its container had no reference after the restart (seeding was
// refused and nobody heard of a committed change). The cell's roster names
// the actor again, and the container works as before.
TEST(SessionRestore, AnActorsContainerFromBeforeARestartWorksOnceItsRosterNamesIt) {
    using protocol::ContainerIdentity;
    using protocol::ContainerSnapshot;
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using Response = protocol::ServerResponse;
    const CellId camp = interior(0x10);
    const SyncCellId sync_camp = sync_interior(0x10);
    const auto start = [&](SessionRuntime& runtime) {
        for (std::uint8_t key = 1; key <= 2; ++key) {
            const PlayerId player = join(runtime, local_key(key));
            runtime.queue(client_command(player, M::EnterCell{player, camp, sync_camp}));
        }
        ASSERT_TRUE(runtime.tick().errors.empty());  // player 1 entered first and simulates
    };
    const protocol::ContainerEntry ammo{{form(0x5), {}}, 20};

    SessionRuntime before;
    start(before);
    protocol::CreateWorldReferenceRequest spawn;
    spawn.operation_id = 1;
    spawn.base = form(0x55);
    spawn.cell = sync_camp;
    const RequestAnswer created = before.answer_request(PlayerId{1}, R{R::CreateActorReference{spawn}});
    const protocol::ReferenceIdentity raider =
        created.response.get_if<protocol::ServerResponse::CreatedReference>()->reference;
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{raider.id};
    ASSERT_EQ(
        answered<Response::SeedContainerSnapshot>(seed(before, PlayerId{1}, ContainerSnapshot{pockets, 0, {ammo}}))
            .status,
        protocol::ContainerSeedStatus::Accepted);

    SessionRuntime after = restored(save_game(before.session()));
    start(after);
    protocol::ActorRosterEntry alive;
    alive.reference = raider;
    alive.base = form(0x55);
    after.queue(client_command(PlayerId{1}, M::SeedActorRoster{protocol::ActorRosterSnapshot{sync_camp, 0, {alive}}}));
    ASSERT_TRUE(after.tick().errors.empty());

    // A committed take reaches the player near the actor.
    const RequestAnswer taken = transact(
        after, PlayerId{2},
        protocol::ContainerTransaction{1, pockets, 1, protocol::ContainerTransferDirection::Take, ammo.stack, 5});
    ASSERT_EQ(answered<Response::ContainerTransaction>(taken).status, protocol::ContainerTransactionStatus::Committed);
    EXPECT_EQ(golden(taken.outbound), std::vector<std::string>{"1:ContainerSnapshotUpdated#" +
                                                               std::to_string(taken.outbound[0].event()->sequence)});

    // It dies: its container starts over and its cell authority seeds the corpse.
    protocol::ActorRosterEntry dead = alive;
    dead.life_state = 1;
    after.queue(client_command(
        PlayerId{1}, M::ReportActorRosterChange{
                         sync_camp, protocol::ActorRosterChange{protocol::ActorRosterChange::Upserted{dead}}}));
    ASSERT_TRUE(after.tick().errors.empty());
    EXPECT_EQ(revision_of(after, PlayerId{2}, pockets), 0u);
    EXPECT_EQ(answered<Response::SeedContainerSnapshot>(seed(after, PlayerId{2}, ContainerSnapshot{pockets, 0, {ammo}}))
                  .status,
              protocol::ContainerSeedStatus::HeldForCellAuthority);
    const RequestAnswer settled = seed(after, PlayerId{1}, ContainerSnapshot{pockets, 0, {ammo}});
    EXPECT_EQ(answered<Response::SeedContainerSnapshot>(settled).status, protocol::ContainerSeedStatus::Accepted);
    EXPECT_EQ(settled.outbound.size(), 2u);
}

// After a restart, the simulator of another cell cannot take an actor of the
// camp first: the save names each actor with its cell, so the den's roster
// may not list it (by its own identity or one naming the den), the actor's
// container is untouched, the camp's roster still lists it, and its
// container's changes go to the camp. A file written before actors were
// saved still keeps another cell's roster from listing it by its identity.
TEST(SessionRestore, AnotherCellsRosterCannotTakeAnActorFromBeforeARestart) {
    using protocol::ContainerIdentity;
    using protocol::ContainerSnapshot;
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    const CellId camp = interior(0x10);
    const SyncCellId sync_camp = sync_interior(0x10);
    const CellId den = interior(0x20);
    const SyncCellId sync_den = sync_interior(0x20);
    const protocol::ContainerEntry ammo{{form(0x5), {}}, 20};

    SessionRuntime before;
    for (std::uint8_t key = 1; key <= 2; ++key) {
        const PlayerId player = join(before, local_key(key));
        before.queue(client_command(player, M::EnterCell{player, camp, sync_camp}));
    }
    ASSERT_TRUE(before.tick().errors.empty());
    protocol::CreateWorldReferenceRequest spawn;
    spawn.operation_id = 1;
    spawn.base = form(0x55);
    spawn.cell = sync_camp;
    const protocol::ReferenceIdentity raider = before.answer_request(PlayerId{1}, R{R::CreateActorReference{spawn}})
                                                   .response.get_if<protocol::ServerResponse::CreatedReference>()
                                                   ->reference;
    const ContainerIdentity pockets = ContainerIdentity::RuntimeReference{raider.id};
    ASSERT_EQ(answered<protocol::ServerResponse::SeedContainerSnapshot>(
                  seed(before, PlayerId{1}, ContainerSnapshot{pockets, 0, {ammo}}))
                  .status,
              protocol::ContainerSeedStatus::Accepted);
    const ServerSaveGame saved = save_game(before.session());
    ASSERT_EQ(saved.created_actors, std::vector<protocol::ReferenceIdentity>{raider});
    ServerSaveGame older = saved;  // as a file of version 7 reads
    older.created_actors.clear();
    older.holds_created_actors = false;

    for (const ServerSaveGame& save : {saved, older}) {
        SCOPED_TRACE(save.holds_created_actors ? "actors saved" : "file before actors were saved");
        SessionRuntime after = save.holds_created_actors
                                   ? restored(save)
                                   : SessionRuntime::with_interest_radius_and_save_game(100.0f, save);
        // The griefer enters the den first and simulates it; then the two
        // players of the camp come back.
        const PlayerId griefer = join(after, local_key(9));
        after.queue(client_command(griefer, M::EnterCell{griefer, den, sync_den}));
        ASSERT_TRUE(after.tick().errors.empty());
        for (std::uint8_t key = 1; key <= 2; ++key) {
            const PlayerId player = join(after, local_key(key));
            after.queue(client_command(player, M::EnterCell{player, camp, sync_camp}));
        }
        ASSERT_TRUE(after.tick().errors.empty());

        protocol::ActorRosterEntry alive;
        alive.reference = raider;
        alive.base = form(0x55);
        protocol::ActorRosterEntry dead = alive;
        dead.life_state = 1;
        std::vector<protocol::ActorRosterEntry> claims = {dead};
        if (save.holds_created_actors) {
            protocol::ActorRosterEntry renamed = dead;
            renamed.reference = protocol::ReferenceIdentity::server_created(raider.id, sync_den, form(0x55));
            claims.push_back(renamed);
        }
        after.queue(client_command(griefer, M::SeedActorRoster{protocol::ActorRosterSnapshot{sync_den, 0, claims}}));
        for (const protocol::ActorRosterEntry& claim : claims) {
            after.queue(client_command(
                griefer, M::ReportActorRosterChange{
                             sync_den, protocol::ActorRosterChange{protocol::ActorRosterChange::Upserted{claim}}}));
        }
        EXPECT_EQ(after.tick().errors.size(), claims.size());
        EXPECT_TRUE(after.session().actor_rosters.snapshot_for(sync_den).entries.empty());
        const RequestAnswer pockets_now = after.answer_request(
            PlayerId{2}, protocol::ClientRequest{protocol::ClientRequest::ContainerSnapshot{pockets}});
        const auto* held = pockets_now.response.get_if<protocol::ServerResponse::ContainerSnapshot>();
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->snapshot.entries, std::vector<protocol::ContainerEntry>{ammo});

        // The camp's simulator lists it; a take is told to the camp.
        after.queue(
            client_command(PlayerId{1}, M::SeedActorRoster{protocol::ActorRosterSnapshot{sync_camp, 0, {alive}}}));
        ASSERT_TRUE(after.tick().errors.empty());
        EXPECT_EQ(after.session().actor_rosters.snapshot_for(sync_camp).entries.size(), 1u);
        const RequestAnswer taken = transact(
            after, PlayerId{2},
            protocol::ContainerTransaction{7, pockets, 1, protocol::ContainerTransferDirection::Take, ammo.stack, 5});
        ASSERT_EQ(answered<protocol::ServerResponse::ContainerTransaction>(taken).status,
                  protocol::ContainerTransactionStatus::Committed);
        ASSERT_EQ(taken.outbound.size(), 1u);
        EXPECT_EQ(taken.outbound[0].target, PlayerId{1});
    }
}

}  // namespace
}  // namespace vyr::server
