// Actor and object transforms: whose report counts and who sees it; knocks
// passed to the cell's simulator.
#include <functional>
#include <optional>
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
namespace E = session_errors;

protocol::ActorTransform actor_transform(std::uint64_t sender, const SyncCellId& cell,
                                         const protocol::ReferenceIdentity& actor = placed(0xA1)) {
    protocol::ActorTransform t;
    t.authority = PlayerId{sender};
    t.cell = cell;
    t.reference = actor;
    t.sequence = 7;
    t.position = {1, 2, 3};
    return t;
}

protocol::ObjectTransform object_transform(std::uint64_t sender, const SyncCellId& cell, bool at_rest = false,
                                           const protocol::ReferenceIdentity& reference = crate) {
    protocol::ObjectTransform t;
    t.authority = PlayerId{sender};
    t.reference = reference;
    t.cell = cell;
    t.sequence = 3;
    t.position = {9, 9, 9};
    t.at_rest = at_rest;
    return t;
}

// A roster holding one actor with the given life state.
void roster_with(Session& session, const protocol::ReferenceIdentity& actor, std::uint8_t life_state) {
    protocol::ActorRosterEntry entry;
    entry.reference = actor;
    entry.life_state = life_state;
    (void)session.actor_rosters.seed_if_absent(sync_workshop, {entry}, 0);
}

struct Case {
    std::string name;
    std::function<void(Session&)> before;
    std::function<SessionResult(Session&)> report;
    std::string messages;  // `describe` of the result
    std::string log;       // the one DEBUG-or-above line; empty for none
};

class TransformTest : public WorldObjectsTest {
protected:
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            reset();
            if (c.before) c.before(session);
            log::Capture capture("debug");
            const Messages out = ok(c.report(session));
            EXPECT_EQ(describe(out), c.messages);
            if (c.log.empty()) {
                EXPECT_THAT(capture.lines(), IsEmpty());
            } else {
                EXPECT_THAT(capture.lines(), ElementsAre(StartsWith(c.log)));
            }
            // One shared payload, the transform as received.
            for (const OutboundMessage& m : out) EXPECT_EQ(m.message.get(), out.front().message.get());
        }
    }
};

// ---- Actors: only the cell's simulator is believed -----------------------------

TEST_F(TransformTest, ActorTransformsCountFromTheCellsSimulatorAlone) {
    const protocol::ReferenceIdentity actor = placed(0xA1);
    const auto send = [actor](std::uint64_t sender, SyncCellId cell) {
        return [=](Session& s) {
            return update_actor_transform(s, PlayerId{sender}, actor_transform(sender, cell, actor));
        };
    };
    run({
        {"from the simulator: the members and loaders but the sender",
         {},
         send(1, sync_workshop),
         "2:datagram 4:datagram",
         ""},
        {"from a member that does not simulate",
         {},
         send(2, sync_workshop),
         "",
         "DEBUG vyr_server: actor transform dropped: sender is not cell authority authority=2"},
        {"from a loader that does not simulate",
         {},
         send(4, sync_workshop),
         "",
         "DEBUG vyr_server: actor transform dropped: sender is not cell authority authority=4"},
        {"for a cell without a simulator",
         {},
         send(2, sync_attic),
         "",
         "DEBUG vyr_server: actor transform dropped: sender is not cell authority"},
        {"for a cell nobody reported",
         {},
         send(1, sync_unknown),
         "",
         "DEBUG vyr_server: actor transform dropped: portable cell id is not mapped authority=1"},
        {"for an actor the roster holds dead", [&](Session& s) { roster_with(s, actor, 5); }, send(1, sync_workshop),
         "", "DEBUG vyr_server: actor transform dropped: roster marks actor dead"},
        {"for an actor the roster holds alive", [&](Session& s) { roster_with(s, actor, 3); }, send(1, sync_workshop),
         "2:datagram 4:datagram", ""},
        {"from a simulator alone in its cell",
         [](Session& s) {
             (void)leave_cell(s, PlayerId{2}, {.player_id = PlayerId{2}});
             (void)unload_simulation_cell(s, PlayerId{4}, {.player_id = PlayerId{4}, .cell_id = workshop});
         },
         send(1, sync_workshop), "", ""},
    });

    const SessionResult absent = update_actor_transform(session, PlayerId{9}, actor_transform(9, sync_workshop));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(), SessionError{E::PlayerNotConnected{PlayerId{9}}});
}

// ---- Loose objects: the owner, else the cell's simulator -----------------------

TEST_F(TransformTest, ObjectTransformsCountFromTheOwnerElseTheSimulator) {
    const auto send = [](std::uint64_t sender, SyncCellId cell, bool at_rest = false) {
        return [=](Session& s) {
            return update_object_transform(s, PlayerId{sender}, object_transform(sender, cell, at_rest));
        };
    };
    // 3 picked the crate up in the workshop, carried it home and threw it:
    // it owns it, and the crate is in 3's cell.
    const auto thrown_by_3 = [](Session& s) {
        (void)enter_cell_as(s, PlayerId{3}, workshop, sync_workshop);
        (void)report_held_object_grabbed(s, PlayerId{3}, {.grab = protocol::HeldObjectGrab{crate, {}, {}}});
        (void)enter_cell_as(s, PlayerId{3}, cellar, sync_cellar);
        (void)report_held_object_released(s, PlayerId{3}, {.release = protocol::HeldObjectRelease{crate, {}, {}, {}}});
    };
    const auto held_by_2 = [](Session& s) {
        (void)report_held_object_grabbed(s, PlayerId{2}, {.grab = protocol::HeldObjectGrab{crate, {}, {}}});
    };
    const std::string not_owner = "DEBUG vyr_server: object transform dropped: sender does not own this object";
    run({
        {"unowned, from the simulator: its peers; the cell it names is the crate's own, nothing to record",
         {},
         send(1, sync_workshop),
         "2:datagram 4:datagram",
         ""},
        {"unowned, from a member that does not simulate", {}, send(2, sync_workshop), "", not_owner},
        {"unowned, in a cell nobody reported, before ownership", {}, send(2, sync_unknown), "", ""},
        {"owned, from the owner, whoever simulates: the owner's cell", thrown_by_3, send(3, sync_workshop),
         "4:datagram", ""},
        {"owned, from the simulator", thrown_by_3, send(1, sync_workshop), "", not_owner},
        {"held, from the simulator: silently", held_by_2, send(1, sync_workshop), "", ""},
        {"held, from the holder", held_by_2, send(2, sync_workshop), "", not_owner},
    });
}

TEST_F(TransformTest, AnAtRestTransformEndsTheOwnership) {
    grab(2);
    release(2);
    ASSERT_EQ(session.world_objects.owner_of(crate), PlayerId{2});

    // The last word is still relayed; then the simulator's reports count
    // again, and the former owner's do not.
    EXPECT_EQ(describe(ok(update_object_transform(session, PlayerId{2}, object_transform(2, sync_workshop, true)))),
              "1:datagram 4:datagram");
    EXPECT_EQ(session.world_objects.owner_of(crate), std::nullopt);
    EXPECT_THAT(ok(update_object_transform(session, PlayerId{2}, object_transform(2, sync_workshop))), IsEmpty());
    EXPECT_EQ(describe(ok(update_object_transform(session, PlayerId{1}, object_transform(1, sync_workshop)))),
              "2:datagram 4:datagram");
}

// An unowned object rolls over an exterior border, never through a door.
// The workshop's simulator (1) is believed about its crate, but its report
// of the crate in the cellar leaves it in the workshop; the cellar's (3) is
// not believed, not even with the workshop loaded, for loading a cell is not
// reaching it.
TEST_F(TransformTest, AnUnownedObjectDoesNotGoThroughADoor) {
    const std::string not_owner = "DEBUG vyr_server: object transform dropped: sender does not own this object";
    ok(load_simulation_cell(session, PlayerId{3},
                            {.player_id = PlayerId{3}, .cell_id = workshop, .sync_cell_id = sync_workshop}));
    log::Capture capture("debug");
    EXPECT_EQ(describe(ok(update_object_transform(session, PlayerId{1}, object_transform(1, sync_cellar, true)))),
              "2:datagram 3:datagram 4:datagram");
    EXPECT_EQ(reference_cell(session, crate), sync_workshop);
    EXPECT_THAT(ok(update_object_transform(session, PlayerId{3}, object_transform(3, sync_cellar, true))), IsEmpty());
    EXPECT_EQ(reference_cell(session, crate), sync_workshop);
    EXPECT_EQ(session.world_objects.moved_cell_of(crate), nullptr);
    EXPECT_THAT(capture.lines(), ElementsAre(StartsWith(not_owner + " authority=3")));
}

// An object lying in exterior cell A rolls over the border into B: the
// simulator of B (6), whose game reaches A's border, is believed when it
// names B, and the rock lies in B from then on, whoever is elsewhere. A
// simulator of a cell that does not reach the rock (7, two cells away) is
// not, though it names its own cell.
TEST_F(TransformTest, TheSimulatorOfTheNamedCellIsBelievedWhenItsGameReachesTheObject) {
    const auto exterior = [](std::int16_t x) {
        return std::pair{CellId::exterior(FormId{0x3C}, x, -3),
                         SyncCellId::exterior(SyncFormId{"Base.esm", 0x3C}, x, -3)};
    };
    const auto [a, sync_a] = exterior(5);
    const auto [b, sync_b] = exterior(6);
    const auto [far, sync_far] = exterior(7);
    const protocol::ReferenceIdentity rock = placed(0xD0, sync_a);
    for (const std::uint64_t player : {5, 6, 7}) admit(player);
    ok(enter_cell_as(session, PlayerId{5}, a, sync_a));
    ok(enter_cell_as(session, PlayerId{6}, b, sync_b));
    ok(enter_cell_as(session, PlayerId{7}, far, sync_far));

    EXPECT_THAT(ok(update_object_transform(session, PlayerId{7}, object_transform(7, sync_far, true, rock))),
                IsEmpty());
    EXPECT_EQ(reference_cell(session, rock), sync_a);
    ok(update_object_transform(session, PlayerId{6}, object_transform(6, sync_b, true, rock)));
    EXPECT_EQ(reference_cell(session, rock), sync_b);
    // Now 7 neighbours the rock's cell, and A's simulator no longer reaches it.
    ok(update_object_transform(session, PlayerId{7}, object_transform(7, sync_far, true, rock)));
    EXPECT_EQ(reference_cell(session, rock), sync_far);
    EXPECT_THAT(ok(update_object_transform(session, PlayerId{5}, object_transform(5, sync_a, true, rock))), IsEmpty());
    EXPECT_EQ(reference_cell(session, rock), sync_far);
}

// ---- Knocks go to the simulator ---------------------------------------------------

TEST_F(TransformTest, ADisturbanceGoesToTheSimulatorUnlessItIsTheSimulators) {
    const auto knock = [](std::uint64_t reporter, SyncCellId cell) {
        return [=](Session& s) {
            return report_object_disturbed(s, PlayerId{reporter},
                                           {.disturbance = protocol::ObjectDisturbance{crate, cell, {}, {}}});
        };
    };
    run({
        {"by an observer that does not simulate", {}, knock(2, sync_workshop), "1:SimulateObjectDisturbance", ""},
        {"by a loader that neither stands in the cell nor simulates it",
         {},
         knock(4, sync_workshop),
         "",
         "DEBUG vyr_server: object disturbance ignored: reporter does not observe live cell reporter=4"},
        {"by the simulator itself", {}, knock(1, sync_workshop), "", ""},
        {"by a player elsewhere",
         {},
         knock(3, sync_workshop),
         "",
         "DEBUG vyr_server: object disturbance ignored: reporter does not observe live cell reporter=3"},
        {"in a cell nobody reported",
         {},
         knock(2, sync_unknown),
         "",
         "DEBUG vyr_server: object disturbance ignored: live cell is unmapped reporter=2"},
        {"of a held object",
         [](Session& s) {
             (void)report_held_object_grabbed(s, PlayerId{2}, {.grab = protocol::HeldObjectGrab{crate, {}, {}}});
         },
         knock(2, sync_workshop), "", ""},
    });

    // The event names the live cell, carries the knock, and takes one global
    // number without entering the event log.
    reset();
    const std::uint64_t numbered = session.event_log.next_global_sequence();
    const std::size_t logged = session.event_log.size();
    const protocol::ObjectDisturbance disturbance{crate, sync_workshop, {1, 1, 1}, {0, 0, 3}};
    const Messages out = ok(report_object_disturbed(session, PlayerId{2}, {.disturbance = disturbance}));
    ASSERT_EQ(out.size(), 1u);
    const auto* event = event_as<Ev::SimulateObjectDisturbance>(out[0]);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->reporter, PlayerId{2});
    EXPECT_EQ(event->cell_id, workshop);
    EXPECT_EQ(event->disturbance, disturbance);
    EXPECT_EQ(out[0].event()->sequence, numbered);
    EXPECT_EQ(session.event_log.next_global_sequence(), numbered + 1);
    EXPECT_EQ(session.event_log.size(), logged);
}

}  // namespace
}  // namespace vyr::server::testing
