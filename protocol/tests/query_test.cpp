/*
 * Checks the query codec at the byte level: requests are built by hand and decoded, responses are
 * encoded and picked apart, and both are compared with the field tables in layout. A message is an
 * 11-byte frame header followed by fields, each with a 2-byte tag, a 4-byte length and the value,
 * lowest byte first. request_frame and field build such input, while response_fields and
 * string_list take encoder output apart with ByteReader alone. The tests share no state.
 */
#include <gtest/gtest.h>

#include <map>

#include "protocol/query.hpp"
#include "protocol/query_layout.hpp"

namespace vyr::protocol::query {
namespace {

// The defaults give a valid request, so a refusal test passes just the part it wants wrong. Mind
// that frame takes the kind first and the version last.
Bytes request_frame(const Bytes& body, std::uint16_t version = 1, std::uint8_t kind = 1) {
    return frame(kind, body, version);
}

// The value follows a 6-byte header of tag and length: field(5, {6}) gives 5 0, 1 0 0 0, 6.
Bytes field(std::uint16_t tag, const Bytes& value) {
    Bytes out;
    write_u16(out, tag);
    write_u32(out, static_cast<std::uint32_t>(value.size()));
    write_raw(out, value);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The fields of a response frame by tag, checked against the frame header.
std::map<std::uint16_t, Bytes> response_fields(const Bytes& frame_bytes) {
    EXPECT_GE(frame_bytes.size(), frame_header_size);
    EXPECT_EQ(Bytes(frame_bytes.begin(), frame_bytes.begin() + 7), (Bytes{'V', 'Y', 'R', 'Q', 1, 0, 0x81}));
    ByteReader r(frame_bytes, 7);
    // The declared length has to cover all that follows the header, so a wrong count or trailing
    // bytes fail here.
    EXPECT_EQ(r.read_u32(), frame_bytes.size() - frame_header_size);
    std::map<std::uint16_t, Bytes> fields;
    while (r.ok() && r.remaining() > 0) {
        const std::uint16_t tag = r.read_u16();
        const std::uint32_t len = r.read_u32();
        Bytes value;
        for (std::uint32_t i = 0; i < len && r.ok(); ++i) value.push_back(r.read_u8());
        // The assignment below would overwrite an earlier value, so a tag written twice has to be
        // caught before it.
        EXPECT_FALSE(fields.contains(tag)) << tag;
        fields[tag] = value;
    }
    EXPECT_TRUE(r.ok());
    return fields;
}

// Reads a 2-byte count, then a 2-byte length and the bytes of each string: 1 0, 2 0, 'a' 'b' gives
// one string, "ab". Leftover bytes or a read past the end fail the test.
std::vector<std::string> string_list(const Bytes& value) {
    ByteReader r(value);
    const std::size_t n = r.read_u16();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = r.read_u16();
        std::string s;
        for (std::size_t k = 0; k < len; ++k) s += static_cast<char>(r.read_u8());
        out.push_back(s);
    }
    EXPECT_TRUE(r.ok() && r.remaining() == 0);
    return out;
}

TEST(QueryRequest, Decodes) {
    const auto empty = decode_query_request(request_frame({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (QueryRequest{1, 0, std::nullopt, std::nullopt}));

    Challenge challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
    const Bytes body = field(1, {3, 0, 0, 0}) + field(2, {1, 2, 3, 4, 5, 6, 7, 8}) + field(99, {1, 2, 3}) +
                       field(3, Bytes(challenge.begin(), challenge.end())) + field(1, {7, 0, 0, 0});
    // Version 7 is accepted here, while the refusals below turn down version 0. The two extra
    // bytes lie beyond the declared body length and are ignored.
    const auto full = decode_query_request(request_frame(body, 7) + Bytes{0xEE, 0xEE});  // bytes after the body
    ASSERT_TRUE(full.has_value()) << fmt::format("{}", full.error());
    EXPECT_EQ(full->version, 7);
    EXPECT_EQ(full->flags, 7u);  // the repeated tag wins
    EXPECT_EQ(full->icon_hash, 0x0807060504030201ull);
    EXPECT_EQ(full->challenge, challenge);

    // Exactly 65,536 bytes: one unknown field filling the body.
    const Bytes big = request_frame(field(50, Bytes(65536 - 11 - 6, 0)));
    // The size limit counts the whole message: 11 header bytes, 6 field header bytes and 65,519
    // value bytes. One byte more is refused in the next test.
    ASSERT_EQ(big.size(), 65536u);
    EXPECT_TRUE(decode_query_request(big).has_value());
}

TEST(QueryRequest, Refusals) {
    Bytes too_large = request_frame(field(50, Bytes(65536 - 11 - 6 + 1, 0)));
    Bytes bad_magic = request_frame({});
    bad_magic[0] = 'X';
    struct Case {
        Bytes input;
        std::string error;
    };
    // The expected texts pin the numbers in the errors as well as their kind. The magic is shown
    // as a little-endian number: 'X' 'Y' 'R' 'Q' is 0x51525958, or 1364351320. Fewer than 6 bytes
    // left in the body cannot hold a field header and count as too short, while a complete header
    // with too few value bytes is reported with its tag.
    const std::vector<Case> cases = {
        {too_large, "query message of 65537 bytes is too large"},
        {{}, "query message too short"},
        {Bytes{'V', 'Y', 'R', 'Q', 1, 0, 1, 0, 0, 0}, "query message too short"},
        {bad_magic, "bad query magic 1364351320"},
        {request_frame({}, 0), "invalid query protocol version 0"},
        {request_frame({}, 1, 0x81), "unexpected query kind 129"},
        {Bytes{'V', 'Y', 'R', 'Q', 1, 0, 1, 5, 0, 0, 0, 1, 2}, "query body declares 5 bytes but only 2 arrived"},
        {Bytes{'V', 'Y', 'R', 'Q', 1, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
         "query body declares 4294967295 bytes but only 0 arrived"},
        {request_frame(Bytes{1, 2, 3, 4, 5}), "query message too short"},
        {request_frame(field(1, {0, 0, 0, 0}) + Bytes{1, 2, 3, 4, 5}), "query message too short"},
        {request_frame(field(3, Bytes(32, 0)) + Bytes{1}), "query message too short"},
        {request_frame(Bytes{9, 0, 4, 0, 0, 0, 1, 2, 3}), "query tag 9 runs past the body"},
        {request_frame(Bytes{3, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "query tag 3 runs past the body"},
        {request_frame(field(3, Bytes(31, 0))), "query tag 3 has wrong length 31"},
        {request_frame(field(1, Bytes(8, 0))), "query tag 1 has wrong length 8"},
        {request_frame(field(2, Bytes(4, 0))), "query tag 2 has wrong length 4"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto r = decode_query_request(cases[i].input);
        ASSERT_FALSE(r.has_value()) << "case " << i;
        EXPECT_EQ(fmt::format("{}", r.error()), cases[i].error) << "case " << i;
    }
    // None of the cases above yields these two kinds, so their text is checked on errors made
    // directly.
    EXPECT_EQ(fmt::format("{}", QueryDecodeError::make(QueryDecodeErrorKind::InvalidUtf8, 3)),
              "query tag 3 is not valid UTF-8");
    EXPECT_EQ(fmt::format("{}", QueryDecodeError::make(QueryDecodeErrorKind::MissingField, 1)),
              "query response is missing tag 1");
}

TEST(QueryResponse, GoldenBytesOfAMinimalAnswer) {
    QueryResponse r;
    r.server_version = "0.1.0+protocol62";
    r.name = "N";
    r.difficulty = Difficulty::Survival;
    r.player_count = 2;
    r.max_players = 8;
    r.uptime_secs = 60;
    r.flags = 0x18;
    // Difficulty::Survival goes out as the single byte 6. The description was never set, yet tag 4
    // is still written with length 0.
    const Bytes body = field(1, {62, 0}) +
                       field(2, Bytes{'0', '.', '1', '.', '0', '+', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', '6', '2'}) +
                       field(3, {'N'}) + field(4, {}) + field(5, {6}) + field(6, {2, 0}) + field(7, {8, 0}) +
                       field(8, {60, 0, 0, 0, 0, 0, 0, 0}) + field(9, {0x18, 0, 0, 0});
    EXPECT_EQ(encode_query_response(r), frame(0x81, body));
}

TEST(QueryResponse, FieldsInOrderWithinLimits) {
    QueryResponse r;
    r.name = std::string(70, 'a');
    // This makes 65 bytes. Cutting at 64 would leave half of a two-byte character, so the whole
    // character goes and 63 bytes remain.
    r.server_version = std::string(63, 'v') + "\xC3\xA9";  // the 64th byte falls inside the character
    r.description = std::string(600, 'd');
    r.icon_hash = 0xABCDEF;
    // An oversized icon is left out whole, not cut like the texts; its hash in tag 10 is still
    // sent.
    r.icon = Bytes(40000, 1);
    for (int i = 0; i < 130; ++i) r.player_names.push_back(std::string(70, static_cast<char>('A' + i % 26)));
    r.player_avatar_urls.assign(130, std::string(600, 'u'));
    r.tags = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
    r.tags[0] = std::string(30, 't');
    r.server_key = PublicKey{};
    r.signature = Signature{};

    const Bytes encoded = encode_query_response(r);
    // Tags in order of appearance: 1 to 10, then 12, 18, 13, 16, 17; no icon.
    std::vector<std::uint16_t> order;
    // Steps over the frame header, then from field to field by 6 plus the length. Three of the
    // four length bytes are read, and the third is needed: tag 18 holds 2 + 128 * (2 + 512) =
    // 65,794 bytes, more than two bytes can express.
    for (std::size_t pos = 11; pos < encoded.size();) {
        const std::uint16_t tag = static_cast<std::uint16_t>(encoded[pos] | encoded[pos + 1] << 8);
        order.push_back(tag);
        pos += 6 + (encoded[pos + 2] | encoded[pos + 3] << 8 | encoded[pos + 4] << 16);
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 18, 13, 16, 17}));

    auto fields = response_fields(encoded);
    EXPECT_EQ(fields[3], Bytes(64, 'a'));
    EXPECT_EQ(fields[2], Bytes(63, 'v'));
    EXPECT_EQ(fields[4].size(), 512u);
    EXPECT_EQ(fields[10], (Bytes{0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0}));
    const auto names = string_list(fields[12]);
    ASSERT_EQ(names.size(), 128u);
    EXPECT_EQ(names[0], std::string(64, 'A'));
    const auto urls = string_list(fields[18]);
    ASSERT_EQ(urls.size(), 128u);
    EXPECT_EQ(urls[0].size(), 512u);
    const auto tags = string_list(fields[13]);
    EXPECT_EQ(tags, (std::vector<std::string>{std::string(24, 't'), "two", "three", "four", "five", "six", "seven",
                                              "eight"}));
    EXPECT_EQ(fields[16].size(), 32u);
    EXPECT_EQ(fields[17].size(), 64u);

    // A small icon is sent; avatars of another count than names are not.
    r.icon = Bytes(32768, 2);
    // That leaves 129 addresses for 130 names. Both would be clamped to 128, yet tag 18 is
    // missing, so the counts are compared before the lists are cut.
    r.player_avatar_urls.pop_back();
    fields = response_fields(encode_query_response(r));
    EXPECT_EQ(fields[11].size(), 32768u);
    EXPECT_FALSE(fields.contains(18));
    // Empty lists and absent optionals are left out.
    fields = response_fields(encode_query_response(QueryResponse{}));
    for (const std::uint16_t tag : {10, 11, 12, 13, 16, 17, 18}) EXPECT_FALSE(fields.contains(tag)) << tag;
}

// The description the reference is written from must be what the codec does:
// an answer with every field at its limit holds exactly the described tags in
// the described order, each value of the described width or within its
// limits; a bare answer holds exactly the fields described as always there.
TEST(QueryLayout, AnswerIsWhatTheDescriptionSays) {
    // Texts and lists go in above their limits and have to come out exactly at them. The icon
    // starts at its limit, since a larger one would be dropped and its field missing.
    QueryResponse full;
    full.server_version = std::string(server_version_limit + 9, 'v');
    full.name = std::string(name_limit + 9, 'n');
    full.description = std::string(description_limit + 9, 'd');
    full.icon_hash = 7;
    full.icon = Bytes(icon_limit, 1);
    full.player_names.assign(player_names_limit + 3, std::string(player_name_bytes_limit + 3, 'p'));
    full.player_avatar_urls.assign(player_names_limit + 3, std::string(avatar_url_bytes_limit + 3, 'u'));
    full.tags.assign(tags_limit + 3, std::string(tag_bytes_limit + 3, 't'));
    full.server_key = PublicKey{};
    full.signature = Signature{};

    // Returns pairs in order of appearance, which the map from response_fields would lose. The
    // frame header is skipped without a check.
    const auto fields_in_order = [](const Bytes& encoded) {
        std::vector<std::pair<std::uint16_t, Bytes>> out;
        ByteReader r(encoded, frame_header_size);
        while (r.ok() && r.remaining() > 0) {
            const std::uint16_t tag = r.read_u16();
            const std::uint32_t len = r.read_u32();
            Bytes value;
            for (std::uint32_t i = 0; i < len && r.ok(); ++i) value.push_back(r.read_u8());
            out.emplace_back(tag, std::move(value));
        }
        EXPECT_TRUE(r.ok());
        return out;
    };
    const auto written = fields_in_order(encode_query_response(full));
    // The loop indexes the description with the same i, so a different count has to end the test
    // first.
    ASSERT_EQ(written.size(), layout::answer_fields.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        const layout::Field& described = layout::answer_fields[i];
        const auto& [tag, value] = written[i];
        SCOPED_TRACE(described.name);
        EXPECT_EQ(tag, described.tag);
        // The kind of value decides which member applies: width is an exact size and limit the
        // most bytes of a text or image. For a list, limit holds per string and items caps their
        // number.
        switch (described.value) {
        case layout::Value::Number:
        case layout::Value::Raw: EXPECT_EQ(value.size(), described.width); break;
        case layout::Value::Text:
        case layout::Value::Png: EXPECT_EQ(value.size(), described.limit); break;
        case layout::Value::TextList: {
            const auto items = string_list(value);
            EXPECT_EQ(items.size(), described.items);
            for (const auto& item : items) EXPECT_EQ(item.size(), described.limit);
            break;
        }
        }
    }

    std::vector<std::uint16_t> always;
    for (const auto& f : layout::answer_fields)
        if (f.always) always.push_back(f.tag);
    std::vector<std::uint16_t> bare;
    for (const auto& [tag, value] : fields_in_order(encode_query_response(QueryResponse{}))) bare.push_back(tag);
    EXPECT_EQ(bare, always);
}

// Every described request field is read at its width and refused at another.
TEST(QueryLayout, RequestIsWhatTheDescriptionSays) {
    for (const layout::Field& described : layout::request_fields) {
        SCOPED_TRACE(described.name);
        ASSERT_TRUE(described.value == layout::Value::Number || described.value == layout::Value::Raw);
        // A 5 followed by zeros reads as the number 5 in little-endian order, and a raw value
        // shows it at index 0, so one input serves both kinds.
        Bytes value(described.width, 0);
        value[0] = 5;
        const auto read = decode_query_request(request_frame(field(described.tag, value)));
        ASSERT_TRUE(read.has_value());
        // Any one member holding the 5 is enough; which tag fills which member is checked in
        // QueryRequest.Decodes.
        const bool held = read->flags == 5 || read->icon_hash == 5 || (read->challenge && (*read->challenge)[0] == 5);
        EXPECT_TRUE(held);
        value.push_back(0);
        EXPECT_EQ(decode_query_request(request_frame(field(described.tag, value))).error().kind,
                  QueryDecodeErrorKind::BadFieldLength);
    }
}

TEST(QueryResponse, StringListCutsOnCharacterBoundaries) {
    // The arguments after the list are the most strings and the most bytes per string. The first
    // string has four bytes, and a cut at three would split its last character, so "ab" with
    // length 2 remains. The count is 2, for the strings written and not the three given.
    EXPECT_EQ(encode_string_list({"ab\xC3\xA9", "xyz", "dropped"}, 2, 3),
              (Bytes{2, 0, 2, 0, 'a', 'b', 3, 0, 'x', 'y', 'z'}));
    EXPECT_EQ(encode_string_list({}, 8, 24), (Bytes{0, 0}));
}

TEST(ServerIdText, LowerCaseHex) {
    EXPECT_EQ(ServerId{}.to_hex(), std::string(64, '0'));
    ServerId id{};
    // Setting the first and last byte shows that the text starts with byte 0 and that 0x0F keeps
    // its leading zero.
    id.bytes[0] = 0xAB;
    id.bytes[31] = 0x0F;
    EXPECT_EQ(id.to_hex(), "ab" + std::string(60, '0') + "0f");
}

TEST(ServerProof, SameMessageAsIdentity) {
    Challenge c{};
    // Different fill values make a swap of challenge and key in one of the two functions visible.
    c.fill(3);
    PublicKey k{};
    k.fill(4);
    EXPECT_EQ(query::server_proof_message(c, k), vyr::protocol::server_proof_message(c, k));
}

}  // namespace
}  // namespace vyr::protocol::query
