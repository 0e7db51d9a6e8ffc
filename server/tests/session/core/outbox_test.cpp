#include "session/core/outbox.hpp"

#include "session_fixture.hpp"

namespace vyr::server::testing {
namespace {

// Each call takes one number in its domain, shared by all its recipients'
// messages, and an empty audience takes one too: the operations that must
// not draw a number check their audience first.
TEST(Outbox, OneNumberPerCallSharedByItsRecipients) {
    EventLog log;
    Messages out;
    const Ev left = Ev::PlayerLeft{PlayerId{9}};
    EXPECT_EQ(outbox::number_global(out, log, ids({3, 1, 3}), left), 1u);
    EXPECT_EQ(outbox::commit_global(out, log, PlayerSet{PlayerId{2}, PlayerId{1}}, left), 2u);
    EXPECT_EQ(outbox::commit_cell(out, log, interior(7), PlayerId{4}, left), 1u);
    EXPECT_EQ(outbox::number_global(out, log, std::vector<PlayerId>{}, left), 3u);
    EXPECT_EQ(outbox::commit_cell(log, interior(7), ids({5, 6}), left).size(), 2u);

    std::vector<const OutboundMessage*> all;
    for (const OutboundMessage& m : out) all.push_back(&m);
    // A list in its own order, a player listed twice told twice; a set in
    // ascending id order.
    EXPECT_EQ(targets(all), ids({3, 1, 3, 1, 2, 4}));
    EXPECT_EQ(out[1].message.get(), out[0].message.get());
    EXPECT_EQ(out[2].message.get(), out[0].message.get());
    EXPECT_EQ(out[4].message.get(), out[3].message.get());
    EXPECT_NE(out[3].message.get(), out[0].message.get());
    EXPECT_TRUE(committed_event(out[5].message).domain == protocol::EventDomain::of_cell(interior(7)));

    EXPECT_EQ(log.next_global_sequence(), 4u);
    EXPECT_EQ(log.next_cell_sequence(interior(7)), 3u);
    EXPECT_EQ(log.size(), 3u) << "only the commits are logged";
}

}  // namespace
}  // namespace vyr::server::testing
