// The cells clients name: the portable id a cell is known by, the bound on
// how many ids are kept and which are forgotten, and the bound on the cells
// one player keeps loaded.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "world_objects_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

SyncCellId numbered(std::uint32_t n) { return SyncCellId::interior(SyncFormId{"Far.esp", n}); }
CellId numbered_cell(std::uint32_t n) { return interior(0x100000 + n); }

// ---- The id a cell is known by --------------------------------------------------

// A held object takes the first id learnt for its holder's cell, whichever
// id was learnt after it, until that id comes to name another cell.
TEST_F(WorldObjectsTest, AHeldObjectTakesTheFirstIdLearntForItsHoldersCell) {
    const SyncCellId alias = SyncCellId::interior(SyncFormId{"Other.esp", 0x100});
    ok(enter_cell_as(session, PlayerId{2}, workshop, alias));  // 2 stands there already: only the id is learnt
    const protocol::ReferenceIdentity vase = placed(0x1B, sync_attic);

    grab(2, vase);
    EXPECT_EQ(reference_cell(session, vase), sync_workshop);
    release(2, vase);

    // The first id now names another cell; the workshop is known by the alias.
    ok(enter_cell_as(session, PlayerId{3}, interior(0x500), sync_workshop));
    grab(2, vase);
    EXPECT_EQ(reference_cell(session, vase), alias);
    EXPECT_EQ(*session.cells.cell_of(sync_workshop), interior(0x500));
}

// ---- The bound on known ids ------------------------------------------------------

TEST(KnownCells, AFullTableForgetsTheLeastRecentlyLearntIdOfACellNobodyUses) {
    CellAuthorityStore store;
    for (std::uint32_t n = 0; n < max_known_cells; ++n) {
        ASSERT_EQ(store.learn_sync_cell(numbered(n), numbered_cell(n)), LearnedCell::Known);
    }
    // Cell 0 has a member, cell 1 a loader; cell 2's id is learnt again, so
    // it is the most recent. The oldest unused id is cell 3's.
    store.add_member(numbered_cell(0), PlayerId{1});
    store.add_load(PlayerId{2}, numbered_cell(1));
    ASSERT_EQ(store.learn_sync_cell(numbered(2), numbered_cell(2)), LearnedCell::Known);

    const SyncCellId fresh = numbered(max_known_cells);
    EXPECT_EQ(store.learn_sync_cell(fresh, numbered_cell(max_known_cells)), LearnedCell::Known);
    EXPECT_EQ(store.known_cell_count(), max_known_cells);
    EXPECT_NE(store.cell_of(numbered(0)), nullptr);
    EXPECT_NE(store.cell_of(numbered(1)), nullptr);
    EXPECT_NE(store.cell_of(numbered(2)), nullptr);
    EXPECT_EQ(store.cell_of(numbered(3)), nullptr);
    EXPECT_EQ(store.first_sync_cell_of(numbered_cell(3)), nullptr);
    EXPECT_EQ(*store.cell_of(fresh), numbered_cell(max_known_cells));
    // A forgotten id is learnt again by the next report naming it.
    EXPECT_EQ(store.learn_sync_cell(numbered(3), numbered_cell(3)), LearnedCell::Known);
    EXPECT_EQ(store.known_cell_count(), max_known_cells);
}

// When every id the search looks at is in use, the new id is refused and
// nothing is forgotten; the ids in use went to the back, so the next new id
// finds an unused one past them.
TEST(KnownCells, IdsInUseAreNeverForgottenAndTheSearchIsBounded) {
    CellAuthorityStore store;
    for (std::uint32_t n = 0; n < max_known_cells; ++n) store.learn_sync_cell(numbered(n), numbered_cell(n));
    for (std::uint32_t n = 0; n < known_cell_eviction_search; ++n) {
        store.add_load(PlayerId{1 + n / max_loaded_cells_per_player}, numbered_cell(n));
    }
    const SyncCellId first = numbered(max_known_cells);
    EXPECT_EQ(store.learn_sync_cell(first, numbered_cell(max_known_cells)), LearnedCell::TableFull);
    EXPECT_EQ(store.cell_of(first), nullptr);
    for (std::uint32_t n = 0; n < known_cell_eviction_search; ++n) ASSERT_NE(store.cell_of(numbered(n)), nullptr);

    EXPECT_EQ(store.learn_sync_cell(first, numbered_cell(max_known_cells)), LearnedCell::Known);
    EXPECT_EQ(store.cell_of(numbered(known_cell_eviction_search)), nullptr);
    for (std::uint32_t n = 0; n < known_cell_eviction_search; ++n) EXPECT_NE(store.cell_of(numbered(n)), nullptr);
}

TEST(KnownCells, ACellHasABoundedNumberOfIds) {
    CellAuthorityStore store;
    const CellId cell = numbered_cell(1);
    for (std::uint32_t n = 0; n < max_names_per_cell; ++n) {
        ASSERT_EQ(store.learn_sync_cell(numbered(n), cell), LearnedCell::Known);
    }
    EXPECT_EQ(store.learn_sync_cell(numbered(100), cell), LearnedCell::TooManyNames);
    EXPECT_EQ(store.cell_of(numbered(100)), nullptr);
    // An id of another cell is not moved onto it either, and keeps its cell.
    store.learn_sync_cell(numbered(200), numbered_cell(2));
    EXPECT_EQ(store.learn_sync_cell(numbered(200), cell), LearnedCell::TooManyNames);
    EXPECT_EQ(*store.cell_of(numbered(200)), numbered_cell(2));
    // Learning a known id again is no new id.
    EXPECT_EQ(store.learn_sync_cell(numbered(0), cell), LearnedCell::Known);
    EXPECT_EQ(*store.first_sync_cell_of(cell), numbered(0));
}

// ---- The cells one player keeps loaded -----------------------------------------------

TEST_F(WorldObjectsTest, APlayerKeepsABoundedNumberOfCellsLoaded) {
    // Player 2 already has the workshop loaded by standing in it.
    for (std::uint32_t n = 1; n < max_loaded_cells_per_player; ++n) {
        ASSERT_THAT(describe(ok(load_simulation_cell(
                        session, PlayerId{2},
                        {.player_id = PlayerId{2}, .cell_id = numbered_cell(n), .sync_cell_id = numbered(n)}))),
                    StartsWith("2:CellAuthorityAssigned"));
    }
    ASSERT_EQ(session.cells.loads_of(PlayerId{2})->size(), max_loaded_cells_per_player);

    const std::uint32_t over = max_loaded_cells_per_player;
    log::Capture capture("warn");
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT(ok(load_simulation_cell(
                        session, PlayerId{2},
                        {.player_id = PlayerId{2}, .cell_id = numbered_cell(over), .sync_cell_id = numbered(over)})),
                    IsEmpty());
    }
    EXPECT_EQ(session.cells.authority_of(numbered_cell(over)), nullptr);
    EXPECT_FALSE(session.cells.observes(PlayerId{2}, numbered_cell(over)));
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("WARN vyr_server::authority: simulation load refused: the player has loaded "
                                       "as many cells as it may player_id=2")));
    // Its id is still learnt, and another player loads the cell as usual.
    EXPECT_NE(session.cells.cell_of(numbered(over)), nullptr);
    EXPECT_THAT(describe(ok(load_simulation_cell(
                    session, PlayerId{3},
                    {.player_id = PlayerId{3}, .cell_id = numbered_cell(over), .sync_cell_id = numbered(over)}))),
                StartsWith("3:CellAuthorityAssigned"));

    // A cell loaded already loads again as before; one unloaded makes room.
    ok(load_simulation_cell(session, PlayerId{2},
                            {.player_id = PlayerId{2}, .cell_id = numbered_cell(1), .sync_cell_id = numbered(1)}));
    EXPECT_EQ(session.cells.loads_of(PlayerId{2})->size(), max_loaded_cells_per_player);
    ok(unload_simulation_cell(session, PlayerId{2}, {.player_id = PlayerId{2}, .cell_id = numbered_cell(1)}));
    ok(load_simulation_cell(
        session, PlayerId{2},
        {.player_id = PlayerId{2}, .cell_id = numbered_cell(over + 1), .sync_cell_id = numbered(over + 1)}));
    EXPECT_TRUE(session.cells.observes(PlayerId{2}, numbered_cell(over + 1)));
}

}  // namespace
}  // namespace vyr::server::testing
