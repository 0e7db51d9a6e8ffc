/*
 * Loads the server's key pair from its file, or makes and stores a new one, and signs challenges
 * with it. load_or_create_identity reads the file first: an unreadable one leads to
 * create_and_store, while readable text goes through from_text and from_document, which check it
 * strictly. Storing goes through a private temporary file that is synced and then renamed over the
 * key file, so the order of those steps matters. document and document_hex write the same layout
 * that from_document and from_text accept. sodium_ready has to succeed before a key is made or
 * derived.
 */
#include "services/server_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base/text_display.hpp"
#include "log/log.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server::query";

// The fixed parts of the document around the seed and the public key.
constexpr std::array<std::uint8_t, 16> document_prefix{
    0x30, 0x51,                                // SEQUENCE, 81 bytes
    0x02, 0x01, 0x01,                          // version 1 (PKCS#8 v2)
    0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70,  // algorithm 1.3.101.112, Ed25519
    0x04, 0x22, 0x04, 0x20,                    // OCTET STRING { OCTET STRING (32) }
};
constexpr std::array<std::uint8_t, 3> public_key_prefix{0x81, 0x21, 0x00};  // [1] BIT STRING, 0 unused bits
constexpr std::size_t seed_offset = document_prefix.size();
// The prefix takes 16 bytes, the seed 32 and the second prefix 3, so the public key starts at
// offset 51 and ends at 83. The assertion below breaks the build if one of the parts changes size
// without the others.
constexpr std::size_t public_key_offset = seed_offset + 32 + public_key_prefix.size();
static_assert(public_key_offset + 32 == key_document_size);

// A key file holds 166 digits; anything far larger is not a key and is not
// worth reading into memory.
constexpr std::size_t max_key_file_bytes = 64 * 1024;

// sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
// failure, hence the test for not negative. The static makes a single attempt, even with several
// threads, and a failure is remembered for the rest of the run.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// A fixed ASCII set, so the result depends neither on the locale nor on whether char is signed, as
// it would with std::isspace.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The high half of a byte comes first, so 0x2B becomes "2b".
std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Returns -1 for a character that is no digit; callers must test for that before they shift or
// combine the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice, and by then it could belong to another file. A
// negative number is allowed and means there is nothing to close.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failing close is seen; returns errno or 0.
    int close() {
        // The member is cleared before the call so that the destructor does not close the number a
        // second time, even when this close fails. It must be called on an open descriptor.
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// The distinction decides the file's fate: Unreadable makes load_or_create_identity write a new
// key over the path, while TooLarge leaves the file alone.
enum class ReadOutcome { Text, Unreadable, TooLarge };

// Reads the key file as text. Unreadable covers a missing file, a read error
// and bytes that are not UTF-8: all of these get a new key.
ReadOutcome read_key_file(const std::filesystem::path& path, std::string& text) {
    // O_NONBLOCK: a FIFO in the key file's place must not stall start-up.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Every failure to open counts, not just a missing file.
    if (fd.get() < 0) return ReadOutcome::Unreadable;
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return ReadOutcome::Unreadable;
        }
        if (n == 0) break;
        // Checked before appending, so the text never grows past 65,536 bytes; a file of exactly
        // that size is still accepted here.
        if (text.size() + static_cast<std::size_t>(n) > max_key_file_bytes) return ReadOutcome::TooLarge;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return is_valid_utf8(text) ? ReadOutcome::Text : ReadOutcome::Unreadable;
}

// A write may take fewer bytes than it was offered, so the rest is offered again: if 100 of 166
// digits go out, the next round sends the remaining 66. Returns errno, or 0 once everything is
// written.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Writes `text` to a fresh temporary file that is private to its owner from
// its creation on. Returns errno, or 0.
int write_private_file(const std::filesystem::path& temp, std::string_view text) {
    // A temporary file left by an earlier failed attempt is ours to replace;
    // O_EXCL then guarantees we never write through a file or link we did not
    // create with mode 0600 ourselves.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno;
    // An early return leaves the temporary file behind, closed by the destructor; the unlink at
    // the top clears it on the next attempt.
    if (const int error = write_all(fd.get(), text)) return error;
    // The umask may have narrowed the mode further; the key file is exactly 0600.
    (void)::fchmod(fd.get(), 0600);
    // The content must reach the disk before create_and_store renames the file. Otherwise a crash
    // could leave the new name in place with the data missing.
    if (::fsync(fd.get()) != 0) return errno;
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    return fd.close();
}

// Makes the rename itself durable, since the name is stored in the directory and not in the file.
// This is best effort: by now the key is in place, and a failure here is not reported.
void sync_directory(const std::filesystem::path& dir) {
    // The parent of a bare file name is an empty path, which open would refuse, so it becomes the
    // current directory.
    FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

std::optional<ServerIdentity> create_and_store(const std::filesystem::path& path) {
    auto identity = ServerIdentity::generate();
    if (!identity) {
        VYR_LOG_WARN(log_target, "server identity could not be generated").field("error", identity.error());
        return std::nullopt;
    }
    const std::filesystem::path temp = identity_temp_path(path);
    if (const int error = write_private_file(temp, identity->document_hex())) {
        VYR_LOG_WARN(log_target, "server identity could not be written")
            .field("path", path.string())
            .field("error", errno_text(error));
        return std::nullopt;
    }
    // The temporary file lies in the same directory, so the rename replaces the key file in one
    // step: a reader finds the old content or the new, never half of it.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved at once because the unlink that follows may overwrite errno.
        const int error = errno;
        (void)::unlink(temp.c_str());
        VYR_LOG_WARN(log_target, "server identity could not be stored")
            .field("path", path.string())
            .field("error", errno_text(error));
        return std::nullopt;
    }
    sync_directory(path.parent_path());
    VYR_LOG_INFO(log_target, "server identity created")
        .field("path", path.string())
        .field("public", identity->public_hex());
    // ServerIdentity declares its copy operations and so has no move constructor: this makes a
    // copy, and the destructor wipes the source.
    return std::move(*identity);
}

}  // namespace

std::expected<ServerIdentity, std::string> ServerIdentity::generate() {
    if (!sodium_ready()) return std::unexpected(std::string("the cryptography library could not be initialised"));
    ServerIdentity identity;
    // randombytes reads the operating system's random source and aborts rather
    // than return weak bytes.
    if (crypto_sign_keypair(identity.public_key_.data(), identity.secret_key_.data()) != 0) {
        return std::unexpected(std::string("the key pair could not be generated"));
    }
    return identity;
}

std::expected<ServerIdentity, KeyDocumentError> ServerIdentity::from_document(std::span<const std::uint8_t> doc) {
    // The size test has to come first, because the comparisons after it read at fixed offsets up
    // to byte 50 and would run past the end of a shorter document.
    if (doc.size() != key_document_size || !std::equal(document_prefix.begin(), document_prefix.end(), doc.begin()) ||
        !std::equal(public_key_prefix.begin(), public_key_prefix.end(), doc.begin() + seed_offset + 32)) {
        return std::unexpected(KeyDocumentError::WrongLayout);
    }
    if (!sodium_ready()) return std::unexpected(KeyDocumentError::WrongLayout);
    ServerIdentity identity;
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(doc.begin() + seed_offset, seed.size(), seed.begin());
    // The document's own public key is not taken on trust: the pair is derived again from the seed
    // alone.
    crypto_sign_seed_keypair(identity.public_key_.data(), identity.secret_key_.data(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    // A changed digit in either the seed or the stored public key shows up here as a mismatch. On
    // this return the derived secret is wiped by the destructor.
    if (!std::equal(identity.public_key_.begin(), identity.public_key_.end(), doc.begin() + public_key_offset)) {
        return std::unexpected(KeyDocumentError::KeyMismatch);
    }
    return identity;
}

std::expected<ServerIdentity, KeyDocumentError> ServerIdentity::from_text(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::unexpected(KeyDocumentError::Empty);
    if (text.size() % 2 != 0) return std::unexpected(KeyDocumentError::NotHex);
    // Only a document of exactly the right size can be a key; checking first
    // keeps the decode buffer fixed.
    KeyDocument doc{};
    // Text of the wrong size is still scanned to the end, so that a bad character is reported as
    // NotHex ahead of the size. "abcd" gives WrongLayout and "abxy" gives NotHex. Bytes are stored
    // only when the size is right, which keeps the index inside the buffer.
    const bool right_size = text.size() == 2 * key_document_size;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(KeyDocumentError::NotHex);
        // The digits '2' and 'B' give 2 << 4 | 11, which is 0x2B.
        if (right_size) doc[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!right_size) return std::unexpected(KeyDocumentError::WrongLayout);
    auto identity = from_document(doc);
    // The decoded bytes include the seed, and from_document has taken its own copy by now.
    sodium_memzero(doc.data(), doc.size());
    return identity;
}

// Runs for every copy, each of which holds its own secret. sodium_memzero is used because an
// ordinary memset on a dying object may be optimised away.
ServerIdentity::~ServerIdentity() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

KeyDocument ServerIdentity::document() const {
    KeyDocument doc{};
    auto out = std::copy(document_prefix.begin(), document_prefix.end(), doc.begin());
    // The first 32 bytes of the secret key are the seed; the other half repeats the public key and
    // is left out here.
    out = std::copy_n(secret_key_.begin(), 32, out);
    out = std::copy(public_key_prefix.begin(), public_key_prefix.end(), out);
    std::copy(public_key_.begin(), public_key_.end(), out);
    return doc;
}

std::string ServerIdentity::document_hex() const {
    KeyDocument doc = document();
    std::string hex = to_lower_hex(doc);
    // Wipes the binary form only. The returned text still carries the seed, so whoever receives it
    // holds the secret.
    sodium_memzero(doc.data(), doc.size());
    return hex;
}

protocol::Signature ServerIdentity::prove(const protocol::Challenge& challenge) const {
    const protocol::ProofMessage message = protocol::server_proof_message(challenge, public_key_);
    protocol::Signature signature{};
    // The length output is not asked for because an Ed25519 signature is always 64 bytes.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
    return signature;
}

std::filesystem::path identity_key_path(const std::filesystem::path& config_dir) {
    return config_dir / server_identity_file_name;
}

std::filesystem::path identity_temp_path(const std::filesystem::path& key_path) {
    // Appending (rather than replacing an extension) can never give back the
    // key file's own name.
    std::filesystem::path temp = key_path;
    // Plain += extends the file name itself, while /= would add a path component.
    // "server_identity" becomes "server_identity.tmp" beside it, which the rename in
    // create_and_store relies on.
    temp += ".tmp";
    return temp;
}

std::shared_ptr<const ServerIdentity> load_or_create_identity(const std::filesystem::path& config_dir) {
    const std::filesystem::path path = identity_key_path(config_dir);
    std::string text;
    const ReadOutcome outcome = read_key_file(path, text);
    if (outcome == ReadOutcome::Unreadable) {
        auto created = create_and_store(path);
        if (!created) return nullptr;
        return std::make_shared<const ServerIdentity>(std::move(*created));
    }
    // An oversized file has no complete text to parse, so it takes the same path as a malformed
    // key.
    auto loaded = outcome == ReadOutcome::Text
                      ? ServerIdentity::from_text(text)
                      : std::expected<ServerIdentity, KeyDocumentError>(std::unexpected(KeyDocumentError::WrongLayout));
    // The text holds the private seed in hexadecimal, so it is cleared before the result is looked
    // at, on success and failure alike.
    sodium_memzero(text.data(), text.size());
    if (!loaded) {
        VYR_LOG_WARN(log_target,
                     "server identity file could not be read as a key, so this server advertises no identity")
            .field("path", path.string());
        // No new key is made here: storing one would replace the file's content and give the
        // server a different id.
        return nullptr;
    }
    VYR_LOG_DEBUG(log_target, "server identity loaded")
        .field("path", path.string())
        .field("public", loaded->public_hex());
    return std::make_shared<const ServerIdentity>(std::move(*loaded));
}

std::shared_ptr<const ServerIdentity> load_or_create_identity(const std::optional<std::filesystem::path>& config_dir) {
    if (!config_dir) return nullptr;
    // The dereferenced value is a path, so this selects the overload above and does not call
    // itself.
    return load_or_create_identity(*config_dir);
}

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::KeyDocumentError>::format(vyr::server::KeyDocumentError e,
                                                                                    format_context& ctx) const {
    using E = vyr::server::KeyDocumentError;
    const auto pick = [&](std::string_view display, std::string_view debug_name) {
        return fmt::format_to(ctx.out(), "{}", debug() ? debug_name : display);
    };
    switch (e) {
    case E::Empty: return pick("the key text is empty", "Empty");
    case E::NotHex: return pick("the key text is not hexadecimal", "NotHex");
    case E::WrongLayout: return pick("the key is not an Ed25519 PKCS#8 v2 document", "WrongLayout");
    case E::KeyMismatch: return pick("the public key does not match the private key", "KeyMismatch");
    }
    // Reached only by a value outside the enumerators.
    return pick("unknown key document error", "Unknown");
}
