// The lines a client can cause: how many are written, the summary of the
// rest, which stream failures count as the client's, and the deferred line of
// a sent event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frontend/client_log_limit.hpp"
#include "frontend/event_send_log.hpp"
#include "frontend/game_road.hpp"
#include "frontend/stream_failure.hpp"
#include "log/deferred.hpp"
#include "log/log.hpp"
#include "net/net_error.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace vyr::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::chrono::steady_clock::time_point fake_now = std::chrono::steady_clock::time_point{} + 1h;
std::chrono::steady_clock::time_point fake_clock() { return fake_now; }

std::vector<std::string> summaries(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.message == "suppressed log lines caused by client input") out.push_back(r.text());
    }
    return out;
}

TEST(ClientLogLimit, AFloodWritesTheBudgetAndOneSummaryPerKindAndWindow) {
    log::Capture capture;
    {
        ClientLogLimit limit(4, "127.0.0.1:5000", &fake_clock);
        int written = 0;
        for (int i = 0; i < 100'000; ++i) written += limit.admit(ClientLine::MalformedDatagram) ? 1 : 0;
        for (int i = 0; i < 3; ++i) written += limit.admit(ClientLine::UnauthorizedDatagram) ? 1 : 0;
        EXPECT_EQ(written, 13);
        EXPECT_THAT(summaries(capture), IsEmpty());

        // The window closes: the next malformed line is written after the summary.
        fake_now += 10s;
        EXPECT_TRUE(limit.admit(ClientLine::MalformedDatagram));
        EXPECT_THAT(summaries(capture),
                    ElementsAre("WARN vyr_server::transport: suppressed log lines caused by client input"
                                " connection_id=4 remote=127.0.0.1:5000 kind=malformed datagram suppressed=99990"));
        for (int i = 0; i < 20; ++i) limit.admit(ClientLine::MalformedDatagram);
        capture.clear();
    }
    // The end of the connection reports what the open window held back.
    EXPECT_THAT(summaries(capture),
                ElementsAre("WARN vyr_server::transport: suppressed log lines caused by client input"
                            " connection_id=4 remote=127.0.0.1:5000 kind=malformed datagram suppressed=11"));
}

// The lines that show a message: each cut short, and a connection's bytes
// of them held to its budget per window, the rest counted.
TEST(ClientLogLimit, MessageLinesAreHeldToTheConnectionsBytes) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"short", 8, "short"},
        {"0123456789", 4, "0123... (10 bytes in all)"},
        {"ab\xC3\xA9"
         "cd",
         3, "ab... (6 bytes in all)"},  // not cut inside the two-byte character
    };
    for (const Case& c : cases) EXPECT_EQ(log::shortened(c.text, c.max), c.shown) << c.text;

    log::Capture capture;
    {
        ClientLogLimit limit(9, "127.0.0.1:5001", &fake_clock);
        int written = 0;
        for (int i = 0; i < 1'000; ++i) {
            if (!limit.admit_message_line()) continue;
            ++written;
            limit.charge_message_line(1'024);
        }
        EXPECT_EQ(written, 64);
        fake_now += 10s;
        EXPECT_TRUE(limit.admit_message_line());
        EXPECT_THAT(summaries(capture), ElementsAre("WARN vyr_server::transport: suppressed log lines caused by client"
                                                    " input connection_id=9 remote=127.0.0.1:5001 kind=decoded"
                                                    " reliable client message suppressed=936"));
    }
}

std::vector<std::string> unjoined_summaries(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.message == "suppressed log lines caused by connections that never joined") out.push_back(r.text());
    }
    return out;
}

// A handshake flood from one address on 2,000 source ports: each connection
// is its own limiter, but they all draw on the source's budget until they
// join, and one line says how many were held back.
TEST(SourceLogLimit, ConnectionsThatNeverJoinShareTheirSourcesBudget) {
    log::Capture capture;
    auto sources = std::make_shared<SourceLogLimit>(&fake_clock);
    int written = 0;
    for (int i = 0; i < 2'000; ++i) {
        ClientLogLimit connection(static_cast<std::uint64_t>(i), fmt::format("203.0.113.7:{}", 1000 + i), &fake_clock);
        connection.share_source_budget(sources, "203.0.113.7");
        written += connection.admit(ClientLine::ConnectionEnded) ? 1 : 0;
        written += sources->admit("203.0.113.7", ClientLine::HandshakeFailed) ? 1 : 0;
    }
    EXPECT_EQ(written, 20);
    EXPECT_THAT(summaries(capture), IsEmpty());
    EXPECT_THAT(unjoined_summaries(capture), IsEmpty());

    // The end of a connection reports what the source held back, once a
    // second at most; a sweep after the window has nothing left to say.
    sources->flush("203.0.113.7");
    sources->flush("203.0.113.7");
    fake_now += 10s;
    sources->sweep();
    EXPECT_THAT(unjoined_summaries(capture),
                ElementsAre("WARN vyr_server::transport: suppressed log lines caused by connections that never joined"
                            " remote=203.0.113.7 kind=failed to establish incoming connection suppressed=1990",
                            "WARN vyr_server::transport: suppressed log lines caused by connections that never joined"
                            " remote=203.0.113.7 kind=client connection ended with error suppressed=1990"));

    // Once joined, a connection has its own budget again.
    ClientLogLimit joined(9, "203.0.113.7:999", &fake_clock);
    joined.share_source_budget(sources, "203.0.113.7");
    for (int i = 0; i < 10; ++i) sources->admit("203.0.113.7", ClientLine::RejectedMessage);
    EXPECT_FALSE(joined.admit(ClientLine::RejectedMessage));
    joined.mark_joined();
    EXPECT_TRUE(joined.admit(ClientLine::RejectedMessage));
    fake_now += 10s;
}

// Many sources: each is held to its own budget and all together to 100
// lines per window; the table stops at its bound, and an evicted source
// first reports what it held back.
TEST(SourceLogLimit, ManySourcesShareAServerWideBudgetAndTheTableIsBounded) {
    log::Capture capture;
    SourceLogLimit sources(&fake_clock);
    int written = 0;
    for (std::size_t i = 0; i < SourceLogLimit::max_sources + 10; ++i) {
        written += sources.admit(fmt::format("2001:db8:{:x}::/64", i), ClientLine::HandshakeFailed) ? 1 : 0;
    }
    EXPECT_EQ(written, 100);
    EXPECT_EQ(sources.sources(), SourceLogLimit::max_sources);
    fake_now += 10s;
    sources.sweep();
    EXPECT_THAT(unjoined_summaries(capture),
                ElementsAre("WARN vyr_server::transport: suppressed log lines caused by connections that never joined"
                            " remote=all sources kind=any suppressed=4006"));

    // One source over its own budget, then pushed out by new ones.
    capture.clear();
    for (int i = 0; i < 15; ++i) sources.admit("198.51.100.1", ClientLine::StreamFailed);
    fake_now += 1s;
    for (std::size_t i = 0; i < SourceLogLimit::max_sources; ++i) {
        sources.admit(fmt::format("10.1.{}.{}", i / 256, i % 256), ClientLine::StreamFailed);
    }
    EXPECT_THAT(unjoined_summaries(capture),
                ::testing::Contains("WARN vyr_server::transport: suppressed log lines caused by connections that never "
                                    "joined remote=198.51.100.1 kind=reliable stream failed suppressed=5"));
    fake_now += 10s;
}

// Many keys of one network: each joined connection keeps its own budget,
// and all of them together write what four connections may, of every kind;
// what the network held back is counted in each connection's summary. A
// connection of another network, and one that has not joined yet, are not
// held by it.
TEST(NetworkLogLimits, TheJoinedConnectionsOfANetworkShareFourConnectionsBudget) {
    log::Capture capture;
    const auto networks = std::make_shared<NetworkLogLimits>();
    const auto sources = std::make_shared<SourceLogLimit>(&fake_clock);
    std::vector<std::unique_ptr<ClientLogLimit>> keys;
    // 32 keys from 32 addresses of one /24; IPv4-mapped addresses are the same network.
    for (int i = 0; i < 32; ++i) {
        const std::string address =
            i % 2 == 0 ? fmt::format("203.0.113.{}", i + 1) : fmt::format("::ffff:203.0.113.{}", i + 1);
        keys.push_back(
            std::make_unique<ClientLogLimit>(static_cast<std::uint64_t>(i + 1), address + ":5000", &fake_clock));
        keys.back()->share_source_budget(sources, address);
        keys.back()->share_network_budget(networks->share_for(address));
        keys.back()->mark_joined();
    }
    EXPECT_EQ(networks->networks(), 1u);
    int lines = 0;
    std::uint64_t session_bytes = 0;
    for (auto& key : keys) {
        for (int i = 0; i < 20; ++i) lines += key->admit(ClientLine::UnauthorizedDatagram) ? 1 : 0;
        const log::CausedBy scope(key.get());
        for (int i = 0; i < 300; ++i) {
            if (!log::CausedBy::admit_bytes(log::CausedBytes::SessionLine)) continue;
            log::CausedBy::charge_bytes(log::CausedBytes::SessionLine, 1'000);
            session_bytes += 1'000;
        }
    }
    EXPECT_EQ(lines, 40);
    // 4 x 256 KiB = 1,048,576 bytes, and the last line admitted goes over.
    EXPECT_EQ(session_bytes, 1'049'000u);

    // Another network, and a key of this one not joined yet, write their own.
    ClientLogLimit stranger(100, "198.51.100.7:5000", &fake_clock);
    stranger.share_network_budget(networks->share_for("198.51.100.7"));
    stranger.mark_joined();
    ClientLogLimit newcomer(101, "203.0.113.200:5000", &fake_clock);
    newcomer.share_source_budget(sources, "203.0.113.200");
    newcomer.share_network_budget(networks->share_for("203.0.113.200"));
    int stranger_lines = 0;
    int newcomer_lines = 0;
    for (int i = 0; i < 20; ++i) {
        stranger_lines += stranger.admit(ClientLine::UnauthorizedDatagram) ? 1 : 0;
        newcomer_lines += newcomer.admit(ClientLine::UnauthorizedDatagram) ? 1 : 0;
    }
    EXPECT_EQ(stranger_lines, 10);
    EXPECT_EQ(newcomer_lines, 10);
    EXPECT_EQ(networks->networks(), 2u);

    // Each key's summary counts what it sent past its own budget or the network's.
    capture.clear();
    std::uint64_t suppressed = 0;
    for (auto& key : keys) key->flush();
    for (const auto& record : capture.records()) {
        if (record.message != "suppressed log lines caused by client input") continue;
        if (record.field("kind") == "datagram for unauthorized player")
            suppressed += std::stoull(*record.field("suppressed"));
    }
    EXPECT_EQ(suppressed, 32u * 20 - 40);
    keys.clear();
    EXPECT_EQ(networks->networks(), 2u);  // the stranger's, and the newcomer's of the first network
    fake_now += 10s;
}

// The session's lines are charged to the connection whose work runs in the
// scope, and only there.
TEST(ClientLogLimit, TheSessionsLinesCountInTheScopeOfTheirConnection) {
    log::Capture capture;
    ClientLogLimit limit(5, "127.0.0.1:6000", &fake_clock);
    int written = 0;
    {
        log::CausedBy scope(&limit);
        for (int i = 0; i < 50; ++i) written += log::CausedBy::admit(log::CausedLine::PartyRefused) ? 1 : 0;
        {
            log::CausedBy none(nullptr);
            EXPECT_TRUE(log::CausedBy::admit(log::CausedLine::PartyRefused));
        }
        EXPECT_FALSE(log::CausedBy::admit(log::CausedLine::PartyRefused));
    }
    EXPECT_EQ(written, 10);
    EXPECT_TRUE(log::CausedBy::admit(log::CausedLine::PartyRefused));
    limit.flush();
    EXPECT_THAT(summaries(capture),
                ElementsAre("WARN vyr_server::transport: suppressed log lines caused by client input"
                            " connection_id=5 remote=127.0.0.1:6000 kind=party invite refused suppressed=41"));
    fake_now += 10s;
}

// The session's INFO lines and the event lines of what a connection caused
// are held to its bytes, each kind on its own, and summarised like the other
// kinds.
TEST(ClientLogLimit, TheLinesOfAConnectionsDoingsAreHeldToItsBytes) {
    struct Case {
        log::CausedBytes kind;
        int written;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {log::CausedBytes::SessionLine, 256, "kind=session line suppressed=1744"},
        {log::CausedBytes::SentEvent, 1'024, "kind=sent reliable server event suppressed=976"},
    };
    log::Capture capture;
    {
        ClientLogLimit limit(6, "127.0.0.1:6001", &fake_clock);
        const log::CausedBy scope(&limit);
        for (const Case& c : cases) {
            int written = 0;
            for (int i = 0; i < 2'000; ++i) {
                if (!log::CausedBy::admit_bytes(c.kind)) continue;
                ++written;
                log::CausedBy::charge_bytes(c.kind, 1'024);
            }
            EXPECT_EQ(written, c.written);
        }
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back("WARN vyr_server::transport: suppressed log lines caused by client input connection_id=6"
                           " remote=127.0.0.1:6001 " +
                           c.summary);
    }
    EXPECT_EQ(summaries(capture), expected);
    fake_now += 10s;
}

// A request the session refuses or answers empty, asked again and again on
// one connection: the session's lines for it are charged to that
// connection, as a ticked command's are, whatever family answers it.
TEST(ClientLogLimit, RequestsAnsweredOnTheStreamWriteUnderTheirConnectionsBudget) {
    using R = protocol::ClientRequest;
    const SyncCellId unknown_cell = testing::sync_interior(0x999);
    const protocol::ContainerIdentity player_inventory{protocol::ContainerIdentity::StaticReference{
        protocol::ReferenceIdentity::static_placed(protocol::SyncFormId{"Hostgame.dat", 0x14}, unknown_cell)}};
    protocol::CreateWorldReferenceRequest creation;
    creation.operation_id = 1;
    creation.base = protocol::SyncFormId{"Base.esm", 0x55};
    creation.cell = unknown_cell;
    creation.count = 1;
    struct Case {
        std::string name;
        R request;
    };
    const std::vector<Case> cases = {
        {"container snapshot", R{R::ContainerSnapshot{player_inventory}}},
        {"world reference create", R{R::CreateWorldReference{creation}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRuntime runtime;
        ASSERT_TRUE(runtime.connect_player_with_identity(testing::local_key(1), testing::profile("p")).has_value());
        log::Capture capture("warn");
        {
            ClientLogLimit limit(8, "127.0.0.1:7000", &fake_clock);
            for (int i = 0; i < 60; ++i) (void)answer_request_locked(runtime, PlayerId{1}, c.request, &limit);
        }
        // Ten lines, then one summary of the fifty held back.
        const auto lines = capture.lines();
        EXPECT_EQ(lines.size(), 11u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_THAT(summaries(capture), ElementsAre(::testing::EndsWith("suppressed=50")));
        fake_now += 10s;
    }
}

ErrorChain stream_chain(const net::StreamError& error, std::string context) {
    return ErrorChain(fmt::format("{}", error)).context(std::move(context));
}

TEST(StreamFailure, TheClientsDoingsAreToldFromTheServersOwn) {
    using net::ConnectionEndKind;
    using net::StreamErrorKind;
    const auto lost = [](ConnectionEndKind kind) {
        return net::StreamError{StreamErrorKind::ConnectionLost, 0, net::ConnectionError{kind, 7, "bye"}};
    };
    struct Case {
        ErrorChain error;
        bool client;
    };
    const std::vector<Case> cases = {
        {ErrorChain("MessageTooShort").context("failed decoding reliable client message"), true},
        {stream_chain({StreamErrorKind::TooLong, 0, {}}, "failed reading reliable stream payload"), true},
        {stream_chain({StreamErrorKind::ResetByPeer, 3, {}}, "failed reading reliable stream payload"), true},
        {stream_chain({StreamErrorKind::StoppedByPeer, 3, {}}, "failed writing reliable stream acknowledgement"), true},
        {stream_chain(lost(ConnectionEndKind::PeerApplicationClose), "failed reading reliable stream payload"), true},
        {stream_chain(lost(ConnectionEndKind::PeerTransportClose), "failed writing query response"), true},
        {stream_chain(lost(ConnectionEndKind::Reset), "failed reading reliable stream payload"), true},
        {stream_chain(lost(ConnectionEndKind::TimedOut), "failed reading reliable stream payload"), true},
        {stream_chain(lost(ConnectionEndKind::LocallyClosed), "failed writing reliable stream acknowledgement"), false},
        {stream_chain(lost(ConnectionEndKind::TransportError), "failed reading reliable stream payload"), false},
        {stream_chain(lost(ConnectionEndKind::EndpointShutDown), "failed reading reliable stream payload"), false},
        {stream_chain({StreamErrorKind::Finished, 0, {}}, "failed writing query response"), false},
        {stream_chain({StreamErrorKind::NotFinished, 0, {}}, "failed finishing query response"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:?}", c.error));
        EXPECT_EQ(stream_failure_caused_by_client(c.error), c.client);
    }
}

TEST(EventSendLog, TheDeferredLineIsTheLineTheNetworkThreadUsedToFormat) {
    namespace P = protocol;
    using Ev = P::ServerEvent;
    const SharedMessage message = share_message(P::CommittedEvent{
        P::EventDomain::global(), 41, Ev{Ev::PlayerJoined{P::PlayerId{9}, "Ann \"the\nsecond\"", "https://a/b.png"}}});
    const auto& event = committed_event(message);
    const P::PlayerId target{12};

    log::Capture capture("info,vyr_server=debug");
    {
        // As the dispatch wrote it inline before.
        using P::debug::to_debug_string;
        VYR_LOG_DEBUG("vyr_server::transport", "sent reliable server event")
            .field("target", target.value)
            .field("protocol_version", P::protocol_version)
            .field("event", to_debug_string(event))
            .field("bytes", std::size_t{57});
    }
    log_sent_event(message, target, 57);
    log::flush_deferred();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("target=12 protocol_version=62 event=CommittedEvent"));
}

}  // namespace
}  // namespace vyr::server
