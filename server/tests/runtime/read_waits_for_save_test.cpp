// A read shows the changes made before it, so it is answered only once a
// write holds them: the front end answers it at once when the write of the
// take it names succeeded, and otherwise waits for one, as the change itself
// did. Told earlier, a kill before that write would take back what the
// reader saw (a record sequence then names another record).
#include <gtest/gtest.h>

#include <optional>

#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;

const CellId workshop = interior(0x10);
const SyncCellId sync_workshop = sync_interior(0x10);

TEST(ReadWaitsForSave, AReadNamesTheTakeHoldingEveryChangeBeforeIt) {
    SessionRuntime runtime;
    const R read{R::WorldMutationsForCell{sync_workshop}};
    // Nothing changed yet: answered at once.
    EXPECT_FALSE(runtime.answer_request(PlayerId{0}, read).save);

    ASSERT_TRUE(runtime.connect_player_with_identity(local_key(1), profile("p")).has_value());
    runtime.queue(client_command(PlayerId{1}, M::EnterCell{PlayerId{1}, workshop, sync_workshop}));
    ASSERT_TRUE(runtime.tick().errors.empty());
    RequestAnswer answer = runtime.answer_request(PlayerId{1}, read);
    EXPECT_TRUE(answer.save);
    EXPECT_EQ(answer.saved_in_take, std::optional<std::uint64_t>{1});  // the join's

    // Taken, then another change: a read waits for the next take.
    EXPECT_EQ(runtime.note_save_taken(), 1u);
    protocol::CreateWorldReferenceRequest build;
    build.operation_id = 1;
    build.base = SyncFormId{"Base.esm", 0x55};
    build.cell = sync_workshop;
    build.count = 1;
    ASSERT_TRUE(runtime.answer_request(PlayerId{1}, R{R::CreateWorldReference{build}}).save);
    answer = runtime.answer_request(PlayerId{1}, read);
    EXPECT_TRUE(answer.save);
    EXPECT_EQ(answer.saved_in_take, std::optional<std::uint64_t>{2});

    // A refusal shows nothing and waits for nothing.
    build.cell = sync_interior(0x77);
    build.operation_id = 2;
    EXPECT_FALSE(runtime.answer_request(PlayerId{1}, R{R::CreateWorldReference{build}}).save);
}

}  // namespace
}  // namespace vyr::server::testing
