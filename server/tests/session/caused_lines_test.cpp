// The WARN lines a client's own refused reports cause are charged to the
// budget of the connection that sent them (`log::CausedBy`): a client that
// repeats a refused report cannot make the server write a line per message.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A budget that has run out: it writes nothing and remembers what it refused.
class SpentBudget final : public log::CausedLineBudget {
public:
    bool admit(log::CausedLine kind) override {
        refused.push_back(kind);
        return false;
    }
    bool admit_bytes(log::CausedBytes) override { return true; }
    void charge_bytes(log::CausedBytes, std::uint64_t) override {}
    std::vector<log::CausedLine> refused;
};

// A budget of session-line bytes alone, as a connection keeps one.
class ByteBudget final : public log::CausedLineBudget {
public:
    explicit ByteBudget(std::uint64_t bytes) : bytes_(bytes) {}
    bool admit(log::CausedLine) override { return true; }
    bool admit_bytes(log::CausedBytes kind) override { return kind != log::CausedBytes::SessionLine || spent < bytes_; }
    void charge_bytes(log::CausedBytes kind, std::uint64_t bytes) override {
        if (kind == log::CausedBytes::SessionLine) spent += bytes;
    }
    std::uint64_t spent = 0;

private:
    std::uint64_t bytes_;
};

const SyncCellId unknown_cell = sync_interior(0x999);
const protocol::ReferenceIdentity crate =
    protocol::ReferenceIdentity::static_placed(SyncFormId{"Base.esm", 0xC1}, unknown_cell);

class CausedLinesTest : public SessionTest {
protected:
    void SetUp() override { admit(1); }
};

TEST_F(CausedLinesTest, RefusedReportsWriteUnderTheSendersBudget) {
    struct Case {
        std::string name;
        std::function<void()> report;
        log::CausedLine kind;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"world mutation",
         [&] {
             (void)report_world_mutation(
                 session, PlayerId{1},
                 {.mutation =
                      protocol::WorldMutation{unknown_cell, crate, protocol::WorldMutationKind::OpenStateChanged{true}},
                  .authority_generation = 0});
         },
         log::CausedLine::ReportRejected,
         "WARN vyr_server: world mutation rejected: portable cell id is not mapped to a known cell"},
        {"actor damage",
         [&] {
             (void)report_actor_damage(
                 session, PlayerId{1},
                 {.victim = crate,
                  .victim_cell = unknown_cell,
                  .damage = protocol::DamageInfo{1.0f, protocol::DamageType::Energy, 0, 0, 0.0f}});
         },
         log::CausedLine::CombatReportRejected,
         "WARN vyr_server::combat: actor damage report refused: portable cell id is not mapped to a known cell"},
        {"container seed",
         [&] {
             (void)seed_container_snapshot_if_absent(
                 session, PlayerId{1},
                 protocol::ContainerSnapshot{
                     protocol::ContainerIdentity::RuntimeReference{protocol::ServerRefId{99}}, 0, {}});
         },
         log::CausedLine::ContainerRefused,
         "WARN vyr_server: container seed snapshot rejected: runtime container has no registered server reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            log::Capture capture("warn");
            c.report();
            EXPECT_THAT(capture.lines(), ElementsAre(StartsWith(c.line)));
        }
        log::Capture capture("warn");
        SpentBudget spent;
        {
            const log::CausedBy caused_by(&spent);
            c.report();
        }
        EXPECT_THAT(capture.lines(), IsEmpty());
        EXPECT_THAT(spent.refused, ElementsAre(c.kind));
    }
}

// A client's accepted reports write their INFO lines under its bytes: the
// reports all count, and the log stops once the budget is spent, however
// long the names the client chose.
TEST_F(CausedLinesTest, AcceptedReportsWriteTheirLinesUnderTheSendersBytes) {
    const CellId workshop = interior(0x100);
    const SyncCellId sync_workshop = sync_interior(0x100);
    ok(enter_cell_as(session, PlayerId{1}, workshop, sync_workshop));
    const std::string long_name = std::string(240, 'x') + ".esp";
    log::Capture capture("info");
    ByteBudget budget(16 * 1'024);
    {
        const log::CausedBy caused_by(&budget);
        for (std::uint32_t form = 1; form <= 100; ++form) {
            const auto door = protocol::ReferenceIdentity::static_placed(SyncFormId{long_name, form}, sync_workshop);
            ok(report_world_mutation(
                session, PlayerId{1},
                {.mutation =
                     protocol::WorldMutation{sync_workshop, door, protocol::WorldMutationKind::OpenStateChanged{true}},
                 .authority_generation = session.cells.authority_of(workshop)->generation}));
        }
    }
    EXPECT_EQ(session.world_mutations.size(), 100u);
    std::size_t recorded_lines = 0;
    for (const auto& line : capture.lines())
        recorded_lines += line.starts_with("INFO vyr_server: world mutation recorded");
    EXPECT_GT(recorded_lines, 10u);
    EXPECT_LT(recorded_lines, 50u);
    EXPECT_GE(budget.spent, 16u * 1'024);
    EXPECT_LT(budget.spent, 16u * 1'024 + 1'024);
}

// The lines written once per datagram are formatted later, on the log's
// own thread, and held to the sender's bytes all the same: a client sending
// transforms of a cell it does not simulate writes a budget's worth of drop
// lines, not one per datagram, whatever names it chose.
TEST_F(CausedLinesTest, PerDatagramLinesWriteUnderTheSendersBytes) {
    admit(2);
    const CellId workshop = interior(0x100);
    const SyncCellId sync_workshop = sync_interior(0x100);
    ok(enter_cell_as(session, PlayerId{1}, workshop, sync_workshop));
    ok(enter_cell_as(session, PlayerId{2}, workshop, sync_workshop));
    protocol::ActorTransform transform;
    transform.authority = PlayerId{2};
    transform.cell = sync_workshop;
    transform.reference =
        protocol::ReferenceIdentity::static_placed(SyncFormId{std::string(250, 'n') + ".esp", 0xA1}, sync_workshop);
    log::Capture capture("debug");
    ByteBudget budget(16 * 1'024);
    {
        const log::CausedBy caused_by(&budget);
        for (std::uint32_t i = 0; i < 1'000; ++i) {
            transform.sequence = i;
            ok(update_actor_transform(session, PlayerId{2}, transform));
        }
    }
    std::size_t dropped_lines = 0;
    std::size_t dropped_bytes = 0;
    for (const auto& line : capture.lines()) {
        if (!line.starts_with("DEBUG vyr_server: actor transform dropped: sender is not cell authority")) continue;
        ++dropped_lines;
        dropped_bytes += line.size() + 40;  // the time stamp and separators a written line has besides
    }
    EXPECT_GE(dropped_lines, 10u);
    EXPECT_LT(dropped_lines, 40u);
    EXPECT_GE(budget.spent, 16u * 1'024);
    // The estimate charged is at least what the lines came to.
    EXPECT_GE(budget.spent, dropped_bytes);
}

}  // namespace
}  // namespace vyr::server::testing
