// The server's own Ed25519 key pair: its public key is the server id that
// query answers, heartbeats and kernel attestations name. It lives in the
// file "server_identity" beside the configuration file as the lower-case
// hexadecimal text of an 83-byte PKCS#8 v2 (RFC 5958 / RFC 8410) document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"
#include "protocol/identity.hpp"
#include "protocol/query.hpp"

namespace vyr::server {

inline constexpr std::string_view server_identity_file_name = "server_identity";
inline constexpr std::size_t key_document_size = 83;

using ServerPublicKey = protocol::PublicKey;
using KeyDocument = std::array<std::uint8_t, key_document_size>;

// Why a key document was refused. "{}" gives a sentence about the key text,
// "{:?}" the variant name.
enum class KeyDocumentError : std::uint8_t {
    Empty,        // nothing but white space
    NotHex,       // odd length or a character that is no hexadecimal digit
    WrongLayout,  // not an Ed25519 PKCS#8 v2 document of the expected form
    KeyMismatch,  // the public key does not belong to the private seed
};

class ServerIdentity {
public:
    // A fresh key pair from the operating system's random source; the error
    // describes why none could be made.
    static std::expected<ServerIdentity, std::string> generate();
    static std::expected<ServerIdentity, KeyDocumentError> from_document(std::span<const std::uint8_t> document);
    // The key file's text: hexadecimal digits in either case, white space
    // allowed around them.
    static std::expected<ServerIdentity, KeyDocumentError> from_text(std::string_view text);

    ServerIdentity(const ServerIdentity&) = default;
    ServerIdentity& operator=(const ServerIdentity&) = default;
    ~ServerIdentity();

    KeyDocument document() const;
    // The key file's content: 166 lower-case hexadecimal digits, no line end.
    std::string document_hex() const;
    const ServerPublicKey& public_key() const { return public_key_; }
    protocol::ServerId server_id() const { return {public_key_}; }
    // 64 lower-case hexadecimal digits.
    std::string public_hex() const { return server_id().to_hex(); }
    // The Ed25519 signature over the server proof message of `challenge` and
    // this server's public key.
    protocol::Signature prove(const protocol::Challenge& challenge) const;

private:
    ServerIdentity() = default;

    std::array<std::uint8_t, 64> secret_key_{};  // the seed followed by the public key
    ServerPublicKey public_key_{};
};

std::filesystem::path identity_key_path(const std::filesystem::path& config_dir);
// Where a new key is written before it is renamed over the key file; never
// the key file itself.
std::filesystem::path identity_temp_path(const std::filesystem::path& key_path);

// Loads the identity from "server_identity" in `config_dir`, or creates and
// stores a new one when the file cannot be read as text. Never fails: every
// problem is logged as a warning and yields no identity. A file that is
// readable but malformed is left untouched.
std::shared_ptr<const ServerIdentity> load_or_create_identity(const std::filesystem::path& config_dir);
// As above when the server runs with a configuration file; on built-in
// defaults (no directory) there is no identity and no file is read or written.
std::shared_ptr<const ServerIdentity> load_or_create_identity(const std::optional<std::filesystem::path>& config_dir);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::KeyDocumentError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(vyr::server::KeyDocumentError e, format_context& ctx) const;
};
