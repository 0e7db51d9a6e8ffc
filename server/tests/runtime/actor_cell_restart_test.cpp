// A created actor that walked into another cell stands there after a
// restart: the save keeps its cell, asked for when it moved, so the cell it
// walked into may list it again and the cell it left may not. A file written
// before actor cells were saved puts it back where it was created.
#include <gtest/gtest.h>

#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "session/core/durable_state.hpp"
#include "tests/persistence/older_layouts.hpp"
#include "tests/persistence/persistence_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;
using protocol::ActorRosterChange;
using protocol::ActorRosterEntry;
using protocol::ReferenceIdentity;

const CellId camp = interior(0x10);
const SyncCellId sync_camp = sync_interior(0x10);
const CellId den = interior(0x20);
const SyncCellId sync_den = sync_interior(0x20);

// Player 1 simulates the camp, player 2 the den.
void enter_cells(SessionRuntime& runtime, bool den_first = false) {
    for (const std::uint8_t key : den_first ? std::vector<std::uint8_t>{2, 1} : std::vector<std::uint8_t>{1, 2}) {
        const PlayerId player =
            runtime.connect_player_with_identity(local_key(key), PlayerIdentity{"p", ""}).value().player_id;
        runtime.queue(
            client_command(player, M::EnterCell{player, key == 1 ? camp : den, key == 1 ? sync_camp : sync_den}));
        ASSERT_TRUE(runtime.tick().errors.empty());
    }
}

ActorRosterEntry entry(const ReferenceIdentity& actor, std::uint8_t life_state = 0) {
    ActorRosterEntry e;
    e.reference = actor;
    e.base = form(0x55);
    e.life_state = life_state;
    return e;
}

bool listed(SessionRuntime& runtime, const SyncCellId& cell, const ReferenceIdentity& actor) {
    const RequestAnswer answer = runtime.answer_request(PlayerId{1}, R{R::ActorRosterSnapshot{cell}});
    const auto* roster = answer.response.get_if<protocol::ServerResponse::ActorRosterSnapshot>();
    if (roster == nullptr) {
        ADD_FAILURE() << "the roster request was answered with another response";
        return false;
    }
    return std::ranges::any_of(roster->snapshot.entries,
                               [&](const ActorRosterEntry& e) { return e.reference == actor && e.life_state == 0; });
}

SessionRuntime from_file(const protocol::Bytes& file) {
    return SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value());
}

// How the den's simulator was at the camp, so that the raider may walk
// over to it: it has the camp loaded, or it stood in the camp before it
// stepped into the den.
enum class Walk { Loads, CameFrom };

// The camp's simulator creates a raider and lists it, then lets it go as it
// walks out; the den's simulator, which was at the camp, lists it.
class ActorCellRestart : public ::testing::TestWithParam<Walk> {
protected:
    void SetUp() override {
        enter_cells(before);
        protocol::CreateWorldReferenceRequest spawn;
        spawn.operation_id = 1;
        spawn.base = form(0x55);
        spawn.cell = sync_camp;
        raider = before.answer_request(PlayerId{1}, R{R::CreateActorReference{spawn}})
                     .response.get_if<protocol::ServerResponse::CreatedReference>()
                     ->reference;
        ASSERT_TRUE(send(before, PlayerId{1}, M::SeedActorRoster{{sync_camp, 0, {entry(raider)}}}).errors.empty());
        ASSERT_TRUE(send(before, PlayerId{1}, M::ReportActorRosterChange{sync_camp, ActorRosterChange::Removed{raider}})
                        .errors.empty());

        if (GetParam() == Walk::Loads) {
            ASSERT_TRUE(send(before, PlayerId{2}, M::LoadSimulationCell{PlayerId{2}, camp, sync_camp}).errors.empty());
        } else {
            ASSERT_TRUE(send(before, PlayerId{2}, M::EnterCell{PlayerId{2}, camp, sync_camp}).errors.empty());
            ASSERT_TRUE(send(before, PlayerId{2}, M::EnterCell{PlayerId{2}, den, sync_den}).errors.empty());
        }
        const TickResult moved =
            send(before, PlayerId{2}, M::ReportActorRosterChange{sync_den, ActorRosterChange::Upserted{entry(raider)}});
        ASSERT_TRUE(moved.errors.empty());
        // The move is saved before anyone hears of it.
        EXPECT_EQ(moved.save, SaveAfter::SaveFile);
        ASSERT_TRUE(listed(before, sync_den, raider));
        file = encode_server_save_game(save_game_source(before.session())).value();
    }

    SessionRuntime before;
    ReferenceIdentity raider;
    protocol::Bytes file;
};

// After the restart the den's simulator comes back first and lists the
// raider; the camp's simulator can neither list it nor kill it.
TEST_P(ActorCellRestart, TheCellItWalkedIntoListsItAgainAndTheCellItLeftCannot) {
    SessionRuntime after = from_file(file);
    enter_cells(after, true);
    ASSERT_TRUE(send(after, PlayerId{2}, M::SeedActorRoster{{sync_den, 0, {entry(raider)}}}).errors.empty());
    EXPECT_TRUE(listed(after, sync_den, raider));

    ASSERT_TRUE(send(after, PlayerId{1}, M::SeedActorRoster{{sync_camp, 0, {entry(raider)}}}).errors.empty());
    EXPECT_FALSE(listed(after, sync_camp, raider));
    const TickResult killed =
        send(after, PlayerId{1}, M::ReportActorRosterChange{sync_camp, ActorRosterChange::Upserted{entry(raider, 1)}});
    EXPECT_FALSE(killed.errors.empty());
    EXPECT_TRUE(listed(after, sync_den, raider));

    // A second restart keeps it there.
    SessionRuntime again = from_file(encode_server_save_game(save_game_source(after.session())).value());
    enter_cells(again);
    ASSERT_TRUE(send(again, PlayerId{1}, M::SeedActorRoster{{sync_camp, 0, {entry(raider)}}}).errors.empty());
    ASSERT_TRUE(send(again, PlayerId{2}, M::SeedActorRoster{{sync_den, 0, {entry(raider)}}}).errors.empty());
    EXPECT_FALSE(listed(again, sync_camp, raider));
    EXPECT_TRUE(listed(again, sync_den, raider));
}

// A version 10 file holds no actor cells: the raider is back in the camp,
// whose roster lists it; the den's may not, as nobody there was at the camp.
TEST_P(ActorCellRestart, AVersion10FilePutsItBackWhereItWasCreated) {
    ServerSaveGame save = decode_server_save_game(file).value();
    ASSERT_EQ(save.actor_cells.size(), 1u);
    save.actor_cells.clear();
    save.created_actor_makers.clear();
    save.world_reference_answers.clear();
    save.actor_reference_answers.clear();
    save.committed_container_operations.clear();
    save.cell_names.clear();
    protocol::Bytes v10 = file_before_local_cells(save);
    v10[4] = 10;
    // The empty sections of versions 11 to 13, the counter of 14, the empty
    // sections of 15 and 16.
    v10.resize(v10.size() - 64);

    SessionRuntime after = from_file(v10);
    enter_cells(after, true);
    ASSERT_TRUE(send(after, PlayerId{2}, M::SeedActorRoster{{sync_den, 0, {entry(raider)}}}).errors.empty());
    EXPECT_FALSE(listed(after, sync_den, raider));
    ASSERT_TRUE(send(after, PlayerId{1}, M::SeedActorRoster{{sync_camp, 0, {entry(raider)}}}).errors.empty());
    EXPECT_TRUE(listed(after, sync_camp, raider));
}

// The camp's id names a made-up cell at the save, as when a client took it
// once the camp's grace had passed. A file of this version keeps the raider
// in the camp, where the made-up cell's simulator cannot list it; a version
// 17 file, which holds no actor's local cell, binds it to the cell its id
// names at the restart, as it always did.
TEST(ActorLocalCellRestart, AnIdNamingAnotherCellChangesNothingForTheActorAfterARestart) {
    SessionRuntime before;
    enter_cells(before);
    protocol::CreateWorldReferenceRequest spawn;
    spawn.operation_id = 1;
    spawn.base = form(0x55);
    spawn.cell = sync_camp;
    const ReferenceIdentity raider = before.answer_request(PlayerId{1}, R{R::CreateActorReference{spawn}})
                                         .response.get_if<protocol::ServerResponse::CreatedReference>()
                                         ->reference;
    ServerSaveGame save =
        decode_server_save_game(encode_server_save_game(save_game_source(before.session())).value()).value();
    ASSERT_EQ(save.created_actor_cells, (std::vector<std::optional<CellId>>{camp}));
    const CellId made_up = interior(0x99);
    std::erase_if(save.cell_names, [](const CellNameRecord& name) { return name.name == sync_camp; });
    save.cell_names.push_back({sync_camp, made_up, PlayerId{3}});
    protocol::Bytes v17 = file_before_local_cells(save);
    v17[4] = 17;

    for (const auto& [file, listed_there] :
         {std::pair{encode_server_save_game(save).value(), false}, std::pair{v17, true}}) {
        SCOPED_TRACE(listed_there ? "version 17" : "this version");
        SessionRuntime after = from_file(file);
        ASSERT_EQ(after.connect_player_with_identity(local_key(1), PlayerIdentity{"p", ""}).value().player_id,
                  PlayerId{1});
        const PlayerId griefer =
            after.connect_player_with_identity(local_key(3), PlayerIdentity{"g", ""}).value().player_id;
        ASSERT_TRUE(send(after, griefer, M::EnterCell{griefer, made_up, sync_camp}).errors.empty());
        send(after, griefer, M::SeedActorRoster{{sync_camp, 0, {entry(raider)}}});
        EXPECT_EQ(listed(after, sync_camp, raider), listed_there);
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, ActorCellRestart, ::testing::Values(Walk::Loads, Walk::CameFrom),
                         [](const auto& walk) { return walk.param == Walk::Loads ? "Loads" : "CameFrom"; });

}  // namespace
}  // namespace vyr::server::testing
