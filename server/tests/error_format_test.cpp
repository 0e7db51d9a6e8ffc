// The two presentations of the server's error types: "{}" the display text
// that log lines and start-up print, "{:?}" the variant with its fields.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "frontend/query_service.hpp"
#include "net/net_error.hpp"
#include "session/core/session_error.hpp"

namespace vyr::server {
namespace {

using protocol::PlayerId;

// Builds each error by hand and pins the exact text its fmt formatter gives, so no connection,
// config file or running session is needed. The debug form follows the notation of Rust's derived
// Debug: a variant's name, then its fields in parentheses or named in braces, with optionals as
// Some and None. Session errors and environment refusals have that form alone, and asking for
// their display text throws. Network, configuration and icon errors have both, and the tests show
// which fields each form leaves out.
TEST(SessionErrorFormat, DebugFormNamesTheVariantAndItsFields) {
    namespace e = session_errors;
    struct Case {
        SessionError error;
        std::string debug;
    };
    // Whether fields are named depends on the variant, not on how many it has: PlayerNotConnected
    // prints a bare 3, while ServerFull names its single field. A PlayerId prints as its plain
    // number, and an absent simulator as None.
    const std::vector<Case> cases = {
        {e::PlayerNotConnected{PlayerId{3}}, "PlayerNotConnected(3)"},
        {e::ServerFull{8}, "ServerFull { max_players: 8 }"},
        {e::UnknownCell{}, "UnknownCell"},
        {e::NotCellAuthority{PlayerId{3}, PlayerId{4}}, "NotCellAuthority { player_id: 3, simulator: Some(4) }"},
        {e::NotCellAuthority{PlayerId{3}, std::nullopt}, "NotCellAuthority { player_id: 3, simulator: None }"},
        {e::StaleAuthorityGeneration{PlayerId{2}, 5, 4},
         "StaleAuthorityGeneration { player_id: 2, expected: 5, actual: 4 }"},
        // The stores' refusals nest their own debug forms.
        {e::ActorRoster{actor_roster_errors::StaleAuthority{3, 2}},
         "ActorRoster(StaleAuthority { current: 3, reported: 2 })"},
        {e::Environment{environment_errors::NotSimulator{PlayerId{6}}}, "Environment(NotSimulator { simulator: 6 })"},
        {e::Environment{environment_errors::StaleSequence{9, 9}},
         "Environment(StaleSequence { current: 9, incoming: 9 })"},
        {e::ServerReferenceIdsExhausted{}, "ServerReferenceIdsExhausted"},
        {e::WorldMutationBoundReached{WorldMutationBound::CellAddressBlock},
         "WorldMutationBoundReached(CellAddressBlock)"},
        {e::WorldMutationBoundReached{WorldMutationBound::Server}, "WorldMutationBoundReached(Server)"},
        {e::WorldMutationBoundReached{WorldMutationBound::CellLoaders}, "WorldMutationBoundReached(CellLoaders)"},
        {e::CreationBoundReached{CreationRoom::TableFull}, "CreationBoundReached(TableFull)"},
    };
    // EXPECT keeps the loop going, so one run reports each row that differs.
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
}

TEST(SessionErrorFormat, HasNoDisplayText) {
    const SessionError error = session_errors::UnknownCell{};
    // fmt::runtime puts off the check of the format string until the call. With a plain literal,
    // fmt may check it while compiling, and the refusal would be a build error instead of an
    // exception to catch.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{}"), error), fmt::format_error);
    const EnvironmentReportError refusal = environment_errors::NoLease{};
    EXPECT_THROW((void)fmt::format(fmt::runtime("{}"), refusal), fmt::format_error);
    EXPECT_EQ(fmt::format("{:?}", refusal), "NoLease");
}

TEST(NetErrorFormat, DisplayIsTheTransportWordingAndDebugTheFields) {
    using net::ConnectionEndKind;
    struct Case {
        net::ConnectionError error;
        std::string display;
        std::string debug;
    };
    // The transport code is hexadecimal for display and decimal in the debug form: 10 gives 0xa
    // and 10. TimedOut prints neither code nor reason. Quotes inside a reason stay as they are in
    // the display text but are escaped in the debug form.
    const std::vector<Case> cases = {
        {{ConnectionEndKind::PeerApplicationClose, 0, "bye"},
         "closed by peer: application code 0 reason \"bye\"",
         "PeerApplicationClose { code: 0, reason: \"bye\" }"},
        {{ConnectionEndKind::PeerTransportClose, 10, ""},
         "closed by peer: transport error 0xa reason \"\"",
         "PeerTransportClose { code: 10, reason: \"\" }"},
        {{ConnectionEndKind::TimedOut, 0, ""}, "timed out", "TimedOut"},
        {{ConnectionEndKind::TransportError, 1, "bad \"tls\""},
         "transport error 0x1: bad \"tls\"",
         "TransportError { code: 1, reason: \"bad \\\"tls\\\"\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
}

TEST(NetErrorFormat, StreamAndSendAndSetupErrors) {
    // For ConnectionLost the text comes from the nested connection error, and the stream's own
    // code, 0 here, is not printed.
    const net::StreamError lost{net::StreamErrorKind::ConnectionLost, 0, {net::ConnectionEndKind::Reset, 0, ""}};
    EXPECT_EQ(fmt::format("{}", lost), "connection lost: reset by peer");
    EXPECT_EQ(fmt::format("{:?}", lost), "ConnectionLost(Reset)");
    // Here it is the other way round: the code 7 is printed and the nested connection error is
    // left at its defaults.
    const net::StreamError reset{net::StreamErrorKind::ResetByPeer, 7, {}};
    EXPECT_EQ(fmt::format("{}", reset), "stream reset by peer: error code 7");
    EXPECT_EQ(fmt::format("{:?}", reset), "ResetByPeer(7)");

    EXPECT_EQ(fmt::format("{}", net::SendError::UnsupportedByPeer), "datagrams unsupported by peer");
    EXPECT_EQ(fmt::format("{:?}", net::SendError::OutboundQueueFull), "OutboundQueueFull");

    // The display text is the system's message alone; that binding the socket was the step that
    // failed shows only in the debug form.
    const net::SetupError bind{net::EndpointError::SocketBind, "Address already in use (os error 98)"};
    EXPECT_EQ(fmt::format("{}", bind), "Address already in use (os error 98)");
    EXPECT_EQ(fmt::format("{:?}", bind), "SocketBind(\"Address already in use (os error 98)\")");
}

TEST(ConfigErrorFormat, DebugFormCarriesTheOsErrorOrTheMessage) {
    // Error number 2 is ENOENT. Its text comes with the "(os error 2)" suffix, which therefore
    // also appears inside the message field of the debug form, next to the code.
    const auto read = ConfigError::read("x.toml", IoError::from_errno(2));
    EXPECT_EQ(fmt::format("{}", read), "failed to read config file x.toml: No such file or directory (os error 2)");
    EXPECT_EQ(fmt::format("{:?}", read),
              "Read { path: \"x.toml\", source: Os { code: 2, message: \"No such file or directory (os error 2)\" } }");
    // The debug form escapes line breaks, so a parse message of several lines stays on one log
    // line.
    const auto parse = ConfigError::parse("x.toml", "line 1\nline 2\n");
    EXPECT_EQ(fmt::format("{:?}", parse), "Parse { path: \"x.toml\", message: \"line 1\\nline 2\\n\" }");
    EXPECT_EQ(fmt::format("{:?}", IoError::other("stream did not contain valid UTF-8")),
              "Other(\"stream did not contain valid UTF-8\")");
}

TEST(IconErrorFormat, DisplayCompletesASentenceAboutTheIcon) {
    // The kind decides which numbers are printed: TooLarge uses the byte count and leaves width
    // and height at 0. The limit in the text is not part of the error, so changing it means
    // changing this expectation.
    const IconError large{IconError::Kind::TooLarge, {}, 40000, 0, 0};
    EXPECT_EQ(fmt::format("{}", large), "is 40000 bytes, over the 32768 byte limit");
    EXPECT_EQ(fmt::format("{:?}", large), "TooLarge(40000)");
    // One side over is enough for the wording: the width of 200 exceeds 100, while the height of
    // 100 is exactly at the limit.
    const IconError dimensions{IconError::Kind::Dimensions, {}, 0, 200, 100};
    EXPECT_EQ(fmt::format("{}", dimensions), "is 200x100, over the 100x100 limit");
    EXPECT_EQ(fmt::format("{:?}", dimensions), "Dimensions { width: 200, height: 100 }");
}

}  // namespace
}  // namespace vyr::server
