/*
 * Tests the shared building blocks of the wire format: header, strings, identifiers, booleans,
 * lists and their text forms. Reads go through a `ByteReader`, whose read calls return plain
 * values and leave failure in the reader. A test therefore reads first, then asks `ok()`,
 * `error()` or `finish()`, which turns the value and the reader's state into one result. Writers
 * append to a byte vector, so reusing one means clearing it first.
 */
#include <gtest/gtest.h>

#include "protocol/primitives.hpp"

namespace vyr::protocol {
namespace {

using K = DecodeErrorKind;

// Low byte first, as on the wire: 257 becomes 1, 1.
Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

TEST(Header, RefusalsInOrder) {
    struct Case {
        Bytes input;
        std::string error;
    };
    // The rows fix the order of checks: four magic bytes, their value, the 16-bit version, then
    // the kind byte. A wrong magic is reported even with no version behind it, and version 61 even
    // with no kind byte, while the right version without a kind is too short.
    const std::vector<Case> cases = {
        {{}, "message too short"},
        {{'V', 'Y', 'R'}, "message too short"},
        {{'X', 'Y', 'R', 'R'}, "bad magic [88, 89, 82, 82]"},
        {{'X', 'Y', 'R', 'R', 62}, "bad magic [88, 89, 82, 82]"},
        {{'V', 'Y', 'R', 'R', 62}, "message too short"},
        {{'V', 'Y', 'R', 'R', 61, 0}, "unsupported protocol version 61"},
        {{'V', 'Y', 'R', 'R', 63, 0, 1}, "unsupported protocol version 63"},
        {{'V', 'Y', 'R', 'R', 62, 0}, "message too short"},
    };
    for (const auto& c : cases) {
        const auto r = check_header(c.input, reliable_magic);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(fmt::format("{}", r.error()), c.error);
    }
    const Bytes ok{'V', 'Y', 'R', 'R', 62, 0, 23};
    // The value returned is the kind byte that follows the version.
    EXPECT_EQ(check_header(ok, reliable_magic).value(), 23);
    Bytes written;
    write_header(written, reliable_magic, 23);
    EXPECT_EQ(written, ok);
}

TEST(Strings, LengthLimitsAndUtf8) {
    struct Case {
        Bytes input;
        std::optional<std::string> value;
        std::string error;
    };
    Bytes s256 = le16(256);
    s256.insert(s256.end(), 256, 'a');
    Bytes s257 = le16(257);
    s257.insert(s257.end(), 257, 'a');
    // In the fourth row the length bytes 44, 1 mean 44 + 256 = 300. The limit is tested before the
    // available bytes, so it reports too long, while a length of 10 with three bytes present
    // reports too short.
    const std::vector<Case> cases = {
        {s256, std::string(256, 'a'), ""},
        {s257, std::nullopt, "string too long (257 bytes)"},
        {{10, 0, 'a', 'b', 'c'}, std::nullopt, "message too short"},
        {{44, 1, 'a', 'b', 'c'}, std::nullopt, "string too long (300 bytes)"},
        {{0, 0}, std::string(), ""},
        {{2, 0, 0xC3, 0x28}, std::nullopt, "string is not valid UTF-8"},
        {{3, 0, 0xED, 0xA0, 0x80}, std::nullopt, "string is not valid UTF-8"},
        {{1}, std::nullopt, "message too short"},
    };
    for (const auto& c : cases) {
        ByteReader r(c.input);
        // A failed read still returns a string, so the value means nothing until `finish` has
        // reported success.
        const std::string s = r.read_string();
        auto res = r.finish(std::string(s));
        if (c.value) {
            ASSERT_TRUE(res.has_value()) << fmt::format("{}", res.error());
            EXPECT_EQ(*res, *c.value);
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(fmt::format("{}", res.error()), c.error);
        }
    }
}

TEST(Strings, WriterClampsOnCharacterBoundary) {
    Bytes out;
    write_string(out, std::string(300, 'x'));
    EXPECT_EQ(out.size(), 2u + 256u);
    EXPECT_EQ(out[0] | (out[1] << 8), 256);

    // The text is 257 bytes, and a cut at 256 would keep 0xC3 without its second byte, which the
    // reader refuses as invalid UTF-8. The writer drops the whole character and keeps 255.
    std::string tricky(255, 'a');
    tricky += "\xC3\xA9";  // a two-byte character straddling the limit
    out.clear();
    write_string(out, tricky);
    EXPECT_EQ(out[0] | (out[1] << 8), 255);
    ByteReader r(out);
    EXPECT_EQ(r.read_string(), std::string(255, 'a'));
    EXPECT_TRUE(r.ok());
}

TEST(Identifiers, RoundTrip) {
    const SyncFormId form{"Example.esm", 0x1A2B};
    const auto ext = SyncCellId::exterior({"World.esm", 0x3C}, -3, 7);
    // The references cover both kinds, interior and exterior cells, and an absent as well as a
    // present trailing form.
    const std::vector<ReferenceIdentity> refs = {
        ReferenceIdentity::static_placed(form, SyncCellId::interior({"Base.esm", 1})),
        ReferenceIdentity::static_placed(form, ext, SyncFormId{"Base.esm", 2}),
        ReferenceIdentity::server_created(ServerRefId{9}, ext, SyncFormId{"Base.esm", 3}),
    };
    for (const auto& ref : refs) {
        Bytes out;
        write_reference_identity(out, ref);
        ByteReader r(out);
        // The read is evaluated as the argument, so `finish` sees any error it left behind.
        auto got = r.finish(r.read_reference_identity());
        ASSERT_TRUE(got.has_value()) << fmt::format("{}", got.error());
        EXPECT_EQ(*got, ref);
    }
    // The coordinates are the two ends of the signed 16-bit range.
    for (const auto& cell : {CellId::interior(FormId{5}), CellId::exterior(FormId{6}, -32768, 32767)}) {
        Bytes out;
        write_cell_id(out, cell);
        ByteReader r(out);
        EXPECT_EQ(r.finish(r.read_cell_id()).value(), cell);
    }
}

TEST(Identifiers, GoldenBytes) {
    Bytes out;
    write_sync_cell_id(out, SyncCellId::exterior({"A", 0x01020304}, -2, 3));
    // Kind 2 is exterior, then comes the name with its length, the id low byte first, -2 as FE FF,
    // and 3.
    EXPECT_EQ(out, (Bytes{2, 1, 0, 'A', 4, 3, 2, 1, 0xFE, 0xFF, 3, 0}));
}

TEST(Identifiers, Refusals) {
    struct Case {
        Bytes input;
        std::string error;
    };
    // The last row is a complete static reference, a 7-byte form and an 8-byte interior cell after
    // the kind, so its final 2 is read as the option tag of the trailing form.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0}, "unsupported cell kind 0"},
        {{3, 0, 0, 0, 0}, "unsupported cell kind 3"},
        {{1, 0, 0, 5, 0, 0, 0}, "form identity has an empty plugin name"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0}, "invalid server reference id 0"},
        {{7}, "unsupported reference identity kind 7"},
        {{1, 1, 0, 'P', 1, 0, 0, 0, 1, 1, 0, 'P', 1, 0, 0, 0, 2}, "unsupported option tag 2"},
    };
    // First two rows are cells; the rest reference identities.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ByteReader r(cases[i].input);
        if (i < 2) {
            (void)r.read_cell_id();
        } else {
            (void)r.read_reference_identity();
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(fmt::format("{}", r.error()), cases[i].error) << i;
    }
    // Eight zero bytes are a complete 64-bit id, so the refusal comes from the value 0 and not
    // from the length.
    const Bytes zero(8, 0);
    ByteReader r(zero);
    (void)read_player_id(r);
    EXPECT_EQ(fmt::format("{}", r.error()), "invalid player id 0");
}

// Both readers get the same byte 7: one takes nonzero as true, the other refuses values besides 0
// and 1 with the option tag error.
TEST(Bools, LenientAndStrict) {
    const Bytes seven{7};
    ByteReader lenient(seven);
    EXPECT_TRUE(lenient.read_bool_lenient());
    EXPECT_TRUE(lenient.ok());
    ByteReader strict(seven);
    (void)strict.read_bool_strict();
    EXPECT_EQ(fmt::format("{}", strict.error()), "unsupported option tag 7");
}

TEST(TextForms, IdentifiersAndEnums) {
    // Ids print as eight upper-case hex digits with leading zeros, coordinates as signed decimals.
    EXPECT_EQ(to_string(SyncFormId{"Example", 0x1A2B}), "Example:00001A2B");
    EXPECT_EQ(to_string(SyncCellId::exterior({"W", 1}, -1, 2)), "exterior:W:00000001:-1:2");
    EXPECT_EQ(to_string(SyncCellId::interior({"C", 0xABCDEF12})), "interior:C:ABCDEF12");
    EXPECT_EQ(difficulty_from_str("normal").value(), Difficulty::Normal);
    // Names must match exactly, with no case folding or trimming. The error quotes the input with
    // control characters escaped, so a newline cannot break up the message.
    EXPECT_EQ(difficulty_from_str("Normal").error(),
              "unknown difficulty \"Normal\", expected one of: very_easy, easy, normal, hard, very_hard, survival");
    EXPECT_FALSE(difficulty_from_str(" normal").has_value());
    EXPECT_EQ(visibility_scope_from_str("everyone").value(), VisibilityScope::Everyone);
    EXPECT_EQ(visibility_scope_from_str("all\n").error(),
              "unknown visibility scope \"all\\n\", expected one of: off, party, everyone");
}

TEST(Lists, ForgedCountDoesNotOverAllocate) {
    Bytes input = le16(65535);
    input.push_back(1);
    ByteReader r(input);
    // The 4 is the size of the 32-bit value each item reads. With one byte left not even one item
    // fits, while reserving for the claimed count would take 65535 * 4 = 262140 bytes.
    auto items = r.read_list(4, [](ByteReader& rr) { return rr.read_u32(); });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(fmt::format("{}", r.error()), "message too short");
    // Capacity is checked because the size would look the same if a large reservation had been
    // made and left empty.
    EXPECT_LE(items.capacity(), 1u);
}

}  // namespace
}  // namespace vyr::protocol
