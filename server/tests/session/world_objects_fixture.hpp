// The world of the transform, held-object and furniture tests.
//
// Players 1 and 2 stand in the workshop (1 entered first and simulates it);
// 3 and 4 stand in the cellar (3 simulates it), and 4 has also loaded the
// workshop for simulation. Players in one interior see each other, so 1 and
// 2 are interested in each other, and 3 and 4. The crate and the bench were
// placed in the workshop; the attic is a known cell nobody is in.
#pragma once

#include "session_fixture.hpp"

namespace vyr::server::testing {

inline const CellId workshop = interior(0x100);
inline const SyncCellId sync_workshop = sync_interior(0x100);
inline const CellId cellar = interior(0x200);
inline const SyncCellId sync_cellar = sync_interior(0x200);
inline const SyncCellId sync_attic = sync_interior(0x300);
inline const SyncCellId sync_unknown = sync_interior(0x999);

inline protocol::ReferenceIdentity placed(std::uint32_t form, const SyncCellId& cell = sync_workshop) {
    return protocol::ReferenceIdentity::static_placed(SyncFormId{"Base.esm", form}, cell);
}

inline const protocol::ReferenceIdentity crate = placed(0xC0);
inline const protocol::ReferenceIdentity bench = placed(0xBE);

class WorldObjectsTest : public SessionTest {
protected:
    void SetUp() override {
        for (std::uint64_t id = 1; id <= 4; ++id) admit(id);
        ok(enter_cell_as(session, PlayerId{1}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{2}, workshop, sync_workshop));
        ok(enter_cell_as(session, PlayerId{3}, cellar, sync_cellar));
        ok(enter_cell_as(session, PlayerId{4}, cellar, sync_cellar));
        ok(load_simulation_cell(session, PlayerId{4},
                                {.player_id = PlayerId{4}, .cell_id = workshop, .sync_cell_id = sync_workshop}));
        session.cells.learn_sync_cell(sync_attic, interior(0x300));
    }

    // A new world, for the table tests that run each case on its own.
    void reset() {
        session = Session{[clock = now] { return *clock; }};
        SetUp();
    }

    Messages grab(std::uint64_t player, const protocol::ReferenceIdentity& reference = crate,
                  Vec3 position = {1, 2, 3}) {
        return ok(report_held_object_grabbed(session, PlayerId{player},
                                             {.grab = protocol::HeldObjectGrab{reference, position, {0, 0, 1}}}));
    }
    Messages release(std::uint64_t player, const protocol::ReferenceIdentity& reference = crate) {
        return ok(report_held_object_released(
            session, PlayerId{player},
            {.release = protocol::HeldObjectRelease{reference, {4, 5, 6}, {0, 0, 2}, {7, 8, 9}}}));
    }
};

}  // namespace vyr::server::testing
