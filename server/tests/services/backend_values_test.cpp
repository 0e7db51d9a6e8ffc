// URL building, answer reading and body building of the two backend calls.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/attestation_key.hpp"
#include "services/http_client.hpp"
#include "services/registry_announcer.hpp"

namespace vyr::server {
namespace {

// Every base is expected to be trimmed of white space and trailing slashes before the test for an
// existing "/api/v1" ending. That ending is matched with its exact case and version: "/API/V1" and
// "/x/api/v2" count as ordinary path parts and get the prefix appended after them. Both URL
// builders run over the same table, so a change to the shared rule has to hold for the heartbeat
// and the key call alike.
TEST(BackendUrl, ApiPrefixIsAddedOnlyWhenMissing) {
    const struct {
        std::string_view base, heartbeat, key;
    } cases[] = {
        {"https://backend.test", "https://backend.test/api/v1/servers/heartbeat",
         "https://backend.test/api/v1/kernel/attestation-key"},
        {"https://backend.test///", "https://backend.test/api/v1/servers/heartbeat",
         "https://backend.test/api/v1/kernel/attestation-key"},
        {"https://backend.test/api/v1", "https://backend.test/api/v1/servers/heartbeat",
         "https://backend.test/api/v1/kernel/attestation-key"},
        {"  https://backend.test/api/v1/ \n", "https://backend.test/api/v1/servers/heartbeat",
         "https://backend.test/api/v1/kernel/attestation-key"},
        {"https://backend.test/API/V1", "https://backend.test/API/V1/api/v1/servers/heartbeat",
         "https://backend.test/API/V1/api/v1/kernel/attestation-key"},
        {"https://backend.test/x/api/v2", "https://backend.test/x/api/v2/api/v1/servers/heartbeat",
         "https://backend.test/x/api/v2/api/v1/kernel/attestation-key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(heartbeat_url(c.base), c.heartbeat) << c.base;
        EXPECT_EQ(attestation_key_url(c.base, ""), c.key) << c.base;
    }
}

// The first argument is the key service's own base and the second the registry's. A base of
// nothing but white space counts as not set, so " \t" must give way to the registry base rather
// than yield a URL without a host.
TEST(BackendUrl, KeyUrlFallsBackToTheRegistryBase) {
    EXPECT_EQ(attestation_key_url(" \t", "https://registry.test"),
              "https://registry.test/api/v1/kernel/attestation-key");
    // When both are given the first one wins, and it goes through the same normalisation, so its
    // trailing "/api/v1/" is not doubled.
    EXPECT_EQ(attestation_key_url("https://id.test/api/v1/", "https://registry.test"),
              "https://id.test/api/v1/kernel/attestation-key");
    // With both blank there is no URL at all. The result is an empty optional, which callers must
    // test before use.
    EXPECT_EQ(attestation_key_url("", "  "), std::nullopt);
}

TEST(BackendUrl, TrimsUnicodeWhiteSpace) {
    // The escapes are UTF-8 for the no-break space (U+00A0), the ideographic space (U+3000) and
    // the thin space (U+2009). Trimming therefore has to step over whole multi-byte characters; a
    // bytewise isspace loop would leave them in place.
    EXPECT_EQ(trim_white_space("\xC2\xA0\t x \xE3\x80\x80\xE2\x80\x89"), "x");
    // White space between other characters stays.
    EXPECT_EQ(trim_white_space("a b"), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is no white space
}

// The bounds are 15 seconds and 365 days. The largest case is the maximum of a signed 64-bit
// integer; passed on unclamped it would overflow as soon as a clock value is added to it or it is
// converted to a finer unit. It must come out as 31,536,000 seconds.
TEST(HeartbeatSettings, IntervalIsClampedBeforeItReachesATimer) {
    const struct {
        std::uint64_t secs;
        long long expected;
    } cases[] = {{0, 15}, {5, 15}, {15, 15}, {60, 60}, {9'223'372'036'854'775'807ULL, 365LL * 24 * 3600}};
    for (const auto& c : cases) EXPECT_EQ(heartbeat_interval(c.secs).count(), c.expected) << c.secs;
}

TEST(HeartbeatSettings, RefusalsAndTrimming) {
    // The fields are, in order, the on/off switch, base URL, token, public address and interval in
    // seconds. The white space around URL and token stands for what a hand-edited configuration
    // may hold; a newline left in the token would end up in a request header. The 5 lies below the
    // lower bound and comes back as 15.
    RegistryConfig options{true, " https://backend.test/ ", "\ttoken \n", "", 5};
    auto settings = heartbeat_settings(options, "10.0.0.1:27015");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->url, "https://backend.test/api/v1/servers/heartbeat");
    EXPECT_EQ(settings->token, "token");
    // The public address is empty here, so the address handed in by the caller is announced.
    EXPECT_EQ(settings->address, "10.0.0.1:27015");
    EXPECT_EQ(settings->interval.count(), 15);

    // A configured public address takes precedence over the caller's address and is trimmed as
    // well.
    options.public_address = "  play.example.test:27015 ";
    EXPECT_EQ(heartbeat_settings(options, "10.0.0.1:27015")->address, "play.example.test:27015");

    // Each row isolates one reason. The first is complete except for the switch, so only the
    // switch can refuse it. The last lacks both URL and token and expects NoBaseUrl, which fixes
    // the order of the checks: URL before token.
    const struct {
        RegistryConfig options;
        AnnounceRefusal refusal;
    } refusals[] = {
        {{false, "https://b.test", "t", "", 60}, AnnounceRefusal::Off},
        {{true, "  ", "t", "", 60}, AnnounceRefusal::NoBaseUrl},
        {{true, "https://b.test", " \n", "", 60}, AnnounceRefusal::NoToken},
        {{true, "", "", "", 60}, AnnounceRefusal::NoBaseUrl},
    };
    for (const auto& r : refusals) {
        auto refused = heartbeat_settings(r.options, "127.0.0.1:1");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), r.refusal);
    }
}

// Builds a context with fixed values for the body tests. The name holds quotes and the description
// a newline so that JSON escaping is exercised. Changing a value here means changing the golden
// text below too.
AnnouncerContext sample_context(std::size_t online, bool with_key) {
    auto profile = std::make_shared<HeartbeatProfile>();
    profile->name = "Night \"Owls\"";
    profile->description = "line one\nline two";
    profile->difficulty = protocol::Difficulty::VeryHard;
    profile->is_public = true;
    profile->player_slots = 8;
    profile->server_version = server_version_text();
    profile->tags = {"pve", "co-op"};
    if (with_key) {
        protocol::ServerId key{};
        // The cast keeps the low eight bits, so the bytes wrap: index 28 gives 252 (fc), index 29
        // gives 261, stored as 05, and index 31 gives 279, stored as 17. All 32 bytes differ,
        // which makes a swapped or dropped byte visible in the hex text.
        for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 9);
        profile->server_key = key;
    }
    return {"127.0.0.1:27015", profile, std::make_shared<std::atomic<std::size_t>>(online)};
}

// The body is compared as text, not as parsed JSON, so key order, spacing and escaping are all
// pinned. Byte order puts capitals before small letters, hence "playerSlots" before
// "playersOnline". The raw strings keep the backslashes, so the expected newline is the two
// characters of a JSON escape. A new protocol or server version has to be updated here as well.
TEST(HeartbeatBody, GoldenCompactBodyWithKeysInByteOrder) {
    EXPECT_EQ(server_version_text(), "0.1.0+protocol62");
    EXPECT_EQ(heartbeat_body(sample_context(3, true), "play.test:1"),
              R"({"address":"play.test:1","description":"line one\nline two","difficulty":"very_hard",)"
              R"("isPublic":true,"name":"Night \"Owls\"","playerSlots":8,"playersOnline":3,"protocolVersion":62,)"
              R"("serverKey":"0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17",)"
              R"("serverVersion":"0.1.0+protocol62","tags":["pve","co-op"]})");
}

TEST(HeartbeatBody, NoKeyWithoutIdentityAndOnlineCountCapped) {
    // 70,000 does not fit in 16 bits. It must saturate at 65,535; a plain narrowing cast would
    // wrap and report 4,464 players.
    const auto body = nlohmann::json::parse(heartbeat_body(sample_context(70'000, false), "a:1"));
    // The field must be absent altogether, not present as null or as an empty string.
    EXPECT_FALSE(body.contains("serverKey"));
    EXPECT_EQ(body["playersOnline"], 65'535);
    EXPECT_EQ(body["tags"], nlohmann::json::array({"pve", "co-op"}));
}

TEST(HeartbeatBody, ReadsThePlayerCountAtEachBuild) {
    AnnouncerContext context = sample_context(0, false);
    // The context exposes the counter as read-only. The cast gives the test a writable pointer to
    // the same shared object, so the later store is seen through the context without rebuilding
    // it.
    auto counter = std::const_pointer_cast<std::atomic<std::size_t>>(context.player_count);
    EXPECT_EQ(nlohmann::json::parse(heartbeat_body(context, "a:1"))["playersOnline"], 0);
    counter->store(4);
    EXPECT_EQ(nlohmann::json::parse(heartbeat_body(context, "a:1"))["playersOnline"], 4);
}

// Shorthand for a response as the readers receive it. A `body_error` means that the status arrived
// but the body could not be taken in, so status and error can both be present.
HttpResponse answer(long status, std::string body, std::optional<std::string> body_error = std::nullopt) {
    return {status, std::move(body), std::move(body_error)};
}

// The status is judged before the body: the 401 row carries a valid "listed" answer and must still
// fail. Both 200 and 204 have their body read, unknown fields are ignored, and a redirect is an
// error like other unexpected statuses. In the last row the body error has to be reported instead
// of a parse failure on the empty body.
TEST(HeartbeatAnswer, OutcomesOfEachAnswer) {
    const struct {
        HttpResponse response;
        std::optional<bool> listed;
        std::string error_prefix;
    } cases[] = {
        {answer(200, R"({"listed":true})"), true, ""},
        {answer(204, R"({"listed":false,"extra":[1]})"), false, ""},
        {answer(401, R"({"listed":true})"), std::nullopt, "the backend rejected this server's token"},
        {answer(503, ""), std::nullopt, "the backend answered 503 Service Unavailable"},
        {answer(302, ""), std::nullopt, "the backend answered 302 Found"},
        {answer(200, "not json"), std::nullopt, "the backend's answer could not be read: [json.exception.parse_error"},
        {answer(200, R"({"other":1})"), std::nullopt, "the backend's answer could not be read: missing field `listed`"},
        {answer(200, R"({"listed":"yes"})"), std::nullopt, "the backend's answer could not be read: field `listed`"},
        {answer(200, "[true]"), std::nullopt, "the backend's answer could not be read: expected a JSON object"},
        {answer(200, "", "the answer is larger than 65536 bytes"), std::nullopt,
         "the backend's answer could not be read: the answer is larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto outcome = read_heartbeat_answer(c.response);
        // This asks whether a listing is expected, not whether it is true. The row expecting false
        // also takes this branch, and the value is compared below.
        if (c.listed) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on an outcome that holds a value.
            ASSERT_TRUE(outcome.has_value()) << c.response.body << " " << outcome.error();
            EXPECT_EQ(*outcome, *c.listed);
        } else {
            ASSERT_FALSE(outcome.has_value()) << c.response.body;
            // Only the start is compared, because the JSON library words the rest of its parse
            // errors itself.
            EXPECT_TRUE(outcome.error().starts_with(c.error_prefix)) << outcome.error();
        }
    }
}

// `last` is empty before the first outcome, and `listed_after` is what the caller hands in as
// `last` next time. An accepted answer is logged at info when it differs from the last state and
// at debug when it repeats it. A failure counts as not listed: a server that was listed warns
// once, then `last` is false and further failures drop to debug, so a long outage does not fill
// the log.
TEST(HeartbeatAnswer, LogLevelFollowsChangesOfTheListing) {
    constexpr auto debug = log::Level::Debug, info = log::Level::Info, warn = log::Level::Warn;
    const std::expected<bool, std::string> yes = true, no = false, failed = std::unexpected(std::string("e"));
    const struct {
        std::optional<bool> last;
        // A reference to one of the named outcomes above, which outlive the table.
        const std::expected<bool, std::string>& outcome;
        log::Level level;
        bool listed_after;
    } cases[] = {
        {std::nullopt, yes, info, true},
        {std::nullopt, no, info, false},
        {true, yes, debug, true},
        {true, no, info, false},
        {false, no, debug, false},
        {false, yes, info, true},
        {std::nullopt, failed, warn, false},
        {true, failed, warn, false},
        {false, failed, debug, false},
    };
    for (const auto& c : cases) {
        const HeartbeatLog log = heartbeat_log(c.last, c.outcome);
        EXPECT_EQ(log.level, c.level);
        EXPECT_EQ(log.listed_after, c.listed_after);
        // The outcome is tested for holding a value. An answer of "not listed" is still an
        // accepted heartbeat and gets the first message.
        EXPECT_EQ(log.message, c.outcome ? "registry heartbeat accepted" : "registry heartbeat failed, will retry");
    }
}

TEST(AttestationKeyText, DecodesOnlyCanonicalBase64Of32Bytes) {
    // 32 bytes 0x00..0x1f.
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    AttestationKey expected{};
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);

    // White space around the key is tolerated; the refused table below shows that a space inside
    // it is not.
    for (const std::string& text : {key, " \t" + key + "\r\n"}) {
        auto decoded = decode_attestation_key(text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, expected);
    }

    // 32 bytes take 44 characters: ten full groups, then three symbols and one "=". The third of
    // those symbols carries two unused bits, which must be zero: "8" is 60 (111100) and passes,
    // "9" is 61 (111101) and is refused, so each key has one spelling. The length is checked
    // first, then symbols and padding, and the decoded size last. That is why empty text, which is
    // valid base64, fails on its size.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {key.substr(0, 43), "the backend's key was not valid base64: invalid length 43"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",
         "the backend's key was not valid base64: invalid last symbol '9' at offset 42"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8=",
         "the backend's key was not valid base64: invalid byte '-' at offset 40"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=Hh8=",
         "the backend's key was not valid base64: invalid padding at offset 39"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd Hh8=", "the backend's key was not valid base64: invalid length 45"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "the backend's key was 31 bytes, not 32"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "the backend's key was 33 bytes, not 32"},
        {"", "the backend's key was 0 bytes, not 32"},
    };
    for (const auto& r : refused) {
        auto decoded = decode_attestation_key(r.text);
        ASSERT_FALSE(decoded.has_value()) << r.text;
        EXPECT_EQ(decoded.error(), r.error);
    }
}

TEST(AttestationKeyAnswer, OutcomesOfEachAnswer) {
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    // The raw strings leave a space on each side of the key inside the JSON string and add a field
    // the reader does not know; neither may cause a refusal.
    EXPECT_TRUE(read_attestation_key_answer(answer(200, R"({"publicKey":" )" + key + R"( ","v":2})")).has_value());
    // Unlike the heartbeat, a 401 gets no wording about a token here. Status 599 has no standard
    // reason phrase, so the number stands alone. "AAAA" is sound base64 for three bytes, which
    // shows that the decoder's own error is passed on unchanged.
    const struct {
        HttpResponse response;
        std::string error;
    } cases[] = {
        {answer(401, ""), "the backend answered 401 Unauthorized"},
        {answer(500, ""), "the backend answered 500 Internal Server Error"},
        {answer(599, ""), "the backend answered 599"},
        {answer(200, R"({"key":"x"})"), "the backend's answer could not be read: missing field `publicKey`"},
        {answer(200, R"({"publicKey":7})"),
         "the backend's answer could not be read: field `publicKey` is not a string"},
        {answer(200, R"({"publicKey":"AAAA"})"), "the backend's key was 3 bytes, not 32"},
    };
    for (const auto& c : cases) {
        auto outcome = read_attestation_key_answer(c.response);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error);
    }
}

// The check that warns at start-up when HTTPS calls cannot verify the
// backend, on certificates the test lays out itself rather than the machine's.
class CaDir {
public:
    CaDir() {
        // mkdtemp replaces the X characters in place and returns a pointer into the same buffer,
        // so it needs a writable string. Assigning to `path_` copies the name before `pattern`
        // goes away.
        std::string pattern = (std::filesystem::temp_directory_path() / "vyr-ca-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Symbolic links are removed themselves and not followed.
    ~CaDir() { std::filesystem::remove_all(path_); }
    // The path of `name` in this directory, written with `text` when given.
    std::string file(const std::string& name, const char* text = nullptr) const {
        const std::string path = (path_ / name).string();
        // Null and "" differ: null only names a path and leaves it missing, while "" creates an
        // empty file. The stream is a temporary, so the text is flushed and the file closed when
        // this statement ends. Parent directories are not created, so directory() has to come
        // first for names such as "blank/a.pem".
        if (text != nullptr) std::ofstream(path) << text;
        return path;
    }
    std::string directory(const std::string& name) const {
        std::filesystem::create_directory(path_ / name);
        return (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

TEST(CaCertificates, HttpsNeedsAFileOrDirectoryWithCertificates) {
    const CaDir dir;
    // Only the opening line of a certificate. As this is expected to suffice, the check looks for
    // the presence of certificates and does not vouch for their contents.
    const char* pem = "-----BEGIN CERTIFICATE-----\n";
    const std::string missing = dir.file("missing.crt");
    const std::string empty_file = dir.file("empty.crt", "");
    const std::string bundle = dir.file("bundle.crt", pem);
    const std::string empty_dir = dir.directory("empty");
    const std::string blank_dir = dir.directory("blank");
    dir.file("blank/a.pem", "");
    const std::string full_dir = dir.directory("full");
    dir.file("full/a.pem", pem);
    const std::string linked_dir = dir.directory("linked");
    // The target lies outside the linked directory, so the check has to follow the link to find
    // the certificate.
    std::filesystem::create_symlink(bundle, linked_dir + "/a.pem");
    struct Case {
        std::string url;
        std::string path;
        std::optional<std::string> error;  // none: the certificates serve the URL
    };
    // The http row passes with a missing file because plain HTTP needs no certificates, and the
    // upper-case HTTPS row shows that the scheme is compared without regard to case. Missing,
    // empty and unnamed certificates have separate messages, so the warning tells an operator what
    // to mend.
    const std::vector<Case> cases{
        {"https://backend.example/api/v1/servers/heartbeat", bundle, std::nullopt},
        {"https://backend.example", full_dir, std::nullopt},
        {"https://backend.example", linked_dir, std::nullopt},  // as update-ca-certificates lays them out
        {"http://127.0.0.1:8080/api/v1/kernel/attestation-key", missing, std::nullopt},
        {"https://backend.example", missing,
         "the CA certificates at " + missing + " cannot be read: No such file or directory"},
        {"HTTPS://backend.example", missing,
         "the CA certificates at " + missing + " cannot be read: No such file or directory"},
        {"https://backend.example", empty_file, "there are no CA certificates in " + empty_file},
        {"https://backend.example", empty_dir, "there are no CA certificates in " + empty_dir},
        {"https://backend.example", blank_dir, "there are no CA certificates in " + blank_dir},
        {"https://backend.example", "", "libcurl names no CA certificates"},
    };
    for (const auto& c : cases) {
        const auto checked = check_ca_certificates(c.url, c.path);
        if (c.error) {
            ASSERT_FALSE(checked.has_value()) << c.url << " " << c.path;
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            EXPECT_TRUE(checked.has_value()) << c.url << " " << c.path << ": " << checked.error();
        }
    }
    // The start-up check reads where libcurl itself looks.
    EXPECT_TRUE(default_ca_certificates().starts_with('/')) << default_ca_certificates();
}

}  // namespace
}  // namespace vyr::server
