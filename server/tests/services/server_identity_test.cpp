/*
 * Checks how a server's Ed25519 identity is parsed, used for proofs and kept on disk. The
 * KeyDocument tests work on text in memory, starting from one golden document that they damage in
 * different ways. The IdentityDir tests run load_or_create_identity against a fresh directory and
 * compare the returned identity with the files and the log lines left behind. Together they pin
 * the storage sequence: read the key file, otherwise write a temporary file beside it and rename
 * that into place. A null result means that the server runs without an identity, and the tests
 * then also check what happened to the files.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "log/log.hpp"
#include "services/server_identity.hpp"
#include "tests/temp_dir.hpp"

namespace vyr::server {
namespace {

namespace fs = std::filesystem;

// RFC 8032 test vector 1.
constexpr std::string_view seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The document is 16 bytes of header, the 32-byte seed, 3 bytes of framing and the 32-byte public
// key: 83 bytes, or 166 hex digits. The second header byte, 0x51, is 81, the number of bytes that
// follow it.
const std::string golden_document =
    std::string("3051020101300506032b657004220420") + std::string(seed_hex) + "812100" + std::string(public_hex);

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string upper(std::string text) {
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class IdentityDir : public ::testing::Test {
protected:
    fs::path key_path() const { return dir_ / "server_identity"; }
    fs::path temp_path() const { return dir_ / "server_identity.tmp"; }

    // Has to stay declared before `dir_`, which is initialised from it; members are initialised in
    // declaration order.
    testing::TempDir temp_;
    const fs::path dir_ = temp_.path();
};

TEST(KeyDocument, GoldenLayoutRoundTrips) {
    ASSERT_EQ(golden_document.size(), 166u);
    auto identity = ServerIdentity::from_text(golden_document);
    ASSERT_TRUE(identity.has_value()) << fmt::format("{}", identity.error());
    EXPECT_EQ(identity->public_hex(), public_hex);
    EXPECT_EQ(identity->document_hex(), golden_document);
}

TEST(KeyDocument, AcceptsUpperCaseAndSurroundingWhiteSpace) {
    for (const std::string& text : {upper(golden_document), golden_document + "\n", " \t" + golden_document + "\r\n"}) {
        auto identity = ServerIdentity::from_text(text);
        ASSERT_TRUE(identity.has_value()) << text;
        EXPECT_EQ(identity->public_hex(), public_hex);
    }
}

TEST(KeyDocument, RefusesMalformedText) {
    std::string wrong_public = golden_document;
    // Picks a digit that surely differs from the present one. The layout stays intact, so only
    // comparing the stored public key with the one derived from the seed can reveal the change.
    wrong_public.back() = wrong_public.back() == '0' ? '1' : '0';
    std::string wrong_version = golden_document;
    // Digits 8 and 9 are the fifth byte, the value of the version field.
    wrong_version.replace(8, 2, "00");
    // A PKCS#8 v1 document without the public key.
    const std::string v1 = std::string("302e020100300506032b657004220420") + std::string(seed_hex);

    // The rows follow the stages of parsing: empty after trimming, not hex, wrong layout, then
    // keys that do not match. Dropping one digit leaves 165, an odd count, which is reported as
    // NotHex. The row with a space in the middle keeps its length of 166, so it shows that only
    // outer white space is trimmed. Adding "00" is valid hex but makes 84 bytes, one too many.
    const struct {
        std::string text;
        KeyDocumentError error;
    } cases[] = {
        {"", KeyDocumentError::Empty},
        {" \n\t ", KeyDocumentError::Empty},
        {golden_document.substr(1), KeyDocumentError::NotHex},
        {"zz" + golden_document.substr(2), KeyDocumentError::NotHex},
        {golden_document.substr(0, 80) + " " + golden_document.substr(81), KeyDocumentError::NotHex},
        {golden_document + "00", KeyDocumentError::WrongLayout},
        {wrong_version, KeyDocumentError::WrongLayout},
        {v1, KeyDocumentError::WrongLayout},
        {wrong_public, KeyDocumentError::KeyMismatch},
    };
    for (const auto& c : cases) {
        auto identity = ServerIdentity::from_text(c.text);
        ASSERT_FALSE(identity.has_value()) << c.text;
        EXPECT_EQ(identity.error(), c.error) << c.text;
    }
}

TEST(KeyDocument, ProofVerifiesOnlyForItsChallenge) {
    auto identity = ServerIdentity::generate();
    ASSERT_TRUE(identity.has_value());
    protocol::Challenge challenge{};
    challenge.fill(7);
    const protocol::Signature signature = identity->prove(challenge);
    const protocol::ProofMessage message = protocol::server_proof_message(challenge, identity->public_key());
    // libsodium returns 0 for a valid signature and -1 otherwise.
    EXPECT_EQ(
        crypto_sign_verify_detached(signature.data(), message.data(), message.size(), identity->public_key().data()),
        0);
    protocol::Challenge other = challenge;
    // Flips a single bit, so the first byte goes from 7 to 6. The old signature must not verify
    // for the new message, or a recorded proof could answer another challenge.
    other[0] ^= 1;
    const protocol::ProofMessage other_message = protocol::server_proof_message(other, identity->public_key());
    EXPECT_NE(crypto_sign_verify_detached(signature.data(), other_message.data(), other_message.size(),
                                          identity->public_key().data()),
              0);
}

TEST(KeyDocument, TemporaryNameNeverEqualsTheKeyFile) {
    // The third path already ends in ".tmp", so appending the suffix only when it is missing would
    // give the key file itself. The parent must stay the same because a rename replaces a file
    // atomically only within one file system.
    for (const fs::path& key : {fs::path("server_identity"), fs::path("/etc/vyr/server_identity"),
                                fs::path("dir/server_identity.tmp"), fs::path("a/b.c")}) {
        const fs::path temp = identity_temp_path(key);
        EXPECT_NE(temp, key);
        EXPECT_EQ(temp.parent_path(), key.parent_path());
    }
    EXPECT_EQ(identity_temp_path(identity_key_path("conf")), fs::path("conf/server_identity.tmp"));
}

TEST_F(IdentityDir, FirstStartCreatesAPrivateKeyThatTheNextStartLoads) {
    log::Capture log;
    const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
    // The umask belongs to the whole process and is put back right after this call, before any
    // assertion can leave the test early.
    auto created = load_or_create_identity(dir_);
    ::umask(old_umask);
    ASSERT_NE(created, nullptr);

    const std::string text = read_file(key_path());
    // Exactly 166 characters also means that no newline is written after the document.
    EXPECT_EQ(text.size(), 166u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_EQ(text, created->document_hex());
    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    // The mask covers the set-id and sticky bits besides the permissions, so nothing but read and
    // write for the owner may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(temp_path()));

    // The second call stands for a restart. It has to return the same key and leave the file's
    // bytes as they were. The capture spans both calls, hence one INFO line for the creation
    // followed by one DEBUG line for the load.
    auto loaded = load_or_create_identity(dir_);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->public_key(), created->public_key());
    EXPECT_EQ(read_file(key_path()), text);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO vyr_server::query: server identity created path=" + key_path().string() +
                                   " public=" + created->public_hex(),
                               "DEBUG vyr_server::query: server identity loaded path=" + key_path().string() +
                                   " public=" + created->public_hex(),
                           }));
}

TEST_F(IdentityDir, MalformedFileIsLeftAlone) {
    // All of these are valid UTF-8 but no key document, from an empty file to 70,000 digits. Such
    // a file may be a damaged key that an operator can still restore, so it must not be
    // overwritten, not even when empty.
    const std::vector<std::string> malformed{
        "", "   \n", "abc", "xyz0", golden_document.substr(0, 164), "\xc3\xa9", std::string(70'000, '0')};
    for (const std::string& content : malformed) {
        write_file(key_path(), content);
        // A new capture for each round, so every file has to produce exactly one warning of its
        // own.
        log::Capture log;
        EXPECT_EQ(load_or_create_identity(dir_), nullptr) << content;
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "WARN vyr_server::query: server identity file could not be read as a key, so "
                                   "this server advertises no identity path=" +
                                   key_path().string()});
        EXPECT_EQ(read_file(key_path()), content);
        EXPECT_FALSE(fs::exists(temp_path()));
    }
}

TEST_F(IdentityDir, ExistingKeyFileLoadsWithItsOwnKey) {
    write_file(key_path(), upper(golden_document) + "\n");
    auto loaded = load_or_create_identity(dir_);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->public_hex(), public_hex);
}

// The bytes FF and FE cannot occur in UTF-8. Unlike the malformed text above, such a file is
// treated as if there were no key, and its content is lost.
TEST_F(IdentityDir, FileThatIsNotUtf8IsReplacedByANewKey) {
    write_file(key_path(), "\xff\xfe garbage");
    auto created = load_or_create_identity(dir_);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(read_file(key_path()), created->document_hex());
}

TEST_F(IdentityDir, StaleTemporaryFileIsReplaced) {
    // The leftover gets mode 0644 below. If it were merely truncated and reused, that mode would
    // travel with the rename and leave the private key readable by others.
    write_file(temp_path(), "left over from a failed start");
    ::chmod(temp_path().c_str(), 0644);
    auto created = load_or_create_identity(dir_);
    ASSERT_NE(created, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(temp_path()));
}

TEST_F(IdentityDir, WriteFailureGivesNoIdentity) {
    // A directory in the temporary file's place cannot be written.
    fs::create_directories(temp_path() / "occupied");
    log::Capture log;
    EXPECT_EQ(load_or_create_identity(dir_), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN vyr_server::query: server identity could not be written path=" +
                                       key_path().string() + " error=Is a directory"});
    // A failed write must stop before the key file's name is touched.
    EXPECT_FALSE(fs::exists(key_path()));
}

// Here the temporary file can be written and only the last step fails, hence "stored" in the
// message where the test above has "written". The temporary file holds a private key, so it must
// not stay behind.
TEST_F(IdentityDir, RenameFailureRemovesTheTemporaryFile) {
    // A non-empty directory in the key file's place can neither be read as
    // text nor be replaced.
    fs::create_directories(key_path() / "occupied");
    log::Capture log;
    EXPECT_EQ(load_or_create_identity(dir_), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN vyr_server::query: server identity could not be stored path=" +
                                       key_path().string() + " error=Is a directory"});
    EXPECT_FALSE(fs::exists(temp_path()));
    EXPECT_TRUE(fs::is_directory(key_path() / "occupied"));
}

TEST_F(IdentityDir, BuiltInDefaultsReadAndWriteNoKey) {
    const fs::path previous = fs::current_path();
    // Works from inside the empty directory, so a key written to a relative path by mistake would
    // show up in the last check. The old working directory is restored before the expectations
    // because it is shared by the whole process.
    fs::current_path(dir_);
    const auto identity = load_or_create_identity(std::optional<fs::path>());
    fs::current_path(previous);
    EXPECT_EQ(identity, nullptr);
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A missing configuration directory is not created on the way.
TEST_F(IdentityDir, MissingDirectoryGivesNoIdentity) {
    EXPECT_EQ(load_or_create_identity(dir_ / "absent"), nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace
}  // namespace vyr::server
