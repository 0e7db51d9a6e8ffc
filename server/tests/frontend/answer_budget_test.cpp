// What unread answers may hold per network and in all: a network at its
// bound waits alone, and within it only whoever holds the most; a full
// server still answers a network that holds nothing until twice its bound,
// waiters are woken as answers are read, and the table keeps only networks
// that hold or wait.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "frontend/address_network.hpp"
#include "frontend/answer_budget.hpp"
#include "log/log.hpp"

namespace vyr::server {
namespace {

// A request of `source` waiting for room; `answered` once it has it.
struct Asker {
    AnswerSource source;
    bool answered = false;
};

AnswerSource from(const char* address, std::uint64_t connection) { return AnswerSource::of(address, connection); }

// A function, not a lambda: the frame keeps its parameters, where a
// lambda's captures would go with the lambda.
asio::awaitable<void> wait_for_room(AnswerBudget& budget, Asker& asker) {
    co_await budget.wait_for_room(asker.source);
    asker.answered = true;
}

void ask(asio::io_context& io, AnswerBudget& budget, Asker& asker) {
    asio::co_spawn(io, wait_for_room(budget, asker), asio::detached);
}

TEST(AddressNetwork, AnIPv4Slash24OrAnIPv6Slash48) {
    struct Case {
        std::string address;
        std::string network;
    };
    const std::vector<Case> cases = {
        {"203.0.113.7", "203.0.113.0/24"},
        {"::ffff:203.0.113.200", "203.0.113.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::1", "2001:db8:1::/48"},
        {"fe80::1%eth0", "fe80::/48"},
        {"not an address", "unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(network_text(address_network(c.address)), c.network) << c.address;
    EXPECT_EQ(address_network("203.0.113.7"), address_network("203.0.113.250"));
    EXPECT_FALSE(address_network("203.0.113.7") == address_network("203.0.114.7"));
}

TEST(AnswerBudget, ANetworkAtItsBoundWaitsAloneUntilItsClientsRead) {
    log::Capture capture("warn");
    asio::io_context io;
    AnswerBudget budget(io.get_executor(), {.per_network = 100, .per_block = 25, .in_all = 1'000});
    const AnswerSource crowd = from("203.0.113.7", 1);
    const AnswerSource other = from("198.51.100.7", 2);

    // Room while under the bound; the answer that reaches it passes it by its own size.
    ASSERT_TRUE(budget.has_room(crowd));
    auto first = budget.charge(crowd, 60);
    ASSERT_TRUE(budget.has_room(crowd));
    auto second = budget.charge(crowd, 70);
    EXPECT_EQ(budget.held(crowd.network), 130u);
    EXPECT_FALSE(budget.has_room(crowd));
    EXPECT_TRUE(budget.has_room(other));
    EXPECT_TRUE(budget.has_room(AnswerSource{}));  // no address: an in-process caller

    std::vector<Asker> askers(3, Asker{crowd});
    askers.push_back(Asker{other});
    for (auto& asker : askers) ask(io, budget, asker);
    io.poll();
    EXPECT_FALSE(askers[0].answered);
    EXPECT_FALSE(askers[1].answered);
    EXPECT_TRUE(askers[3].answered);
    EXPECT_EQ(budget.waiting(), 3u);
    EXPECT_EQ(capture.lines().size(), 1u);  // one line a minute tells of it
    if (!capture.records().empty()) {
        EXPECT_EQ(capture.records()[0].field("network"), "203.0.113.0/24");
        EXPECT_EQ(capture.records()[0].field("network_bytes"), "130");
    }

    // One answer read: room for one more, taken by the first waiter, whose
    // answer leaves none for the next.
    first.release();
    io.poll();
    ASSERT_TRUE(askers[0].answered);
    EXPECT_FALSE(askers[1].answered);
    auto third = budget.charge(crowd, 40);
    io.poll();
    EXPECT_FALSE(askers[1].answered);

    // More read: the next one is woken, and the one after it when the
    // answer just made still leaves room.
    second.release();
    io.poll();
    ASSERT_TRUE(askers[1].answered);
    EXPECT_FALSE(askers[2].answered);
    auto fourth = budget.charge(crowd, 10);
    io.poll();
    EXPECT_TRUE(askers[2].answered);
    third.release();
    fourth.release();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.networks(), 0u);
}

TEST(AnswerBudget, AFullServerStillAnswersANetworkHoldingNothingUpToTwiceItsBound) {
    asio::io_context io;
    AnswerBudget budget(io.get_executor(), {.per_network = 100, .per_block = 25, .in_all = 250});
    std::vector<AnswerSource> nets;
    std::uint64_t connection = 0;
    for (const char* address : {"10.0.1.1", "10.0.2.1", "10.0.3.1", "2001:db8:4::1", "2001:db8:5::1", "10.0.6.1"})
        nets.push_back(from(address, ++connection));
    std::vector<AnswerBudget::Charge> charges;
    for (int i = 0; i < 3; ++i) charges.push_back(budget.charge(nets[i], 90));
    EXPECT_EQ(budget.held(), 270u);
    EXPECT_FALSE(budget.has_room(nets[0]));  // holds something, and all are past 250
    EXPECT_TRUE(budget.has_room(nets[3]));   // holds nothing: answered up to 500
    charges.push_back(budget.charge(nets[3], 100));
    charges.push_back(budget.charge(nets[4], 200));
    EXPECT_EQ(budget.held(), 570u);
    EXPECT_FALSE(budget.has_room(nets[5]));  // past 500, nobody

    Asker holding{nets[0]};
    Asker idle{nets[5]};
    ask(io, budget, holding);
    ask(io, budget, idle);
    io.poll();
    EXPECT_FALSE(holding.answered);
    EXPECT_FALSE(idle.answered);

    // Another network's answers read: the idle network has room again.
    charges[4].release();
    io.poll();
    EXPECT_TRUE(idle.answered);
    EXPECT_FALSE(holding.answered);
    // Under 250 in all, the network holding something is answered too.
    charges[3].release();
    charges[2].release();
    io.poll();
    EXPECT_EQ(budget.held(), 180u);
    EXPECT_TRUE(holding.answered);
}

// A woken waiter whose connection ended hands the room on.
TEST(AnswerBudget, ARoomNotUsedIsPassedOn) {
    asio::io_context io;
    AnswerBudget budget(io.get_executor(), {.per_network = 100, .per_block = 25, .in_all = 1'000});
    const AnswerSource crowd = from("203.0.113.7", 1);
    std::optional<AnswerBudget::Charge> held = budget.charge(crowd, 100);
    std::vector<Asker> askers(2, Asker{crowd});
    for (auto& asker : askers) ask(io, budget, asker);
    io.poll();
    held.reset();
    io.poll();
    ASSERT_TRUE(askers[0].answered);
    EXPECT_FALSE(askers[1].answered);
    budget.pass_on(crowd);
    io.poll();
    EXPECT_TRUE(askers[1].answered);
    EXPECT_EQ(budget.networks(), 0u);
}

// Co-users of one network: once it is at its bound, the block and the
// connection holding the most wait, while a block within its own share and a
// connection holding nothing (of another address or of the same one) are
// answered, up to twice the network's bound. Woken as answers are read,
// a co-user holding nothing does not wait behind the heavy one's queue.
TEST(AnswerBudget, InAFullNetworkOnlyWhoeverHoldsTheMostWaits) {
    asio::io_context io;
    AnswerBudget budget(io.get_executor(), {.per_network = 100, .per_block = 25, .in_all = 1'000});
    const AnswerSource heavy = from("203.0.113.7", 1);
    const AnswerSource same_address = from("203.0.113.7", 2);
    const AnswerSource household = from("203.0.113.8", 3);
    const AnswerSource household_peer = from("203.0.113.8", 4);
    const AnswerSource neighbour = from("203.0.113.9", 5);

    std::vector<AnswerBudget::Charge> charges;
    charges.push_back(budget.charge(heavy, 60));
    charges.push_back(budget.charge(heavy, 60));
    struct Case {
        const char* who;
        const AnswerSource& source;
        bool room;
    };
    for (const Case& c : std::vector<Case>{{"the heavy connection", heavy, false},
                                           {"a connection of its address holding nothing", same_address, true},
                                           {"another address holding nothing", household, true}})
        EXPECT_EQ(budget.has_room(c.source), c.room) << c.who;

    // A block within its share is answered although its connection holds
    // something; past its share only its connections holding nothing are.
    charges.push_back(budget.charge(household, 20));
    EXPECT_TRUE(budget.has_room(household));
    charges.push_back(budget.charge(household, 10));
    EXPECT_FALSE(budget.has_room(household));
    EXPECT_TRUE(budget.has_room(household_peer));

    // The heavy connection's requests wait in their own queue.
    std::vector<Asker> heavy_askers(3, Asker{heavy});
    for (auto& asker : heavy_askers) ask(io, budget, asker);
    // Up to twice the network's bound; then the neighbour holding nothing
    // waits too, and is the one woken once that much is read.
    charges.push_back(budget.charge(same_address, 50));
    EXPECT_EQ(budget.held(heavy.network), 200u);
    EXPECT_FALSE(budget.has_room(neighbour));
    EXPECT_TRUE(budget.has_room(from("198.51.100.7", 6)));
    Asker waiting_neighbour{neighbour};
    ask(io, budget, waiting_neighbour);
    io.poll();
    EXPECT_EQ(budget.waiting(), 4u);
    charges[3].release();  // the household reads 10
    io.poll();
    EXPECT_TRUE(waiting_neighbour.answered);
    for (const auto& asker : heavy_askers) EXPECT_FALSE(asker.answered);

    // Once the network is under its bound the heavy one is answered again.
    charges.clear();
    io.poll();
    for (const auto& asker : heavy_askers) EXPECT_TRUE(asker.answered);
    EXPECT_EQ(budget.networks(), 0u);
}

}  // namespace
}  // namespace vyr::server
