// Held objects: one holder per object, the carried movement relayed to the
// object's peers, the releaser owning the throw, and a holder's disconnect.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "session/core/audiences.hpp"
#include "world_objects_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

protocol::HeldObjectTransform carried(std::uint64_t holder, std::uint32_t sequence, Vec3 position,
                                      const protocol::ReferenceIdentity& reference = crate) {
    return protocol::HeldObjectTransform{PlayerId{holder}, reference, sequence, position, {0, 0, 5}};
}

using HeldObjectTest = WorldObjectsTest;

TEST_F(HeldObjectTest, TheFirstGrabberHoldsAndTheSecondIsToldWhoDoes) {
    const Messages grabbed = grab(2);
    ASSERT_EQ(describe(grabbed), "1:RemoteHeldObjectGrabbed 4:RemoteHeldObjectGrabbed");
    const auto* event = event_as<Ev::RemoteHeldObjectGrabbed>(grabbed[0]);
    EXPECT_EQ(event->holder, PlayerId{2});
    EXPECT_EQ(event->grab, (protocol::HeldObjectGrab{crate, {1, 2, 3}, {0, 0, 1}}));
    // The first stored transform is the grab's, numbered 0.
    EXPECT_EQ(*session.world_objects.held_transform_of(crate),
              (protocol::HeldObjectTransform{PlayerId{2}, crate, 0, {1, 2, 3}, {0, 0, 1}}));

    log::Capture capture("debug");
    const Messages refused = grab(1);
    ASSERT_EQ(describe(refused), "1:HeldObjectGrabRejected");
    EXPECT_EQ(event_as<Ev::HeldObjectGrabRejected>(refused[0])->holder, PlayerId{2});
    EXPECT_THAT(
        capture.lines(),
        ElementsAre(fmt::format("INFO vyr_server: held object grab refused player_id=1 holder=2 reference={}", crate)));
    // The holder grabbing again changes nothing, the stored transform included.
    ok(update_held_object_transform(session, PlayerId{2}, carried(2, 4, {8, 8, 8})));
    EXPECT_THAT(grab(2, crate, {0, 0, 0}), IsEmpty());
    EXPECT_EQ(session.world_objects.held_transform_of(crate)->position, (Vec3{8, 8, 8}));
}

TEST_F(HeldObjectTest, CarriedMovementComesFromTheHolderOnlyAndTheReleaserOwnsTheThrow) {
    grab(2);
    const Messages moved = ok(update_held_object_transform(session, PlayerId{2}, carried(2, 1, {5, 5, 5})));
    EXPECT_EQ(describe(moved), "1:datagram 4:datagram");
    EXPECT_EQ(std::get<protocol::HeldObjectTransform>(moved[0].payload()), carried(2, 1, {5, 5, 5}));
    // Stored as received, whatever its sequence.
    ok(update_held_object_transform(session, PlayerId{2}, carried(2, 0, {6, 6, 6})));
    EXPECT_EQ(*session.world_objects.held_transform_of(crate), carried(2, 0, {6, 6, 6}));

    log::Capture capture("debug");
    EXPECT_THAT(ok(update_held_object_transform(session, PlayerId{1}, carried(1, 9, {0, 0, 0}))), IsEmpty());
    EXPECT_THAT(release(1), IsEmpty());
    EXPECT_THAT(capture.lines(),
                ElementsAre(StartsWith("DEBUG vyr_server: held object release ignored: not the holder player_id=1")));
    EXPECT_EQ(session.world_objects.holder_of(crate), PlayerId{2});

    const Messages released = release(2);
    ASSERT_EQ(describe(released), "1:RemoteHeldObjectReleased 4:RemoteHeldObjectReleased");
    EXPECT_EQ(event_as<Ev::RemoteHeldObjectReleased>(released[0])->release,
              (protocol::HeldObjectRelease{crate, {4, 5, 6}, {0, 0, 2}, {7, 8, 9}}));
    EXPECT_EQ(session.world_objects.holder_of(crate), std::nullopt);
    EXPECT_EQ(session.world_objects.held_transform_of(crate), nullptr);
    EXPECT_EQ(session.world_objects.owner_of(crate), PlayerId{2});
    // 1 simulates the workshop, yet the thrower's transforms are the ones
    // that count until the crate rests.
    protocol::ObjectTransform flying;
    flying.authority = PlayerId{2};
    flying.reference = crate;
    flying.cell = sync_workshop;
    EXPECT_EQ(describe(ok(update_object_transform(session, flying.authority, flying))), "1:datagram 4:datagram");
}

TEST_F(HeldObjectTest, ACarriedObjectFollowsItsHolderIntoAnotherCell) {
    grab(2);
    ok(enter_cell_as(session, PlayerId{2}, cellar, sync_cellar));
    // The audience is the crate's new cell and the holder's new neighbours.
    EXPECT_EQ(describe(ok(update_held_object_transform(session, PlayerId{2}, carried(2, 1, {0, 0, 0})))),
              "3:datagram 4:datagram");
    EXPECT_EQ(reference_cell(session, crate), sync_cellar);
}

TEST_F(HeldObjectTest, WithNobodyToTellTheRecordsStillChange) {
    const protocol::ReferenceIdentity lamp = placed(0x1A, sync_attic);
    // 2 goes up to the attic alone; 1 leaves the workshop.
    ok(leave_cell(session, PlayerId{1}, {.player_id = PlayerId{1}}));
    ok(enter_cell_as(session, PlayerId{2}, interior(0x300), sync_attic));
    EXPECT_THAT(grab(2, lamp), IsEmpty());
    EXPECT_THAT(ok(update_held_object_transform(session, PlayerId{2}, carried(2, 1, {3, 3, 3}, lamp))), IsEmpty());
    EXPECT_EQ(session.world_objects.held_transform_of(lamp)->position, (Vec3{3, 3, 3}));
    EXPECT_THAT(release(2, lamp), IsEmpty());
    EXPECT_EQ(session.world_objects.owner_of(lamp), PlayerId{2});
}

// The release on disconnect goes to the object's peers (4 has loaded the
// workshop but is nowhere near the holder) and drops the object where it was
// last seen.
TEST_F(HeldObjectTest, ADisconnectingHolderDropsWhatItCarriesWhereItWasLastSeen) {
    grab(2);
    ok(update_held_object_transform(session, PlayerId{2}, carried(2, 1, {40, 50, 60})));
    const protocol::ReferenceIdentity thrown = placed(0x7E);
    grab(2, thrown);
    release(2, thrown);

    log::Capture capture("info");
    const Messages left = ok(disconnect_player(session, PlayerId{2}));
    const auto released = messages_of<Ev::RemoteHeldObjectReleased>(left);
    ASSERT_EQ(targets(released), ids({1, 4}));
    const auto* event = event_as<Ev::RemoteHeldObjectReleased>(*released[0]);
    EXPECT_EQ(event->holder, PlayerId{2});
    EXPECT_EQ(event->release, (protocol::HeldObjectRelease{crate, {40, 50, 60}, {0, 0, 5}, {}}));
    EXPECT_EQ(session.world_objects.holder_of(crate), std::nullopt);
    EXPECT_EQ(session.world_objects.owner_of(crate), std::nullopt);
    EXPECT_EQ(session.world_objects.owner_of(thrown), std::nullopt);
    EXPECT_THAT(capture.lines(),
                ::testing::IsSupersetOf({StartsWith("INFO vyr_server: object ownership released on disconnect "
                                                    "player_id=2"),
                                         StartsWith("INFO vyr_server: held object force released player_id=2")}));
}

TEST_F(HeldObjectTest, APlayerCarriesABoundedNumberOfObjects) {
    for (std::uint32_t i = 0; i < max_held_objects_per_player; ++i) grab(2, placed(0x1000 + i));
    const Messages refused = grab(2);
    ASSERT_EQ(describe(refused), "2:HeldObjectGrabRejected");
    EXPECT_EQ(session.world_objects.holder_of(crate), std::nullopt);
    // Dropping one frees a hand.
    release(2, placed(0x1000));
    EXPECT_EQ(describe(grab(2)), "1:RemoteHeldObjectGrabbed 4:RemoteHeldObjectGrabbed");
}

// A player in a cell of its own (9, in a made-up cell under a made-up id)
// cannot carry the workshop's crate off: its grab is refused naming itself,
// its release ignored, and its at-rest report of the crate in its own cell
// dropped. The crate stays in the workshop, where its players' reports on
// it are filed and 2 picks it up as before.
TEST_F(HeldObjectTest, AnObjectIsNotCarriedOffFromAnotherCell) {
    using K = protocol::WorldMutationKind;
    const SyncCellId own = SyncCellId::interior(SyncFormId{"Fake.esp", 0x900});
    const auto at_rest_in_own = [&] {
        protocol::ObjectTransform transform;
        transform.authority = PlayerId{9};
        transform.reference = crate;
        transform.cell = own;
        transform.at_rest = true;
        return ok(update_object_transform(session, PlayerId{9}, transform));
    };
    for (const bool grabs : {true, false}) {
        SCOPED_TRACE(grabs ? "grabbed and released" : "reported at rest");
        reset();
        admit(9);
        ok(enter_cell_as(session, PlayerId{9}, interior(0x900), own));
        if (grabs) {
            log::Capture capture("info");
            const Messages refused = grab(9);
            ASSERT_EQ(describe(refused), "9:HeldObjectGrabRejected");
            EXPECT_EQ(event_as<Ev::HeldObjectGrabRejected>(refused[0])->holder, PlayerId{9});
            EXPECT_THAT(capture.lines(),
                        ElementsAre(fmt::format("INFO vyr_server: held object grab refused: grabber is not in the "
                                                "object's cell player_id=9 reference={}",
                                                crate)));
            EXPECT_THAT(release(9), IsEmpty());
        }
        EXPECT_THAT(at_rest_in_own(), IsEmpty());
        EXPECT_EQ(session.world_objects.holder_of(crate), std::nullopt);
        EXPECT_EQ(session.world_objects.owner_of(crate), std::nullopt);
        EXPECT_EQ(session.world_objects.moved_cell_of(crate), nullptr);
        EXPECT_EQ(reference_cell(session, crate), sync_workshop);

        ok(report_world_mutation(session, PlayerId{1},
                                 {.mutation = {sync_workshop, crate, K::OpenStateChanged{true}},
                                  .authority_generation = session.cells.authority_of(workshop)->generation}));
        EXPECT_EQ(describe(grab(2)), "1:RemoteHeldObjectGrabbed 4:RemoteHeldObjectGrabbed");
    }
}

// 4 stands in the cellar with the workshop loaded. Loading a cell is not
// reaching it: its grab of the crate is refused naming itself, and its
// carried movement and release change nothing. 1, standing in the
// workshop, picks the crate up where it lies, and 4 hears of it.
TEST_F(HeldObjectTest, AGameThatOnlyLoadsACellReachesNothingInIt) {
    const Messages refused = grab(4);
    ASSERT_EQ(describe(refused), "4:HeldObjectGrabRejected");
    EXPECT_EQ(event_as<Ev::HeldObjectGrabRejected>(refused[0])->holder, PlayerId{4});
    EXPECT_THAT(ok(update_held_object_transform(session, PlayerId{4}, carried(4, 1, {9999, 9999, 9999}))), IsEmpty());
    EXPECT_THAT(release(4), IsEmpty());
    EXPECT_EQ(session.world_objects.holder_of(crate), std::nullopt);
    EXPECT_EQ(session.world_objects.owner_of(crate), std::nullopt);
    EXPECT_EQ(reference_cell(session, crate), sync_workshop);
    EXPECT_EQ(describe(grab(1)), "2:RemoteHeldObjectGrabbed 4:RemoteHeldObjectGrabbed");
}

// What a game walks away with goes with it: through any number of doors,
// with or without a transform on the way, and across a seamless exterior
// border; a thrower's object follows it until it rests.
TEST_F(HeldObjectTest, AnObjectGoesWhereItsCarrierTookIt) {
    const auto exterior = [](std::int16_t x) {
        return std::pair{CellId::exterior(FormId{0x3C}, x, 0),
                         SyncCellId::exterior(SyncFormId{"Base.esm", 0x3C}, x, 0)};
    };
    const auto [a, sync_a] = exterior(5);
    const auto [b, sync_b] = exterior(6);
    const protocol::ReferenceIdentity rock = placed(0xD0, sync_a);
    const auto enter = [&](const CellId& cell, const SyncCellId& sync) {
        ok(enter_cell_as(session, PlayerId{2}, cell, sync));
    };
    const auto move = [&](const protocol::ReferenceIdentity& object) {
        ok(update_held_object_transform(session, PlayerId{2}, carried(2, 1, {0, 0, 0}, object)));
    };
    const auto rest = [&](const protocol::ReferenceIdentity& object, const SyncCellId& cell) {
        protocol::ObjectTransform t;
        t.authority = PlayerId{2};
        t.reference = object;
        t.cell = cell;
        t.at_rest = true;
        ok(update_object_transform(session, PlayerId{2}, t));
    };
    struct Case {
        const char* name;
        std::function<protocol::ReferenceIdentity()> play;
        SyncCellId lies_in;
    };
    const Case cases[] = {
        {"carried through a door",
         [&] {
             grab(2);
             enter(cellar, sync_cellar);
             move(crate);
             return crate;
         },
         sync_cellar},
        {"carried through two doors with nothing said on the way",
         [&] {
             grab(2);
             enter(cellar, sync_cellar);
             enter(interior(0x300), sync_attic);
             return crate;
         },
         sync_attic},
        {"carried through a door and dropped",
         [&] {
             grab(2);
             enter(cellar, sync_cellar);
             release(2);
             return crate;
         },
         sync_cellar},
        {"thrown, then followed through a door",
         [&] {
             grab(2);
             release(2);
             enter(cellar, sync_cellar);
             rest(crate, sync_cellar);
             return crate;
         },
         sync_cellar},
        {"carried over an exterior border",
         [&] {
             enter(a, sync_a);
             grab(2, rock);
             enter(b, sync_b);
             move(rock);
             return rock;
         },
         sync_b},
        {"grabbed over an exterior border",
         [&] {
             enter(b, sync_b);
             grab(2, rock);
             return rock;
         },
         sync_b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const protocol::ReferenceIdentity object = c.play();
        EXPECT_EQ(reference_cell(session, object), c.lies_in);
    }
}

// Exterior cells are seamless: a rock lying in A, which 5 simulates, is in
// reach of a game standing in a grid neighbour of A in A's worldspace, by a
// side or a corner; not of one two cells away, on A's grid in another
// worldspace, or in an interior with A loaded, which is told the grab is
// refused.
TEST_F(HeldObjectTest, AnObjectOverAnExteriorBorderIsInReach) {
    const auto exterior = [](std::uint32_t space, std::int16_t x, std::int16_t y) {
        return std::pair{CellId::exterior(FormId{space}, x, y),
                         SyncCellId::exterior(SyncFormId{"Base.esm", space}, x, y)};
    };
    const auto [a, sync_a] = exterior(0x3C, 5, -3);
    const protocol::ReferenceIdentity rock = placed(0xD0, sync_a);
    struct Case {
        const char* name;
        std::pair<CellId, SyncCellId> stands_in;
        bool loads_a;
        const char* told;
    };
    const Case cases[] = {
        {"the neighbour on a side", exterior(0x3C, 6, -3), false, "5:RemoteHeldObjectGrabbed"},
        {"the neighbour on a corner", exterior(0x3C, 4, -2), false, "5:RemoteHeldObjectGrabbed"},
        {"an interior, with A loaded", {interior(0x700), sync_interior(0x700)}, true, "9:HeldObjectGrabRejected"},
        {"two cells away", exterior(0x3C, 7, -3), false, "9:HeldObjectGrabRejected"},
        {"A's grid in another worldspace", exterior(0x3D, 5, -3), false, "9:HeldObjectGrabRejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        admit(5);
        admit(9);
        ok(enter_cell_as(session, PlayerId{5}, a, sync_a));
        ok(enter_cell_as(session, PlayerId{9}, c.stands_in.first, c.stands_in.second));
        if (c.loads_a) {
            ok(load_simulation_cell(session, PlayerId{9},
                                    {.player_id = PlayerId{9}, .cell_id = a, .sync_cell_id = sync_a}));
        }
        EXPECT_EQ(describe(grab(9, rock)), c.told);
    }
    // The grid's two ends are no neighbours.
    EXPECT_FALSE(
        exterior_grid_neighbours(CellId::exterior(FormId{0x3C}, -32768, 0), CellId::exterior(FormId{0x3C}, 32767, 0)));
}

// With nobody ever in A, its id names no cell yet: 9, standing beside 5 over
// A's border, still reaches the rock (judged by the ids the cells are named
// by) and 5 is told; standing two cells away it does not.
TEST_F(HeldObjectTest, AnObjectOfACellNobodyNamedIsInReachOverItsBorder) {
    const SyncFormId space{"Base.esm", 0x3C};
    const protocol::ReferenceIdentity rock = placed(0xD0, SyncCellId::exterior(space, 5, -3));
    const std::pair<std::int16_t, const char*> cases[] = {{6, "5:RemoteHeldObjectGrabbed"},
                                                          {7, "9:HeldObjectGrabRejected"}};
    for (const auto& [x, told] : cases) {
        SCOPED_TRACE(x);
        reset();
        admit(5);
        admit(9);
        ok(enter_cell_as(session, PlayerId{5}, CellId::exterior(FormId{0x3C}, x, -3),
                         SyncCellId::exterior(space, x, -3)));
        ok(enter_cell_as(session, PlayerId{9}, CellId::exterior(FormId{0x3C}, x, -3),
                         SyncCellId::exterior(space, x, -3)));
        EXPECT_EQ(describe(grab(9, rock)), told);
    }
}

}  // namespace
}  // namespace vyr::server::testing
