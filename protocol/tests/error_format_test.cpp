// The two presentations of the protocol's error types: "{}" the display text,
// "{:?}" the variant with what it carries; any other spec is refused.
#include <set>

#include <gtest/gtest.h>

#include "protocol/decode_error.hpp"
#include "protocol/identity.hpp"
#include "protocol/query.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// Covers kinds with no value, with one number and with the four magic bytes. The debug form adds
// parentheses only when there is something to show.
TEST(DecodeErrorFormat, DisplayAndDebugOfEachShape) {
    struct Case {
        ProtocolDecodeError error;
        std::string display;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {ProtocolDecodeError::make(K::MessageTooShort), "message too short", "MessageTooShort"},
        {ProtocolDecodeError::bad_magic({86, 89, 82, 82}), "bad magic [86, 89, 82, 82]", "BadMagic([86, 89, 82, 82])"},
        {ProtocolDecodeError::make(K::UnsupportedVersion, 63), "unsupported protocol version 63",
         "UnsupportedVersion(63)"},
        {ProtocolDecodeError::make(K::InvalidPlayerId, 0), "invalid player id 0", "InvalidPlayerId(0)"},
        // The limit belongs to the display text only; the error carries the length.
        {ProtocolDecodeError::make(K::AdminPasswordTooLong, 129),
         "admin password is 129 bytes, over the 128 byte limit", "AdminPasswordTooLong(129)"},
        {ProtocolDecodeError::make(K::EmptyPluginName), "form identity has an empty plugin name", "EmptyPluginName"},
        {ProtocolDecodeError::make(K::TrailingBytes, 3), "message has 3 trailing bytes", "TrailingBytes(3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
}

TEST(DecodeErrorFormat, EveryKindHasItsOwnDebugName) {
    // A name table out of step with the enum would show one variant as another.
    std::set<std::string> names;
    // Relies on the enumerators running from 0 without gaps and on TrailingBytes being the last. A
    // kind added after it would not be visited.
    for (auto k = 0; k <= static_cast<int>(K::TrailingBytes); ++k) {
        const auto e = ProtocolDecodeError::make(static_cast<K>(k), 1);
        const std::string debug = fmt::format("{:?}", e);
        // Cuts off the carried value. For a kind without one, find returns npos and substr keeps
        // the whole name.
        names.insert(debug.substr(0, debug.find('(')));
    }
    // Two kinds sharing a name would leave the set one short.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(K::TrailingBytes) + 1);
    // Distinct names could still be shifted against the enum, so one late entry is also checked by
    // its exact spelling.
    EXPECT_EQ(fmt::format("{:?}", ProtocolDecodeError::make(K::UnsupportedGlobalVariableRejectReason, 9)),
              "UnsupportedGlobalVariableRejectReason(9)");
}

TEST(QueryDecodeErrorFormat, DebugNamesTheCarriedFields) {
    using QK = query::QueryDecodeErrorKind;
    // The two numbers are passed in the order declared, available. Their labels depend on the
    // kind: for BadFieldLength the same positions are shown as tag and len.
    const auto body = query::QueryDecodeError::make(QK::TruncatedBody, 5, 2);
    EXPECT_EQ(fmt::format("{}", body), "query body declares 5 bytes but only 2 arrived");
    EXPECT_EQ(fmt::format("{:?}", body), "TruncatedBody { declared: 5, available: 2 }");
    const auto length = query::QueryDecodeError::make(QK::BadFieldLength, 3, 31);
    EXPECT_EQ(fmt::format("{:?}", length), "BadFieldLength { tag: 3, len: 31 }");
    EXPECT_EQ(fmt::format("{:?}", query::QueryDecodeError::make(QK::InvalidVersion)), "InvalidVersion");
    // A kind with a single number uses parentheses, not the braces with named fields.
    EXPECT_EQ(fmt::format("{:?}", query::QueryDecodeError::make(QK::UnexpectedKind, 129)), "UnexpectedKind(129)");
}

TEST(ErrorFormatSpec, AttestationErrorShowsItsVariantEitherWay) {
    // This type has one presentation, so both specs give the bare variant name.
    EXPECT_EQ(fmt::format("{}", AttestationError::BadSignature), "BadSignature");
    EXPECT_EQ(fmt::format("{:?}", AttestationError::Malformed), "Malformed");
}

TEST(ErrorFormatSpec, RefusesAnyOtherSpec) {
    const auto e = ProtocolDecodeError::make(K::MessageTooShort);
    // These cover alignment, a number format, a doubled question mark and a character after a
    // valid one.
    for (const char* spec : {"{:>20}", "{:x}", "{:??}", "{:?x}"}) {
        // The runtime wrapper moves the check of the format string from compile time to the call,
        // where the refusal can be caught as an exception.
        EXPECT_THROW((void)fmt::format(fmt::runtime(spec), e), fmt::format_error) << spec;
    }
}

}  // namespace
}  // namespace vyr::protocol
