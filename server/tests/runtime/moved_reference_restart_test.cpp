// A loose object carried into another cell lies there after a restart, even
// one after a kill right behind the carry: the save keeps its cell, asked
// for when it moved, so a grab where it lies counts and one from the cell
// it left does not. A file written before moved references were saved puts
// it back in the cell its identity names.
#include <gtest/gtest.h>

#include "persistence/server_save_game.hpp"
#include "runtime/runtime.hpp"
#include "runtime_fixture.hpp"
#include "session/core/audiences.hpp"
#include "session/core/durable_state.hpp"
#include "tests/persistence/persistence_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;
using protocol::ReferenceIdentity;

const CellId camp = interior(0x10);
const SyncCellId sync_camp = sync_interior(0x10);
const CellId den = interior(0x20);
const SyncCellId sync_den = sync_interior(0x20);
const ReferenceIdentity crate = ReferenceIdentity::static_placed(form(0xC0), sync_camp);

// Player 1 stands in and simulates the camp, player 2 the den.
void enter_cells(SessionRuntime& runtime) {
    for (const std::uint8_t key : {1, 2}) {
        const PlayerId player =
            runtime.connect_player_with_identity(local_key(key), PlayerIdentity{"p", ""}).value().player_id;
        runtime.queue(
            client_command(player, M::EnterCell{player, key == 1 ? camp : den, key == 1 ? sync_camp : sync_den}));
        ASSERT_TRUE(runtime.tick().errors.empty());
    }
}

TickResult grab(SessionRuntime& runtime, std::uint64_t player) {
    return send(runtime, PlayerId{player}, M::ReportHeldObjectGrabbed{protocol::HeldObjectGrab{crate, {}, {}}});
}

TickResult release(SessionRuntime& runtime, std::uint64_t player) {
    return send(runtime, PlayerId{player}, M::ReportHeldObjectReleased{protocol::HeldObjectRelease{crate, {}, {}, {}}});
}

SessionRuntime from_file(const protocol::Bytes& file) {
    return SessionRuntime::with_interest_radius_and_save_game(100.0f, decode_server_save_game(file).value());
}

// Who holds the crate after players 1 and 2, in the camp and the den, each
// try to grab it, 1 first.
std::optional<PlayerId> grabbed_after_restart(const protocol::Bytes& file) {
    SessionRuntime after = from_file(file);
    enter_cells(after);
    grab(after, 1);
    grab(after, 2);
    return after.session().world_objects.holder_of(crate);
}

// Player 1 carries the crate from the camp into the den and drops it there.
class MovedReferenceRestart : public ::testing::Test {
protected:
    void SetUp() override {
        enter_cells(before);
        ASSERT_TRUE(grab(before, 1).errors.empty());
        ASSERT_TRUE(send(before, PlayerId{1}, M::EnterCell{PlayerId{1}, den, sync_den}).errors.empty());
        ASSERT_TRUE(release(before, 1).errors.empty());
        file = encode_server_save_game(save_game_source(before.session())).value();
    }

    SessionRuntime before;
    protocol::Bytes file;
};

TEST_F(MovedReferenceRestart, TheCrateLiesInTheCellItWasCarriedInto) {
    EXPECT_EQ(grabbed_after_restart(file), PlayerId{2});

    // Carried home, it needs no record: the next save holds none.
    SessionRuntime after = from_file(file);
    enter_cells(after);
    ASSERT_TRUE(grab(after, 2).errors.empty());
    ASSERT_TRUE(send(after, PlayerId{2}, M::EnterCell{PlayerId{2}, camp, sync_camp}).errors.empty());
    ASSERT_TRUE(release(after, 2).errors.empty());
    EXPECT_EQ(reference_cell(after.session(), crate), sync_camp);
    EXPECT_TRUE(save_game(after.session()).moved_references.empty());
}

// The file as the front end keeps it: written again after every tick that
// asked for a save, and read back by a restart after a kill.
class Disk {
public:
    explicit Disk(const SessionRuntime& runtime) { write(runtime); }
    SaveAfter after(const SessionRuntime& runtime, const TickResult& result) {
        EXPECT_TRUE(result.errors.empty());
        if (result.save != SaveAfter::Nothing) write(runtime);
        return result.save;
    }
    const protocol::Bytes& file() const { return file_; }

private:
    void write(const SessionRuntime& runtime) {
        file_ = encode_server_save_game(save_game_source(runtime.session())).value();
    }
    protocol::Bytes file_;
};

// Player 1 grabs the crate in the camp and walks into the den with it; its
// entry moves the crate and asks for a save, its transforms within the den
// do not. Killed right after, the server finds the crate in
// the den. Carried home, the crate's record goes, saved the same way.
TEST(MovedReferenceKill, ACarryIntoAnotherCellIsSavedByItself) {
    SessionRuntime runtime;
    enter_cells(runtime);
    Disk disk(runtime);
    const auto carry = [&](std::uint32_t sequence) {
        return disk.after(
            runtime, send(runtime, PlayerId{1}, protocol::HeldObjectTransform{PlayerId{1}, crate, sequence, {}, {}}));
    };
    disk.after(runtime, grab(runtime, 1));
    EXPECT_EQ(carry(1), SaveAfter::Nothing);  // still in the camp
    EXPECT_EQ(disk.after(runtime, send(runtime, PlayerId{1}, M::EnterCell{PlayerId{1}, den, sync_den})),
              SaveAfter::SaveFile);
    EXPECT_EQ(carry(2), SaveAfter::Nothing);
    EXPECT_EQ(carry(3), SaveAfter::Nothing);
    EXPECT_EQ(grabbed_after_restart(disk.file()), PlayerId{2});

    EXPECT_EQ(disk.after(runtime, send(runtime, PlayerId{1}, M::EnterCell{PlayerId{1}, camp, sync_camp})),
              SaveAfter::SaveFile);
    EXPECT_EQ(carry(4), SaveAfter::Nothing);
    EXPECT_TRUE(decode_server_save_game(disk.file()).value().moved_references.empty());
}

// A version 14 file holds no moved references: the crate is back in the
// camp, where player 1 picks it up.
TEST_F(MovedReferenceRestart, AVersion14FilePutsItBackInItsOwnCell) {
    ServerSaveGame save = decode_server_save_game(file).value();
    ASSERT_EQ(save.moved_references.size(), 1u);
    save.moved_references.clear();
    save.cell_names.clear();
    protocol::Bytes v14 = encode_server_save_game(save).value();
    v14[4] = 14;
    v14.resize(v14.size() - 16);  // the empty sections of versions 15 and 16
    EXPECT_EQ(grabbed_after_restart(v14), PlayerId{1});
}

}  // namespace
}  // namespace vyr::server::testing
