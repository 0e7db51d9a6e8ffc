/*
 * Checks how events are numbered and kept: global events share one counter, each cell has its own,
 * and committed events go into a bounded log in commit order. Three tests drive a bare EventLog,
 * which bounds its cell counters separately from its events. The other two go through a session,
 * where one numbered event serves several recipients and a mix of entries and exits must leave
 * rising numbers per domain.
 */
#include <map>

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

TEST(EventLog, NumbersEachDomainFromOne) {
    EventLog log;
    const CellId a = interior(1);
    const CellId b = exterior(0, 0);
    EXPECT_EQ(committed_event(log.commit_global(Ev::PlayerLeft{PlayerId{1}})).sequence, 1u);
    EXPECT_EQ(committed_event(log.commit_cell(a, Ev::PlayerLeft{PlayerId{1}})).sequence, 1u);
    EXPECT_EQ(committed_event(log.commit_cell(b, Ev::PlayerLeft{PlayerId{1}})).sequence, 1u);
    // number_global takes number 2 without storing the event, so the next global commit gets 3 and
    // a reader of the log sees a gap.
    EXPECT_EQ(committed_event(log.number_global(Ev::PlayerLeft{PlayerId{1}})).sequence, 2u);
    EXPECT_EQ(committed_event(log.commit_global(Ev::PlayerLeft{PlayerId{1}})).sequence, 3u);
    EXPECT_EQ(committed_event(log.commit_cell(a, Ev::PlayerLeft{PlayerId{1}})).sequence, 2u);
    EXPECT_EQ(log.size(), 5u) << "the uncommitted event is not kept";
    EXPECT_EQ(log.next_cell_sequence(a), 3u);
    EXPECT_EQ(log.next_cell_sequence(interior(2)), std::nullopt);

    // Entries come in commit order across domains: global 1, a 1, b 1, global 3, a 2, so index 3
    // is the second stored global event.
    const auto entries = log.entries();
    EXPECT_EQ(committed_event(entries[3]).sequence, 3u);
    EXPECT_TRUE(committed_event(entries[3]).domain.is_global());
}

// Past its bound the log forgets the counter of the cell numbered least
// recently; a cell numbered again never goes below a number it had used, so
// a client comparing with a number it kept still sees newer events as newer.
TEST(EventLog, ForgetsTheOldestCellCounterAndNumbersOnAboveIt) {
    EventLog log(16, 3);
    const auto commit = [&log](std::uint32_t cell) {
        return committed_event(log.commit_cell(interior(cell), Ev::PlayerLeft{PlayerId{1}})).sequence;
    };
    std::map<std::uint32_t, std::uint64_t> last;
    // Cell 1 ends at number 4 while cells 2 and 3 are at 1, and cell 2 is the one numbered longest
    // ago.
    for (const std::uint32_t cell : {1, 2, 3, 1, 1, 1}) last[cell] = commit(cell);
    EXPECT_EQ(commit(4), 2u);  // forgets cell 2's counter, which was at 2, and starts there
    EXPECT_EQ(log.cell_counters(), 3u);
    EXPECT_EQ(log.next_cell_sequence(interior(2)), std::nullopt);
    EXPECT_EQ(log.next_cell_sequence(interior(1)), 5u);  // numbered recently: kept
    // Cells come and go; each stays strictly increasing.
    for (std::uint32_t round = 0; round < 50; ++round) {
        // 7 and 9 share no factor, so every nine rounds visit cells 1 to 9 once (1, 8, 6, 4, 2, 9,
        // 7, 5, 3). With room for three counters, a cell's counter is long forgotten when its turn
        // returns.
        const std::uint32_t cell = 1 + round * 7 % 9;
        const std::uint64_t sequence = commit(cell);
        if (last.contains(cell)) {
            EXPECT_GT(sequence, last[cell]) << "cell " << cell;
        }
        last[cell] = sequence;
        EXPECT_LE(log.cell_counters(), 3u);
    }
}

TEST(EventLog, KeepsABoundedTail) {
    EventLog log(4);
    for (int i = 0; i < 10; ++i) log.commit_global(Ev::PlayerLeft{PlayerId{1}});
    EXPECT_EQ(log.size(), 4u);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 4u);
    // Ten commits used numbers 1 to 10; the newest four, 7 to 10, remain, and dropping the others
    // does not lower the next number.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(committed_event(entries[i]).sequence, 7u + i);
    EXPECT_EQ(log.next_global_sequence(), 11u);
}

TEST_F(SessionTest, OneEventSharedByItsRecipients) {
    admit(1);
    const std::uint64_t first = session.event_log.next_global_sequence();
    const std::size_t logged = session.event_log.size();
    Messages one;
    broadcast_global(session, one, Ev::PlayerJoined{PlayerId{1}, "a", "b"});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].target, PlayerId{1});
    const SharedMessage joined = one[0].message;

    // Order and the repeated 3 must survive: one message per listed id, no deduplication.
    const std::vector<PlayerId> recipients = ids({3, 1, 3});
    const Messages many = target_message(recipients, joined);
    EXPECT_EQ(targets({&many[0], &many[1], &many[2]}), recipients);
    for (const OutboundMessage& m : many) EXPECT_EQ(m.message.get(), joined.get());
    EXPECT_TRUE(target_message({}, joined).empty());
    // Only the broadcast took a number and a log slot; addressing three more recipients costs
    // neither.
    EXPECT_EQ(session.event_log.next_global_sequence(), first + 1);
    EXPECT_EQ(session.event_log.size(), logged + 1);
}

// Sequence numbers rise strictly per domain across a busy scenario.
TEST_F(SessionTest, SequencesRiseStrictlyPerDomain) {
    for (std::uint64_t id : {1, 2, 3}) admit(id);
    Messages all;
    append(all, ok(enter_cell_as(session, PlayerId{1}, exterior(0, 0), sync_exterior(0, 0))));
    append(all, ok(enter_cell_as(session, PlayerId{2}, exterior(1, 0), sync_exterior(1, 0))));
    append(all, ok(enter_cell_as(session, PlayerId{3}, exterior(0, 0))));
    append(all, ok(enter_cell_as(session, PlayerId{1}, interior(5), sync_interior(5))));
    append(all, ok(leave_cell(session, PlayerId{2}, {.player_id = PlayerId{2}})));
    append(all, ok(enter_cell_as(session, PlayerId{2}, exterior(0, 0))));
    std::map<std::string, std::uint64_t> last;
    for (const SharedMessage& entry : session.event_log.entries()) {
        const protocol::CommittedEvent& e = committed_event(entry);
        const std::string domain = protocol::to_string(e.domain);
        // A domain not seen yet reads as 0, so its first number must be at least 1.
        EXPECT_GT(e.sequence, last[domain]) << domain;
        last[domain] = e.sequence;
    }
    EXPECT_GE(last.size(), 4u);
}

}  // namespace
}  // namespace vyr::server::testing
