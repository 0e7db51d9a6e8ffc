// The creation requests answered through the runtime: the response, whether
// the front end must save, and the rejection a session refusal becomes.
#include <gmock/gmock.h>
#include <optional>

#include "runtime_fixture.hpp"

namespace vyr::server::testing {
namespace {

using M = protocol::ReliableClientMessage;
using R = protocol::ClientRequest;
using protocol::ReferenceCreateOutcome;
using protocol::RequestRejectStatus;
using protocol::ServerResponse;
namespace E = session_errors;

// One interior in two forms: entering a cell carries both, while a creation request carries only
// the sync form.
const CellId workshop = interior(0x10);
const SyncCellId sync_workshop = sync_interior(0x10);

// Builds a well-formed request in which only the operation id and the cell vary. Two calls with
// the same arguments give equal requests, which the replay tests need.
protocol::CreateWorldReferenceRequest creation(std::uint64_t operation_id, SyncCellId cell = sync_workshop) {
    protocol::CreateWorldReferenceRequest r;
    r.operation_id = operation_id;
    r.base = SyncFormId{"Base.esm", 0x55};
    r.cell = std::move(cell);
    r.count = 1;
    return r;
}

class ReferenceRequestTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so reference ids and save takes start
    // afresh; the expected id 1 and take 1 below rely on that.
    SessionRuntime runtime;

    // Connects keys 1 and 2, which become players 1 and 2. Player 1's entry is queued first, so it
    // becomes the cell's simulator, and the actor tests depend on this order.
    void SetUp() override {
        for (std::uint8_t key = 1; key <= 2; ++key) {
            ASSERT_TRUE(runtime.connect_player_with_identity(local_key(key), profile("p")).has_value());
            runtime.queue(client_command(PlayerId{key}, M::EnterCell{PlayerId{key}, workshop, sync_workshop}));
        }
        // The entries take effect only in a tick, whereas requests are answered at once, so both
        // players must be in the cell before a test asks for anything.
        ASSERT_TRUE(runtime.tick().errors.empty());
    }

    // Answers without a tick. Calling it again with the same player and operation id is how a test
    // provokes a replay.
    RequestAnswer world(std::uint64_t player, std::uint64_t operation_id, SyncCellId cell = sync_workshop) {
        return runtime.answer_request(PlayerId{player}, R{R::CreateWorldReference{creation(operation_id, cell)}});
    }
    RequestAnswer actor(std::uint64_t player, std::uint64_t operation_id) {
        return runtime.answer_request(PlayerId{player}, R{R::CreateActorReference{creation(operation_id)}});
    }
};

// Returns a reference into the answer, so the answer must outlive it. For another kind of response
// it records a failure and returns the empty static, so that callers can read fields without
// meeting a null pointer.
const ServerResponse::CreatedReference& created(const RequestAnswer& answer) {
    const auto* c = answer.response.get_if<ServerResponse::CreatedReference>();
    if (c == nullptr) ADD_FAILURE() << "not a created reference: response kind " << int(answer.response.kind());
    static const ServerResponse::CreatedReference none;
    return c == nullptr ? none : *c;
}

// A replay changed nothing: it names the save take that holds its first
// answer, so that it waits for no write once one of that take succeeded.
TEST_F(ReferenceRequestTest, ANewWorldReferenceIsSavedAndAReplayWaitsOnlyForItsFirstSave) {
    const RequestAnswer first = world(2, 9);
    EXPECT_EQ(created(first).outcome, ReferenceCreateOutcome::Created);
    EXPECT_EQ(created(first).operation_id, 9u);
    EXPECT_EQ(created(first).reference.id, protocol::ServerRefId{1});
    EXPECT_EQ(first.response_count, 1u);
    EXPECT_TRUE(first.save);
    EXPECT_FALSE(first.refusal);
    ASSERT_EQ(first.outbound.size(), 1u);  // player 1 shares the workshop
    EXPECT_EQ(first.outbound[0].target, PlayerId{1});

    // Same player and same operation id 9: the stored reference comes back instead of a second one
    // being made, and player 1 is not told again.
    const RequestAnswer again = world(2, 9);
    EXPECT_EQ(created(again).outcome, ReferenceCreateOutcome::Replayed);
    EXPECT_EQ(created(again).reference, created(first).reference);
    // The first answer asks for a save itself and names no take. No take has been noted in this
    // runtime yet, so the replay names take 1.
    EXPECT_FALSE(first.saved_in_take);
    EXPECT_EQ(again.saved_in_take, std::optional<std::uint64_t>{1});
    EXPECT_TRUE(again.outbound.empty());
}

// An actor is told to nobody, but it is saved before its answer, so a kill
// after the answer cannot hand its id out again; a replay waits only for
// the save take of its first answer.
TEST_F(ReferenceRequestTest, ANewActorReferenceIsSavedWithoutEventAndAReplayWaitsOnlyForItsFirstSave) {
    const RequestAnswer answer = actor(1, 3);  // player 1 entered first and simulates
    EXPECT_EQ(created(answer).outcome, ReferenceCreateOutcome::Created);
    EXPECT_EQ(answer.response_count, 1u);
    EXPECT_TRUE(answer.save);
    // Player 2 is in the same cell and still hears nothing, unlike the world reference above,
    // which reached the other player.
    EXPECT_TRUE(answer.outbound.empty());

    const RequestAnswer again = actor(1, 3);
    EXPECT_EQ(created(again).outcome, ReferenceCreateOutcome::Replayed);
    EXPECT_EQ(again.saved_in_take, std::optional<std::uint64_t>{1});
}

TEST_F(ReferenceRequestTest, SessionRefusalsBecomeRejectionsWithTheErrorsDebugText) {
    // No player entered this cell, so the session does not know it.
    const RequestAnswer unknown = world(1, 4, sync_interior(0x999));
    const auto* rejected = unknown.response.get_if<ServerResponse::Rejected>();
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->status, RequestRejectStatus::UnknownCell);
    // Pins the number as well as the name, so that reordering the enumeration fails here.
    EXPECT_EQ(static_cast<int>(rejected->status), 3);
    EXPECT_EQ(rejected->message, "UnknownCell");
    EXPECT_EQ(unknown.response_count, 0u);
    EXPECT_FALSE(unknown.save);
    ASSERT_TRUE(unknown.refusal);
    EXPECT_EQ(unknown.refusal->log_message, "rejected world reference create");

    // Player 2 is in the cell but entered second, so player 1 simulates it. This error has no
    // status of its own: the client gets the general one, and only the message says who the
    // simulator is.
    const RequestAnswer not_simulator = actor(2, 4);
    ASSERT_TRUE(not_simulator.refusal);
    EXPECT_EQ(not_simulator.refusal->log_message, "rejected actor reference create");
    const auto* refused = not_simulator.response.get_if<ServerResponse::Rejected>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, RequestRejectStatus::Rejected);
    EXPECT_EQ(refused->message, "NotCellAuthority { player_id: 2, simulator: Some(1) }");
}

// Checks the mapping without a session. The first three errors have a status each; the last two
// share the general one and differ only in their message.
TEST(RejectedResponse, MapsEachSessionErrorToItsStatus) {
    struct Case {
        SessionError error;
        RequestRejectStatus status;
    };
    const std::vector<Case> cases = {
        {E::PlayerNotConnected{PlayerId{4}}, RequestRejectStatus::PlayerNotConnected},
        {E::PlayerNotInCell{PlayerId{4}}, RequestRejectStatus::PlayerNotInCell},
        {E::UnknownCell{}, RequestRejectStatus::UnknownCell},
        {E::NotCellAuthority{PlayerId{4}, std::nullopt}, RequestRejectStatus::Rejected},
        {E::ServerReferenceIdsExhausted{}, RequestRejectStatus::Rejected},
    };
    for (const Case& c : cases) {
        const ServerResponse response = rejected_response(c.error);
        const auto* rejected = response.get_if<ServerResponse::Rejected>();
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->status, c.status) << fmt::format("{:?}", c.error);
        EXPECT_EQ(rejected->message, fmt::format("{:?}", c.error));
    }
}

// A new container past a bound (here the player's rate: 600 at once) is
// answered with its status, is not saved, and carries the line the front
// end writes under the connection's log budget.
TEST_F(ReferenceRequestTest, AContainerABoundRefusesIsAnsweredUnsavedWithItsLogLine) {
    using protocol::ContainerIdentity;
    // Each operation names a new container (operation 1 uses form 0x1001), so each one counts
    // against the bound. The loop stops at the first refusal, and its limit of 2,000 lies well
    // above the 600, so a bound that never acts fails the assertion below instead of looping
    // forever.
    std::optional<RequestAnswer> refused;
    for (std::uint64_t op = 1; op <= 2'000 && !refused; ++op) {
        const ContainerIdentity container =
            ContainerIdentity::StaticReference{protocol::ReferenceIdentity::static_placed(
                SyncFormId{"Base.esm", static_cast<std::uint32_t>(0x1000 + op)}, sync_workshop)};
        RequestAnswer answer = runtime.answer_request(
            PlayerId{2},
            R{R::ContainerTransaction{protocol::ContainerTransaction{
                op, container, 0, protocol::ContainerTransferDirection::Put, {SyncFormId{"Base.esm", 1}, {}}, 1}}});
        if (answer.refusal) refused = std::move(answer);
    }
    ASSERT_TRUE(refused);
    const auto* response = refused->response.get_if<ServerResponse::ContainerTransaction>();
    ASSERT_NE(response, nullptr);
    // The client sees a transaction result with a general status, not a rejection; which bound was
    // hit stands only in the log line's error. Revision 0 shows that the container was not
    // changed.
    EXPECT_EQ(response->result.status, protocol::ContainerTransactionStatus::CountOverflow);
    EXPECT_EQ(response->result.snapshot.revision, 0u);
    EXPECT_FALSE(refused->save);
    EXPECT_EQ(refused->refusal->log_message,
              "container refused: a bound on what the server keeps of containers is reached");
    EXPECT_EQ(refused->refusal->error, "PlayerRate");
}

}  // namespace
}  // namespace vyr::server::testing
