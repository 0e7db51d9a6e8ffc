// What the query profile advertises: normalised texts and tags, the icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "frontend/query_service.hpp"
#include "log/log.hpp"
#include "tests/temp_dir.hpp"

namespace vyr::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TextCase {
    std::string configured;
    std::string expected;
};

// Control characters are dropped, not replaced by a space, so "Bad\tname" becomes "Badname". A
// name with nothing left falls back to the default. The limit is 64 bytes, not characters: 63
// letters and a two-byte é make 65, and the cut backs up to 63 instead of splitting it. As the cut
// comes after trimming, 62 letters followed by two spaces and an x keep the two spaces.
TEST(QueryProfileText, ServerName) {
    const std::string eacute = "\xC3\xA9";
    const std::vector<TextCase> cases = {
        {"", "Duskmere server"},
        {" \t\n ", "Duskmere server"},
        {"\x01\x7F", "Duskmere server"},
        {"  My server  ", "My server"},
        {"Bad\tname\r\n", "Badname"},
        {"C1\xC2\x85here", "C1here"},              // U+0085 is a control character
        {"\xE3\x80\x80Wide\xE3\x80\x80", "Wide"},  // ideographic space is trimmed
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + eacute, std::string(63, 'a')},  // the 64th byte inside the é
        {std::string(62, 'a') + eacute + "  x", std::string(62, 'a') + eacute},
        {std::string(62, 'a') + "  x", std::string(62, 'a') + "  "},  // cut after trimming
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_server_name(c.configured), c.expected) << c.configured;
}

// Unlike the server name, an empty description stays empty. Tabs and carriage returns are dropped
// while inner line feeds survive, and the limit is 512 bytes.
TEST(QueryProfileText, DescriptionKeepsLineFeedsOnly) {
    const std::vector<TextCase> cases = {
        {"", ""},
        {"  line one\nline\ttwo\r\n  ", "line one\nlinetwo"},
        {"\n\nbody\n\n", "body"},  // line feeds are white space when trimming
        {std::string(600, 'd'), std::string(512, 'd')},
        {std::string(508, ' ') + "ok", "ok"},  // trimmed before it is cut
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_description(c.configured), c.expected) << c.configured;
}

// The limit counts bytes. The euro sign takes three, so "a" plus the sign needs 4; with a limit of
// 3 the cut falls inside the sign and backs up to "a".
TEST(QueryProfileText, TruncateOwnedNeverSplitsACharacter) {
    const std::string euro = "\xE2\x82\xAC";
    EXPECT_EQ(truncate_owned("abc", 3), "abc");
    EXPECT_EQ(truncate_owned("abcd", 3), "abc");
    EXPECT_EQ(truncate_owned("a" + euro, 3), "a");
    EXPECT_EQ(truncate_owned("a" + euro, 4), "a" + euro);
    EXPECT_EQ(truncate_owned(euro, 0), "");
}

// Letters are lowered, and a run of other characters such as spaces, underscores or punctuation
// becomes one hyphen: "a - b" and "a__b" both give "a-b". Hyphens at the edges are trimmed before
// the cut to 24, so a cut may leave one at the end. Empty and repeated tags do not use up one of
// the eight places: in the last case T1 repeats t1, and t8 still fits.
TEST(QueryProfileTags, NormalisedDistinctAndAtMostEight) {
    struct Case {
        std::vector<std::string> configured;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"PvE", "pve"}, {"pve"}},
        {{"  Co-op   Survival!! "}, {"co-op-survival"}},
        {{"!!!", "---", "", "ok"}, {"ok"}},
        {{"a--b", "a__b", "a - b"}, {"a-b"}},
        {{"--Lead", "a  b", "PvE!!", "UPPER_case9", "!!!"}, {"lead", "a-b", "pve", "upper-case9"}},
        {{"\xC3\x84rger"}, {"\xC3\xA4rger"}},          // Ärger
        {{"\xC4\xB0stanbul"}, {"i\xCC\x87stanbul"}},   // İ lowers to i and a combining dot
        {{"\xCE\xA3\xCE\xA3"}, {"\xCF\x83\xCF\x83"}},  // Σ lowers per character
        {{"\xE2\x85\xA0-2"}, {"\xE2\x85\xB0-2"}},      // Ⅰ (a letter number)
        {{"x\xF0\x9F\x98\x80y"}, {"x-y"}},             // an emoji is a separator
        {{"abcdefghijklmnopqrstuvwxyz"}, {"abcdefghijklmnopqrstuvwx"}},
        {{"abcdefghijklmnopqrstuvw-yz"}, {"abcdefghijklmnopqrstuvw-"}},  // cut after the hyphens were trimmed
        {{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"},
         {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
        {{"t1", "T1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}, {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_tags(c.configured), c.expected) << ::testing::PrintToString(c.configured);
}

// A PNG header: signature, IHDR chunk length and type, width and height.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, std::size_t size = 33) {
    // Sixteen fixed bytes: the eight-byte signature, the chunk length 13 in big-endian order, and
    // the chunk type.
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const auto v : {width, height}) {
        // PNG stores numbers most significant byte first, so 100 is written as 0, 0, 0, 100.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // Signature, length, type and both dimensions take 24 bytes, and max() keeps a smaller size
    // from cutting into them. The default of 33 covers the signature and one whole IHDR chunk, 8 +
    // 4 + 4 + 13 + 4, with zeros after the height.
    bytes.resize(std::max(size, bytes.size()), 0);
    return bytes;
}

// The size limit is checked first: 40000 bytes of x are refused for their size, not for lacking a
// signature. The dimensions come last, and a zero side is refused with the same text as one that
// is too large.
TEST(QueryIconCheck, RefusalsInTheirOrderWithTheirTexts) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string error;  // empty: accepted
    };
    auto gif = png(1, 1);
    // Overwrites just the first six signature bytes; the rest is still a good header, so the
    // signature alone causes the refusal.
    std::copy_n("GIF89a", 6, gif.begin());
    auto no_ihdr = png(1, 1);
    // Index 12 is the first letter of the chunk type, after eight signature bytes and four length
    // bytes.
    no_ihdr[12] = 'X';
    auto short_png = png(1, 1);
    // The height occupies bytes 20 to 23, so 23 bytes lack its last one. The "smallest" case, with
    // 24, is accepted.
    short_png.resize(23);
    // The height 0x80000000 would turn negative in a signed 32-bit integer; the expected text
    // shows it must be treated as unsigned.
    const std::vector<Case> cases = {
        {"largest", png(100, 100, 32768), ""},
        {"one too large", png(1, 1, 32769), "is 32769 bytes, over the 32768 byte limit"},
        {"too large and not a png", std::vector<std::uint8_t>(40000, 'x'), "is 40000 bytes, over the 32768 byte limit"},
        {"23 bytes", short_png, "is a malformed PNG"},
        {"gif", gif, "is not a PNG"},
        {"no IHDR", no_ihdr, "is a malformed PNG"},
        {"too wide", png(101, 50), "is 101x50, over the 100x100 limit"},
        {"zero width", png(0, 50), "is 0x50, over the 100x100 limit"},
        {"huge height", png(1, 0x80000000u), "is 1x2147483648, over the 100x100 limit"},
        {"smallest", png(1, 1, 24), ""},
    };
    for (const auto& c : cases) {
        const auto checked = check_icon(c.bytes);
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed text only when the check fails, which is when
            // there is an error to read.
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << fmt::format("{}", checked.error());
        } else {
            ASSERT_FALSE(checked.has_value()) << c.name;
            EXPECT_EQ(fmt::format("{}", checked.error()), c.error) << c.name;
        }
    }
}

TEST(QueryIconCheck, HashIsTheFirstEightDigestBytesLittleEndian) {
    const auto bytes = png(16, 16);
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    std::uint64_t expected = 0;
    // Digest byte 0 lands in the lowest eight bits: a digest starting 01 02 followed by zeros
    // would give 0x0201. The widening comes before the shift because a promoted int is too narrow
    // for shifts of up to 56.
    for (int i = 0; i < 8; ++i) expected |= std::uint64_t{digest[i]} << (8 * i);
    const auto icon = check_icon(bytes);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->hash, expected);
    // The accepted icon carries the file's bytes unchanged.
    EXPECT_EQ(icon->bytes, bytes);
}

// temp must stay declared before dir, whose initialiser reads its path.
struct IconFiles : ::testing::Test {
    testing::TempDir temp;
    const std::filesystem::path dir = temp.path();
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before load_icon reads it.
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
};

TEST_F(IconFiles, RelativePathIsTakenInTheConfigurationDirectory) {
    write("icon.png", png(64, 64));
    log::Capture capture;
    const auto icon = load_icon("icon.png", dir);
    ASSERT_TRUE(icon.has_value());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& line = records[0];
    EXPECT_EQ(line.message, "loaded server query icon");
    // 33 is the default size that png() pads to.
    EXPECT_EQ(line.field("bytes"), "33");
    // The log shows the hash as 16 hex digits with leading zeros.
    EXPECT_EQ(line.field("hash"), fmt::format("{:016x}", icon->hash));
    EXPECT_EQ(line.field("path"), (dir / "icon.png").string());
}

TEST_F(IconFiles, RefusedIconIsLoggedAndLeftOut) {
    write("big.png", png(1, 1, 100'000));
    log::Capture capture;
    // The path already includes the directory, so no configuration directory is passed.
    EXPECT_FALSE(load_icon((dir / "big.png").string(), std::nullopt));
    EXPECT_FALSE(load_icon("missing.png", dir));
    EXPECT_FALSE(load_icon(dir.string(), std::nullopt));  // a directory cannot be read as a file
    const auto records = capture.records();
    // One record for each refusal, in the order of the calls; the indexes below rely on that.
    ASSERT_EQ(records.size(), 3u);
    // Cutting at " path=" leaves the level, target and message, which are the same for the three
    // refusals; the differing error field is checked separately.
    for (const auto& r : records)
        EXPECT_EQ(r.text().substr(0, r.text().find(" path=")),
                  "WARN vyr_server::query: server query icon rejected; advertising no icon");
    EXPECT_EQ(records[0].field("error"), "is 100000 bytes, over the 32768 byte limit");
    // This text and the next come from the operating system's error codes 2 and 21, so they depend
    // on the platform.
    EXPECT_EQ(records[1].field("error"), "could not be read: No such file or directory (os error 2)");
    EXPECT_EQ(records[2].field("error"), "could not be read: Is a directory (os error 21)");
}

}  // namespace
}  // namespace vyr::server
