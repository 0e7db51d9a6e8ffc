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
    std::vector<log::CausedLine> refused;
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

}  // namespace
}  // namespace vyr::server::testing
