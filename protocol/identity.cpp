/*
 * Rebuilds the message a player signs to prove its key and checks the Ed25519 signature, and
 * verifies and decodes signed attestation documents. An attestation goes through
 * verify_kernel_attestation, which checks the trailing signature over all bytes before it and then
 * hands the whole document to decode_kernel_attestation. Decoding alone checks only the layout.
 * The audience and the times are returned as read, without comparison to anything here.
 */
#include "protocol/identity.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace vyr::protocol {
namespace {

bool sodium_ready() {
    // sodium_init is idempotent and thread-safe; a failure leaves every
    // verification failing rather than trusting anything.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool ed25519_verify(ByteSpan message, const std::uint8_t* signature, const PublicKey& key) {
    if (!sodium_ready()) return false;
    return crypto_sign_verify_detached(signature, message.data(), message.size(), key.data()) == 0;
}

// Lays out label, challenge and key back to back. The label is among the signed bytes, so a
// signature made under one label does not verify under another. The copies are unchecked, so
// ProofMessage must have room for all three.
ProofMessage proof_message(std::string_view label, const Challenge& challenge, const PublicKey& key) {
    ProofMessage m{};
    auto at = std::copy(label.begin(), label.end(), m.begin());
    at = std::copy(challenge.begin(), challenge.end(), at);
    std::copy(key.begin(), key.end(), at);
    return m;
}

std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Little-endian, taken from the last byte down: 01 02 followed by six zeros gives 0x0201, or
    // 513.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

template <std::size_t N>
std::array<std::uint8_t, N> load_array(const std::uint8_t* p) {
    std::array<std::uint8_t, N> a{};
    std::memcpy(a.data(), p, N);
    return a;
}

}  // namespace

ProofMessage player_proof_message(const Challenge& challenge, const PublicKey& player_key) {
    return proof_message(player_proof_label, challenge, player_key);
}

ProofMessage server_proof_message(const Challenge& challenge, const PublicKey& server_key) {
    return proof_message(server_proof_label, challenge, server_key);
}

bool verify_player_identity_proof(const Challenge& challenge, const PublicKey& player_key, const Signature& signature) {
    const ProofMessage message = player_proof_message(challenge, player_key);
    return ed25519_verify(message, signature.data(), player_key);
}

vyr::expected<KernelAttestation, AttestationError> decode_kernel_attestation(ByteSpan doc) {
    const auto malformed = vyr::unexpected(AttestationError::Malformed);
    // Must come first, because the label, version and length reads below use fixed offsets.
    if (doc.size() < attestation_fixed_size) return malformed;
    if (!std::equal(attestation_label.begin(), attestation_label.end(), doc.begin()) ||
        doc[20] != attestation_version) {
        return malformed;
    }
    // Low byte first: 2C 01 gives 300.
    const std::size_t name_length = static_cast<std::size_t>(doc[117] | (doc[118] << 8));
    // The subtraction cannot wrap after the first size check.
    if (name_length > attestation_name_limit ||
        doc.size() - attestation_fixed_size < name_length + attestation_signature_size) {
        return malformed;
    }
    // The length prefix and name read as a wire string, which checks UTF-8.
    ByteReader name_reader(doc.first(attestation_fixed_size + name_length), attestation_fixed_size - 2);
    std::string name = name_reader.read_string();
    if (!name_reader.ok()) return malformed;
    // The check above sets only a minimum; this one refuses bytes after the signature.
    if (doc.size() != attestation_fixed_size + name_length + attestation_signature_size) return malformed;

    KernelAttestation a;
    a.account_id = load_array<16>(doc.data() + 21);
    a.audience = load_array<32>(doc.data() + 37);
    a.public_key = load_array<32>(doc.data() + 69);
    a.issued_at_secs = load_u64(doc.data() + 101);
    a.expires_at_secs = load_u64(doc.data() + 109);
    a.display_name = std::move(name);
    return a;
}

vyr::expected<KernelAttestation, AttestationError> verify_kernel_attestation(ByteSpan doc,
                                                                             const PublicKey& attestation_key) {
    // Keeps the subtraction below from wrapping.
    if (doc.size() < attestation_signature_size) return vyr::unexpected(AttestationError::Malformed);
    const std::size_t signed_size = doc.size() - attestation_signature_size;
    // Runs before decoding, so a document with both a bad signature and a bad layout reports
    // BadSignature.
    if (!ed25519_verify(doc.first(signed_size), doc.data() + signed_size, attestation_key)) {
        return vyr::unexpected(AttestationError::BadSignature);
    }
    return decode_kernel_attestation(doc);
}

}  // namespace vyr::protocol

fmt::format_context::iterator fmt::formatter<vyr::protocol::AttestationError>::format(vyr::protocol::AttestationError e,
                                                                                      format_context& ctx) const {
    // Any value but BadSignature prints as Malformed, so a new enumerator needs its own case.
    const std::string_view name = e == vyr::protocol::AttestationError::BadSignature ? "BadSignature" : "Malformed";
    return fmt::format_to(ctx.out(), "{}", name);
}
