// What a restart keeps of the portable cell ids: the save names the local
// cell of each id whose cell is in use or in its grace, and the rebuilt
// runtime keeps those ids with their cells for a grace counted from its
// start, so a client back first cannot take them.
#include <gtest/gtest.h>

#include <memory>

#include "persistence/server_save_game.hpp"
#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;

const CellId hall = interior(0x700);
const SyncCellId real = sync_interior(0x700);
const CellId cellar = interior(0x701);
const SyncCellId cellar_sync = sync_interior(0x701);
const CellId porch = interior(0x702);
const SyncCellId porch_sync = sync_interior(0x702);

void run(SessionRuntime& runtime, PlayerId player, M message) {
    runtime.queue(client_command(player, std::move(message)));
    const TickResult ticked = runtime.tick();
    ASSERT_TRUE(ticked.errors.empty()) << fmt::format("{:?}", ticked.errors.front().error);
}

PlayerId join(SessionRuntime& runtime, std::uint8_t key) {
    return runtime.connect_player_with_identity(local_key(key), profile("p")).value().player_id;
}

// The honest player stands in the hall; it left the porch more than a grace
// before the save and unloaded the cellar within it. The server is down for
// longer than a grace. A griefer back first names made-up cells by the three
// ids: the hall's and the cellar's stay with their cells for a grace from
// the restart, then its oldest waiting report takes the hall's; the porch's
// it takes at once. Its unload of the hall, which it never loaded, does not
// start the hall's grace again.
TEST(CellNameRestart, IdsOfCellsInUseOrInTheirGraceStayWithThemForAGraceAfterARestart) {
    const auto now = std::make_shared<std::uint64_t>(1000);
    const SessionClock clock = [now] { return *now; };
    SessionRuntime first(clock);
    const PlayerId honest = join(first, 1);
    run(first, honest, M::EnterCell{honest, porch, porch_sync});
    run(first, honest, M::EnterCell{honest, hall, real});
    *now += default_cell_name_grace_secs;
    run(first, honest, M::LoadSimulationCell{honest, cellar, cellar_sync});
    run(first, honest, M::UnloadSimulationCell{honest, cellar});
    *now += 10;
    const protocol::Bytes file = encode_server_save_game(first.save_game_source()).value();

    *now += 2 * default_cell_name_grace_secs;
    SessionRuntime second =
        SessionRuntime::with_interest_radius_and_save_game(0.0f, decode_server_save_game(file).value());
    second.set_clock(clock);
    const PlayerId griefer = join(second, 9);
    run(second, griefer, M::EnterCell{griefer, interior(0x900), real});
    run(second, griefer, M::LoadSimulationCell{griefer, interior(0x901), cellar_sync});
    run(second, griefer, M::LoadSimulationCell{griefer, interior(0x902), porch_sync});
    const CellAuthorityStore& cells = second.session().cells;
    EXPECT_EQ(*cells.cell_of(real), hall);
    EXPECT_EQ(*cells.cell_of(cellar_sync), cellar);
    EXPECT_EQ(*cells.cell_of(porch_sync), interior(0x902));
    // A save taken now keeps the two ids with their cells again, beside the
    // porch's id with the griefer's cell it names now.
    const auto resaved = decode_server_save_game(encode_server_save_game(second.save_game_source()).value());
    EXPECT_EQ(resaved->cell_names,
              (std::vector<CellNameRecord>{
                  {real, hall, honest}, {cellar_sync, cellar, honest}, {porch_sync, interior(0x902), griefer}}));

    *now += default_cell_name_grace_secs - 1;
    // An unload from a game that never loaded the hall is no use of it: the
    // grace still ends when it would.
    run(second, griefer, M::UnloadSimulationCell{griefer, hall});
    EXPECT_EQ(*cells.cell_of(real), hall);
    *now += 1;
    second.tick();
    EXPECT_EQ(*cells.cell_of(real), interior(0x900));
    EXPECT_EQ(*cells.cell_of(cellar_sync), interior(0x901));
}

// The hall's simulator leaves it; a visitor who stood in the hall names a
// made-up cell by the hall's id and waits. The simulator, back with another
// load order (the hall is another local cell now), takes the id with its
// entry, within the grace, in the same run as after a restart; the visitor
// keeps waiting.
TEST(CellNameRestart, ItsLastSimulatorUnderAnotherLoadOrderTakesTheIdAtOnce) {
    const CellId renumbered = interior(0x0100'0700);
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in the same run");
        const auto now = std::make_shared<std::uint64_t>(1000);
        const SessionClock clock = [now] { return *now; };
        SessionRuntime first(clock);
        const PlayerId honest = join(first, 1);
        const PlayerId visitor = join(first, 2);
        run(first, honest, M::EnterCell{honest, hall, real});
        run(first, visitor, M::EnterCell{visitor, hall, real});
        run(first, visitor, M::EnterCell{visitor, porch, porch_sync});
        run(first, honest, M::LeaveCell{honest});
        *now += 10;
        SessionRuntime after =
            restart
                ? SessionRuntime::with_interest_radius_and_save_game(
                      0.0f, decode_server_save_game(encode_server_save_game(first.save_game_source()).value()).value())
                : std::move(first);
        after.set_clock(clock);
        const CellAuthorityStore& cells = after.session().cells;

        ASSERT_EQ(join(after, 2), visitor);
        run(after, visitor, M::EnterCell{visitor, interior(0x900), real});
        EXPECT_EQ(*cells.cell_of(real), hall);
        ASSERT_EQ(join(after, 1), honest);
        run(after, honest, M::EnterCell{honest, renumbered, real});
        EXPECT_EQ(*cells.cell_of(real), renumbered);
        ASSERT_NE(cells.authority_of(renumbered), nullptr);
        EXPECT_EQ(cells.authority_of(renumbered)->simulator, honest);
        run(after, visitor, M::EnterCell{visitor, interior(0x900), real});
        EXPECT_EQ(*cells.cell_of(real), renumbered);
    }
}

// A cell coming into use under an id, or with a simulator, that the save
// does not hold for it asks for a save; walking back into a cell within its
// grace, under the id and simulator the save holds, does not.
TEST(CellNameRestart, ACellComingIntoUseUnderAnIdTheSaveDoesNotHoldAsksForASave) {
    const auto now = std::make_shared<std::uint64_t>(1000);
    SessionRuntime runtime([now] { return *now; });
    const PlayerId honest = join(runtime, 1);
    const auto entered = [&](PlayerId player, const CellId& cell, const SyncCellId& id) {
        runtime.queue(client_command(player, M::EnterCell{player, cell, id}));
        const TickResult ticked = runtime.tick();
        EXPECT_TRUE(ticked.errors.empty());
        return ticked.save;
    };
    EXPECT_EQ(entered(honest, hall, real), SaveAfter::SaveFile);
    EXPECT_EQ(entered(honest, porch, porch_sync), SaveAfter::SaveFile);
    EXPECT_EQ(entered(honest, hall, real), SaveAfter::Nothing);
    EXPECT_EQ(entered(honest, porch, porch_sync), SaveAfter::Nothing);
    EXPECT_EQ(entered(honest, hall, cellar_sync), SaveAfter::SaveFile);  // the hall under another id
    *now += default_cell_name_grace_secs;
    EXPECT_EQ(entered(honest, porch, porch_sync), SaveAfter::SaveFile);  // past its grace: no longer saved
    const PlayerId visitor = join(runtime, 2);
    EXPECT_EQ(entered(visitor, porch, porch_sync), SaveAfter::Nothing);  // the same name, the same simulator
    // The hall, left for longer than the grace, is no longer saved; a longer
    // grace set since brings it back into its grace, but the saves taken
    // meanwhile did not hold it.
    *now += default_cell_name_grace_secs + 1;
    runtime.set_cell_name_grace_secs(10 * default_cell_name_grace_secs);
    EXPECT_EQ(entered(honest, hall, cellar_sync), SaveAfter::SaveFile);
}

}  // namespace
}  // namespace vyr::server::testing
