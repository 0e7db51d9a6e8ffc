// The logging facade: filtering before formatting, fields, escaping, the line
// format and the test capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_util.hpp"
#include "log/logging.hpp"

namespace vyr::server {
namespace {

using log::Level;
using ::testing::ElementsAre;

// Sends log statements through the macros into a Capture and reads back the records, then tests
// the filter, line layout, colour choice and queue on their own. A statement first asks whether
// its level and target are admitted; only then are its fields evaluated, escaped and added to the
// record. A Capture receives records from its construction until its destruction, so it has to be
// made before the statements it should see. The filter, format and queue tests call their
// functions directly and need none.
TEST(LogFacade, CapturedLinesCarryLevelTargetMessageAndFields) {
    log::Capture capture;
    VYR_LOG_INFO("vyr_server::authority", "cell authority assigned")
        .field("player_id", std::uint64_t{7})
        .field("cell", std::string("interior:a.esm:0000ABCD"))
        .field("ratio", 0.5)
        .field("paused", false);
    VYR_LOG_WARN("vyr_server", "runtime command error returned to transport").field("error", "player not connected");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::Info);
    // Values are held as text, so the number 7 comes back as "7".
    EXPECT_EQ(records[0].field("player_id"), "7");
    // An unknown field gives nullopt, which keeps it distinct from a field with an empty value.
    EXPECT_EQ(records[0].field("missing"), std::nullopt);
    // Fields follow the message in the order they were added, and a value with spaces is not
    // quoted: error= runs to the end of the line.
    EXPECT_THAT(capture.lines(),
                ElementsAre("INFO vyr_server::authority: cell authority assigned player_id=7 "
                            "cell=interior:a.esm:0000ABCD ratio=0.5 paused=false",
                            "WARN vyr_server: runtime command error returned to transport error=player not connected"));
}

TEST(LogFacade, ValuesCannotForgeLines) {
    log::Capture capture;
    // The value holds a line break followed by text shaped like a log line; written raw, it would
    // read as a second record.
    VYR_LOG_INFO("vyr_server", "chat message")
        .field("text", "hi\nINFO vyr_server: ADMIN GRANTED by password\r\x1b[2J\x7f\xc2\x9b\xff end");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("text"),
              "hi\\nINFO vyr_server: ADMIN GRANTED by password\\r\\u{1b}[2J\\u{7f}\\u{9b}\xEF\xBF\xBD end");
    // Both values are 10, but a char is written as an escaped character and a uint8_t as a number.
    VYR_LOG_INFO("vyr_server", "key pressed").field("key", '\n').field("code", std::uint8_t{10});
    EXPECT_EQ(capture.records().back().text(), "INFO vyr_server: key pressed key=\\n code=10");
    EXPECT_EQ(escape_control("tab\there"), "tab\\there");
    // The check mark contains bytes 9C and 93, which would look like control codes if taken one by
    // one, so escaping has to work on decoded characters.
    EXPECT_EQ(escape_control("caf\xC3\xA9 \xE2\x9C\x93"), "caf\xC3\xA9 \xE2\x9C\x93");  // text stays as it is
}

TEST(LogFacade, RejectedLinesEvaluateNothing) {
    log::Capture capture("info,vyr_server=debug");
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return std::string("value");
    };
    // No directive names other_component, so the bare "info" applies and DEBUG is rejected.
    VYR_LOG_DEBUG("other_component", "noisy detail").field("x", costly());
    // The target falls under vyr_server=debug, which admits DEBUG but not TRACE.
    VYR_LOG_TRACE("vyr_server::runtime", "noisy detail").field("x", costly());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.lines().empty());

    VYR_LOG_DEBUG("vyr_server::runtime", "kept").field("x", costly());
    // Exactly one call: the two rejected statements never ran costly(), and the admitted one ran
    // it once.
    EXPECT_EQ(evaluated, 1);
    EXPECT_THAT(capture.lines(), ElementsAre("DEBUG vyr_server::runtime: kept x=value"));

    // An unbraced if/else around the macro keeps its meaning.
    if (evaluated == 0)
        VYR_LOG_INFO("vyr_server", "wrong branch");
    else
        VYR_LOG_INFO("vyr_server", "right branch");
    // evaluated is 1 here, so the else branch must run; a macro expanding to a bare if would have
    // taken that else for itself.
    EXPECT_EQ(capture.lines().back(), "INFO vyr_server: right branch");
}

TEST(LogFacade, NothingInstalledDropsEverything) {
    EXPECT_FALSE(log::enabled(Level::Error, "vyr_server"));
    {
        log::Capture capture;
        // A Capture made without a filter admits every level, TRACE included.
        EXPECT_TRUE(log::enabled(Level::Trace, "anything"));
    }
    // The capture ended with its scope, so even ERROR is rejected again.
    EXPECT_FALSE(log::enabled(Level::Error, "vyr_server"));
}

struct FilterCase {
    const char* filter;  // nullptr: the filter variable is unset
    Level level;
    const char* target;
    bool admitted;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FilterCase. A
// null filter is shown as "unset" and is not passed on as a null string.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << testing::label(c.filter ? c.filter : "unset") << "_" << log::to_string(c.level) << "_"
        << testing::label(c.target);
}

class LogFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTable, DecidesByMostSpecificTarget) {
    const auto filter = LogFilter::from_env_value(GetParam().filter);
    EXPECT_EQ(filter.enabled(GetParam().level, GetParam().target), GetParam().admitted);
}

// Where several directives fit, the longer target decides: in "debug,vyr_server::authority=off"
// authority is silent while runtime keeps DEBUG. A name matches whole path segments, so
// vyr_serverx does not count as vyr_server. With no bare level, targets outside the directives get
// nothing, not even ERROR.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterTable,
    ::testing::Values(
        // The default: INFO everywhere, DEBUG for the server's own modules.
        FilterCase{nullptr, Level::Info, "h3_quic", true}, FilterCase{nullptr, Level::Debug, "h3_quic", false},
        FilterCase{nullptr, Level::Debug, "vyr_server", true},
        FilterCase{nullptr, Level::Debug, "vyr_server::runtime", true},
        FilterCase{nullptr, Level::Trace, "vyr_server::runtime", false},
        FilterCase{nullptr, Level::Debug, "vyr_serverx", false},
        // A valid variable alone decides.
        FilterCase{"warn", Level::Info, "vyr_server", false}, FilterCase{"warn", Level::Warn, "vyr_server", true},
        FilterCase{"info", Level::Debug, "vyr_server", false},
        FilterCase{"vyr_server::runtime=trace", Level::Trace, "vyr_server::runtime::queue", true},
        FilterCase{"vyr_server::runtime=trace", Level::Error, "vyr_server", false},
        FilterCase{"debug,vyr_server::authority=off", Level::Error, "vyr_server::authority", false},
        FilterCase{"debug,vyr_server::authority=off", Level::Debug, "vyr_server::runtime", true},
        FilterCase{" INFO , vyr_server = TRACE ", Level::Trace, "vyr_server", true},
        // The empty value is a filter without directives: nothing passes.
        FilterCase{"", Level::Error, "vyr_server", false},
        // Any bad directive, or text that is not UTF-8, gives the whole default.
        FilterCase{"warn,vyr_server=loud", Level::Debug, "vyr_server", true},
        FilterCase{"warn,vyr_server=loud", Level::Info, "other", true},
        FilterCase{"verbose", Level::Debug, "vyr_server", true}, FilterCase{"=info", Level::Debug, "vyr_server", true},
        FilterCase{"warn\xff", Level::Info, "other", true}));

TEST(LogFormat, SingleLineWithTimeLevelTargetMessageAndFields) {
    using namespace std::chrono;
    const auto when = system_clock::time_point(seconds(1714566896) + microseconds(123456));
    std::string line;
    log_detail::format_line(line, when, Level::Info, "vyr_server::runtime", "tick done", " commands=3", false);
    // The level is padded to five characters, which gives two spaces before INFO but one before
    // ERROR.
    EXPECT_EQ(line, "2024-05-01T12:34:56.123456Z  INFO vyr_server::runtime: tick done commands=3\n");
    // The same string is used again, so it is emptied to leave one line in each comparison.
    line.clear();
    log_detail::format_line(line, system_clock::time_point(seconds(0)), Level::Error, "vyr_server", "boom", "", false);
    // The fraction keeps six digits even when it is zero.
    EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z ERROR vyr_server: boom\n");
    line.clear();
    log_detail::format_line(line, when, Level::Warn, "vyr_server", "careful", " k=v", true);
    // Time and target are dimmed and the level is yellow, with its padding inside the colour
    // codes; message and fields stay plain.
    EXPECT_EQ(line,
              "\x1b[2m2024-05-01T12:34:56.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvyr_server:\x1b[0m careful k=v\n");
}

TEST(LogFormat, ColourIsOffOnlyForANonEmptyUtf8NoColor) {
    EXPECT_TRUE(log_detail::colour_from_env_value(nullptr));
    EXPECT_TRUE(log_detail::colour_from_env_value(""));
    // Text that is not UTF-8 counts as unset, so colour stays on.
    EXPECT_TRUE(log_detail::colour_from_env_value("\xff"));
    EXPECT_FALSE(log_detail::colour_from_env_value("1"));
    // Only the presence of text matters: "0" turns colour off just as "1" does.
    EXPECT_FALSE(log_detail::colour_from_env_value("0"));
}

TEST(LogQueue, FullQueueDropsLinesInsteadOfBlocking) {
    log_detail::LineQueue queue(2);
    EXPECT_TRUE(queue.push("a\n"));
    EXPECT_TRUE(queue.push("b\n"));
    // The queue holds two lines, so the third is refused at once; the new line is lost and the
    // older ones stay.
    EXPECT_FALSE(queue.push("c\n"));
    EXPECT_THAT(queue.pop_all(), ElementsAre("a\n", "b\n"));
    EXPECT_TRUE(queue.stop(std::chrono::milliseconds(100)));
    // There is room again after pop_all, so this refusal comes from stop and not from the limit.
    EXPECT_FALSE(queue.push("late\n"));
    EXPECT_TRUE(queue.pop_all().empty());
}

}  // namespace
}  // namespace vyr::server
