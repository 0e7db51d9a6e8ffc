// Messages the dispatch cannot hand to a connection: a connection that ended
// but is still registered fails every message sent to it until it is cleaned
// up, and that must cost a bounded number of lines.
#include "frontend/send_failure_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend/connection_registry.hpp"
#include "frontend/game_road.hpp"
#include "log/log.hpp"
#include "tests/net/stand_in_link.hpp"

namespace vyr::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::chrono::steady_clock::time_point fake_now = std::chrono::steady_clock::time_point{} + 1h;
std::chrono::steady_clock::time_point fake_clock() { return fake_now; }

std::size_t count_of(const log::Capture& capture, std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message == message ? 1 : 0;
    return n;
}

TEST(SendFailureLog, AnEndedConnectionStillRegisteredCostsABoundedNumberOfLines) {
    net::testing::StandInLink link(false);
    const net::Connection connection = link.connect(21'000);
    net::detail::ConnectionAccess::state(connection)->abandon({net::ConnectionEndKind::TimedOut, 0, "idle timeout"});
    ConnectionRegistry registry;
    registry.register_owner(PlayerId{2}, connection, 1);

    protocol::PlayerSnapshot snapshot;
    snapshot.player_id = PlayerId{3};
    const SharedMessage snapshot_message = share_message(snapshot);
    const SharedMessage event_message = share_message(protocol::CommittedEvent{
        protocol::EventDomain::global(), 1, protocol::ServerEvent{protocol::ServerEvent::PlayerLeft{PlayerId{3}}}});
    std::vector<TickResult> ticks(1'000);
    for (auto& tick : ticks) {
        tick.outbound.push_back({PlayerId{2}, snapshot_message});
        tick.outbound.push_back({PlayerId{2}, event_message});
    }

    // At the default level the end was the connection's to log: nothing here.
    {
        log::Capture capture("info");
        dispatch_outbound_locked(registry, ticks);
        EXPECT_THAT(capture.lines(), IsEmpty());
    }
    // At DEBUG, a budget's worth per kind.
    log::Capture capture("debug");
    dispatch_outbound_locked(registry, ticks);
    EXPECT_LE(count_of(capture, "failed to send player snapshot datagram"), 10u);
    EXPECT_LE(count_of(capture, "failed to open reliable server event stream"), 10u);
}

TEST(SendFailureLog, EachKindWritesItsBudgetThenOneSummaryPerWindow) {
    log::Capture capture("trace");
    SendFailureLog failures(&fake_clock);
    for (int i = 0; i < 100'000; ++i) {
        failures.unsent(UnsentMessage::Snapshot, "failed to send player snapshot datagram", PlayerId{4},
                        net::SendError::ConnectionLost);
    }
    for (int i = 0; i < 3; ++i) {
        failures.unsent(UnsentMessage::Snapshot, "failed to send player snapshot datagram", PlayerId{4},
                        net::SendError::TooLarge);
    }
    failures.sweep();  // the window is not over: nothing to say yet
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0],
              "DEBUG vyr_server::transport: failed to send player snapshot datagram target=4 error=connection lost");
    EXPECT_THAT(lines[10],
                ::testing::StartsWith("WARN vyr_server::transport: failed to send player snapshot datagram"));

    capture.clear();
    fake_now += 10s;
    failures.sweep();
    failures.sweep();
    EXPECT_THAT(capture.lines(), ElementsAre("WARN vyr_server::transport: suppressed log lines of failed sends"
                                             " kind=snapshot to an ended connection suppressed=99990"));
    fake_now += 10s;
}

}  // namespace
}  // namespace vyr::server
