// Reading configuration documents: sections, keys, value kinds, the array
// form and the exact error reports.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config_test_util.hpp"

namespace vyr::server {
namespace {

// The last line of a report: the reason.
std::string reason_of(const std::string& report) {
    // Without a line feed rfind returns npos, and npos + 1 wraps to 0, so the whole text comes
    // back. "a\nb\n" yields "b", while "(accepted)" yields itself.
    std::string_view text = report;
    if (text.ends_with('\n')) text.remove_suffix(1);
    return std::string(text.substr(text.rfind('\n') + 1));
}

// The marker stands in for a report when the document is accepted, so a missing error shows up as
// a readable mismatch instead of error() being called on a value.
std::string read_error(const std::string& doc) {
    auto config = Config::from_toml_str(doc);
    if (config) return "(accepted)";
    return config.error();
}

// ASSERT macros cannot be used in a function that returns a value, so a rejected document is
// recorded as a failure and the caller goes on with a default Config.
Config read_ok(const std::string& doc) {
    auto config = Config::from_toml_str(doc);
    EXPECT_TRUE(config.has_value()) << doc << "\n" << (config ? "" : config.error());
    return config.value_or(Config{});
}

// The second document is a lone UTF-8 byte order mark, which must count as an empty file. The last
// one spells empty sections as an inline table and as an array without values.
TEST(ConfigDocument, EmptyAndEmptySectionsAreTheDefaults) {
    for (const char* doc : {"", "\xEF\xBB\xBF",
                            "[server]\n[interest]\n[authority]\n[persistence]\n[logging]\n"
                            "[gameplay]\n[presentation]\n[chat]\n[kill_experience]\n[query]\n"
                            "[identity]\n[registry]\n[admin]\n[quests]\n[globals]\n",
                            "server = {}\nquery = []\n"}) {
        EXPECT_EQ(read_ok(doc), Config::defaults()) << doc;
    }
}

TEST(ConfigDocument, DocumentedDefaultTextIsTheGoldenFileAndReadsAsDefaults) {
    const std::string golden = testing::read_text(VYR_SOURCE_DIR "/server/tests/data/default-config.toml");
    // read_text returns an empty string for a file it cannot open, so this stops the test before
    // the comparisons would report a confusing difference.
    ASSERT_FALSE(golden.empty());
    // The written text and the values parsed from it are both tied to the golden file. Changing a
    // default therefore means changing that file too, or one of these two checks fails.
    EXPECT_EQ(documented_default_config(), golden);
    EXPECT_EQ(read_ok(golden), Config::defaults());
    // The cast is needed where char is signed: a byte such as 0xE9 would be negative there and
    // would pass the comparison.
    for (const char c : golden) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_TRUE(golden.ends_with('\n'));
}

// The expected values are spelled out so that a changed default is noticed here. Optional paths
// that are not set are nullopt, which differs from the empty string that base_url holds.
TEST(ConfigDocument, DefaultsMatchTheKeyTables) {
    const Config c = Config::defaults();
    EXPECT_EQ(c.server.bind_addr, "127.0.0.1:27015");
    EXPECT_EQ(c.persistence.save_game_path, "state/server-save.vyrg");
    EXPECT_EQ(c.persistence.world_snapshot_path, std::nullopt);
    EXPECT_EQ(c.logging.file_path, ".logs/vyr-server.log");
    EXPECT_EQ(c.query.name, "Duskmere server");
    EXPECT_EQ(c.query.icon_path, std::nullopt);
    EXPECT_EQ(c.registry.base_url, "");
    EXPECT_EQ(c.quests.allowed_types, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// Without the key the count follows the cores: 8 give 7, while 0, 1 and 2 all give 1. A configured
// number wins over the cores, so 4 stays 4 on two cores, but 1000 is cut to max_transport_threads.
TEST(ConfigDocument, TransportThreadsAreConfiguredOrChosenFromTheCores) {
    struct Case {
        const char* doc;
        std::size_t cores;
        std::size_t threads;
    };
    for (const auto& c : {
             Case{"", 1, 1},  // the session's thread is the only one
             Case{"", 2, 1},  // a small machine keeps today's single thread
             Case{"", 8, 7},  // one core left to the session's other work
             Case{"", 0, 1},  // the core count unknown
             Case{"[network]\ntransport_threads = 4\n", 2, 4},
             Case{"[network]\ntransport_threads = 1000\n", 8, max_transport_threads},
         }) {
        EXPECT_EQ(read_ok(c.doc).effective_transport_threads(c.cores), c.threads) << c.doc << " on " << c.cores;
    }
}

// The same setting is written as a section, a dotted key, an inline table and a positional array.
// The array has to name bind_addr first to reach max_players, and repeats its default so that the
// results stay equal.
TEST(ConfigDocument, TableFormsReadAlike) {
    for (const char* doc : {"[server]\nmax_players = 9\n", "server.max_players = 9\n", "server = { max_players = 9 }\n",
                            "server = [\"127.0.0.1:27015\", 9]\n"}) {
        Config expected;
        expected.server.max_players = 9;
        EXPECT_EQ(read_ok(doc), expected) << doc;
    }
}

TEST(ConfigDocument, ValuesAreReadByKind) {
    const Config c =
        read_ok("[interest]\nexterior_radius_meters = 300\n"
                "[persistence]\nsave_game_path = ''\nworld_snapshot_path = \"w.bin\"\nrespawn_interval_secs = "
                "9223372036854775807\n"
                "[chat]\nproximity_radius_units = 2048\n"
                "[query]\npublic = true\nname = '''multi\nline'''\ntags = []\nicon_path = \"\"\n"
                "[identity]\nallow_local_accounts = false\n"
                "[quests]\nallowed_types = []\n"
                "[server]\nmax_players = 65535\n");
    // The document gives the integer 300 for a float key; whole numbers are accepted there and
    // converted.
    EXPECT_EQ(c.interest.exterior_radius_meters, 300.0f);
    EXPECT_EQ(c.persistence.save_game_path, "");
    EXPECT_EQ(c.persistence.world_snapshot_path, "w.bin");
    // This is the largest signed 64-bit integer, the top of the range TOML integers are required
    // to cover, and it must arrive without loss.
    EXPECT_EQ(c.persistence.respawn_interval_secs, 9223372036854775807ull);
    EXPECT_EQ(c.chat.proximity_radius_units, 2048.0f);
    EXPECT_TRUE(c.query.public_);
    EXPECT_EQ(c.query.name, "multi\nline");
    // An explicit empty string is kept as a present value. It does not turn into nullopt, which is
    // what a missing icon_path gives.
    EXPECT_EQ(c.query.icon_path, "");
    EXPECT_TRUE(c.quests.allowed_types.empty());
    // 65535 is the largest u16; the error table below shows 65536 being refused.
    EXPECT_EQ(c.server.max_players, 65535);
    EXPECT_EQ(c.query.rate_limit_per_10s, 5u);  // untouched keys keep their defaults
}

TEST(ConfigDocument, FloatsConvertToNearestF32) {
    auto radius = [](const std::string& value) {
        return read_ok("[interest]\nexterior_radius_meters = " + value + "\n").interest.exterior_radius_meters;
    };
    // A number too large for a float becomes infinity with its sign kept; it is not reported as an
    // error.
    EXPECT_EQ(radius("1e300"), INFINITY);
    EXPECT_EQ(radius("-1e300"), -INFINITY);
    EXPECT_EQ(radius("-inf"), -INFINITY);
    EXPECT_TRUE(std::isnan(radius("nan")));
    // The f suffix matters: the double 0.1 differs from the nearest float, so comparing with it
    // would fail.
    EXPECT_EQ(radius("0.1"), 0.1f);
    EXPECT_EQ(radius("3.4028235e38"), 3.4028235e38f);  // FLT_MAX itself stays finite
    EXPECT_EQ(radius("-5.0"), -5.0f);
}

TEST(ConfigDocument, ArrayFormTakesValuesByPosition) {
    // Fields past the end of the array keep their defaults, here 25 and 100.0.
    Config c = read_ok("kill_experience = [\"ranged\"]\n");
    EXPECT_EQ(c.kill_experience, (KillExperienceConfig{"ranged", 25, 100.0f}));
    // Values beyond the last field are ignored whatever their kind: the fourth one here is a
    // table, and a string takes that place in the chat array below.
    c = read_ok("kill_experience = [\"none\", 10, 20.0, { anything = 1 }]\n");
    EXPECT_EQ(c.kill_experience, (KillExperienceConfig{"none", 10, 20.0f}));
    c = read_ok("chat = [false, 100.0, 3, \"ignored\"]\nauthority = [0]\n");
    EXPECT_EQ(c.chat, (ChatConfig{false, 100.0f, 3}));
    EXPECT_EQ(c.authority, (AuthorityConfig{0, true}));
    // Optional fields take a position as well, so reaching world_snapshot_path requires a value
    // for save_game_path, even an empty one.
    c = read_ok("persistence = [\"\", \"snap.bin\"]\n");
    EXPECT_EQ(c.persistence.save_game_path, "");
    EXPECT_EQ(c.persistence.world_snapshot_path, "snap.bin");
}

TEST(ConfigDocument, FullReportShowsLineColumnAndCarets) {
    // Columns count from 1, and a bad value is marked at the value itself. "max_players = " has 14
    // characters, so 70000 starts at column 15 and gets five carets, one per digit.
    EXPECT_EQ(read_error("[server]\nmax_players = 70000\n"), "TOML parse error at line 2, column 15\n"
                                                             "  |\n"
                                                             "2 | max_players = 70000\n"
                                                             "  |               ^^^^^\n"
                                                             "invalid value: integer `70000`, expected u16\n");
    // For an unknown key the marker covers the key and not its value.
    EXPECT_EQ(read_error("[server]\nport = 1\n"), "TOML parse error at line 2, column 1\n"
                                                  "  |\n"
                                                  "2 | port = 1\n"
                                                  "  | ^^^^\n"
                                                  "unknown field `port`, expected `bind_addr` or `max_players`\n");
    EXPECT_EQ(read_error("\n\n\n\n\n\n\n\n\n[servers]\n"),
              "TOML parse error at line 10, column 2\n"
              "   |\n"
              "10 | [servers]\n"
              "   |  ^^^^^^^\n"
              "unknown field `servers`, expected one of `server`, `interest`, `authority`, `persistence`, "
              "`logging`, `gameplay`, `presentation`, `chat`, `kill_experience`, `query`, `identity`, `registry`, "
              "`admin`, `quests`, `globals`, `network`\n");
}

// The documents hold a repeated key, a repeated section and a missing value. Only the frame of the
// report is checked, so the wording of syntax errors may change without breaking this test.
TEST(ConfigDocument, SyntaxErrorsCarryTheirPosition) {
    for (const char* doc :
         {"[server]\nmax_players = 1\nmax_players = 2\n", "[server]\n[server]\n", "[server]\nbind_addr = \n"}) {
        const std::string report = read_error(doc);
        EXPECT_TRUE(report.starts_with("TOML parse error at line ")) << report;
        EXPECT_NE(report.find("\n  | "), std::string::npos) << report;
        EXPECT_NE(report.find('^'), std::string::npos) << report;
    }
}

struct ReasonCase {
    const char* doc;
    const char* reason;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ReasonCase. label reduces the document to letters, digits and underscores, which keeps its
// line feeds out of the printed parameter.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << testing::label(c.doc); }

class ConfigReadingErrors : public ::testing::TestWithParam<ReasonCase> {};

// The reason is compared as a whole line, so the order of the listed field names counts too. Rows
// with two faults also settle which of them is reported.
TEST_P(ConfigReadingErrors, ReportsTheFirstFaultInDocumentOrder) {
    EXPECT_EQ(reason_of(read_error(GetParam().doc)), GetParam().reason) << GetParam().doc;
}

// A value of the right kind but out of range is an "invalid value", as 65536 is for u16; another
// kind is an "invalid type", as 8.0 is. Two known names are joined by "or", while three or more
// follow "one of". Dates are reported as maps. A [[globals]] header makes an array whose first
// element is a map, so that map lands on the first field and is refused as a boolean. In the row
// with [server.limits] at the end, bogus stands earlier and is reported, although the server
// section was opened first.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReadingErrors,
    ::testing::Values(
        // Undefined names; key lists in record order.
        ReasonCase{"[interest]\nradius = 1\n", "unknown field `radius`, expected `exterior_radius_meters`"},
        ReasonCase{
            "[chat]\nEnabled = true\n",
            "unknown field `Enabled`, expected one of `enabled`, `proximity_radius_units`, `rate_limit_per_10s`"},
        ReasonCase{"[registry]\ninterval = 5\n",
                   "unknown field `interval`, expected one of `announce`, `base_url`, `token`, `public_address`, "
                   "`heartbeat_secs`"},
        ReasonCase{"[server]\nMax_Players = 1\n", "unknown field `Max_Players`, expected `bind_addr` or `max_players`"},
        ReasonCase{"[server.limits]\nx = 1\n", "unknown field `limits`, expected `bind_addr` or `max_players`"},
        ReasonCase{"[Server]\n",
                   "unknown field `Server`, expected one of `server`, `interest`, `authority`, `persistence`, "
                   "`logging`, `gameplay`, `presentation`, `chat`, `kill_experience`, `query`, `identity`, "
                   "`registry`, `admin`, `quests`, `globals`, `network`"},
        // Wrong kinds and ranges.
        ReasonCase{"[server]\nmax_players = 65536\n", "invalid value: integer `65536`, expected u16"},
        ReasonCase{"[server]\nmax_players = -1\n", "invalid value: integer `-1`, expected u16"},
        ReasonCase{"[server]\nmax_players = 8.0\n", "invalid type: floating point `8.0`, expected u16"},
        ReasonCase{"[server]\nbind_addr = 27015\n", "invalid type: integer `27015`, expected a string"},
        ReasonCase{"[authority]\nstall_seconds = -1\n", "invalid value: integer `-1`, expected u64"},
        ReasonCase{"[gameplay]\npings_enabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        ReasonCase{"[chat]\nrate_limit_per_10s = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        ReasonCase{"[chat]\nproximity_radius_units = true\n", "invalid type: boolean `true`, expected f32"},
        ReasonCase{"[kill_experience]\nshare_percent = 256\n", "invalid value: integer `256`, expected u8"},
        ReasonCase{"[logging]\nfile_path = 5\n", "invalid type: integer `5`, expected path string"},
        ReasonCase{"[query]\ntags = [\"pve\", 1]\n", "invalid type: integer `1`, expected a string"},
        ReasonCase{"[query]\ntags = \"pve\"\n", "invalid type: string \"pve\", expected a sequence"},
        ReasonCase{"[query]\nname = [\"x\"]\n", "invalid type: sequence, expected a string"},
        ReasonCase{"[query]\nname = { a = 1 }\n", "invalid type: map, expected a string"},
        ReasonCase{"[query]\nname = 1979-05-27\n", "invalid type: map, expected a string"},
        ReasonCase{"[quests]\nallowed_types = [1, 256]\n", "invalid value: integer `256`, expected u8"},
        // A whole section of the wrong kind.
        ReasonCase{"server = 5\n", "invalid type: integer `5`, expected struct ServerConfig"},
        ReasonCase{"query = \"x\"\n", "invalid type: string \"x\", expected struct QueryConfig"},
        ReasonCase{"globals = 1.5\n", "invalid type: floating point `1.5`, expected struct GlobalsConfig"},
        ReasonCase{"chat = 1979-05-27T07:32:00Z\n", "invalid type: map, expected struct ChatConfig"},
        // The array form refuses its values like the table form.
        ReasonCase{"[[globals]]\nenabled = true\n", "invalid type: map, expected a boolean"},
        ReasonCase{"gameplay = [1]\n", "invalid type: integer `1`, expected a string"},
        // Document order, not name order: of two faults the earlier one counts.
        ReasonCase{"[server]\nmax_players = 8.0\n[admin]\nbogus = 1\n",
                   "invalid type: floating point `8.0`, expected u16"},
        ReasonCase{"[server]\nmax_players = -1\nbind_addr = 5\n", "invalid value: integer `-1`, expected u16"},
        // A section continued further down is still read in document order.
        ReasonCase{"[server]\n[admin]\nbogus = 1\n[server.limits]\n",
                   "unknown field `bogus`, expected one of `password_hash`, `max_password_attempts`, "
                   "`password_lockout_secs`, `account_ids`"},
        ReasonCase{"[admin]\n[server]\nmax_players = 8.0\n[admin.extra]\n",
                   "invalid type: floating point `8.0`, expected u16"},
        ReasonCase{"zeta = 1\nalpha = 2\n",
                   "unknown field `zeta`, expected one of `server`, `interest`, `authority`, `persistence`, "
                   "`logging`, `gameplay`, `presentation`, `chat`, `kill_experience`, `query`, `identity`, "
                   "`registry`, `admin`, `quests`, `globals`, `network`"}));

}  // namespace
}  // namespace vyr::server
