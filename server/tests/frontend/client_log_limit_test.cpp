// The lines a client can cause: how many are written, the summary of the
// rest, which stream failures count as the client's, and the deferred line of
// a sent event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frontend/client_log_limit.hpp"
#include "frontend/event_send_log.hpp"
#include "frontend/stream_failure.hpp"
#include "log/deferred.hpp"
#include "log/log.hpp"
#include "net/net_error.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"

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
