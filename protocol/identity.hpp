// Identity proofs: a player signs the server's challenge with an Ed25519
// key; a kernel account also presents an attestation signed by the service
// backend; the server signs a server browser's challenge with its own key.
//
// Each signed message begins with a fixed context label so that a signature
// made for one purpose can never be replayed for another. The labels are
// shared with the client plug-in and the service backend (docs/protocol.md)
// and must never change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"
#include "protocol/primitives.hpp"

namespace vyr::protocol {

inline constexpr std::string_view player_proof_label = "vyr/player-identity/v1";
inline constexpr std::string_view server_proof_label = "vyr/server-identity/v1";
inline constexpr std::string_view attestation_label = "vyr/kernel-attest/v1";
static_assert(player_proof_label.size() == 22);
static_assert(server_proof_label.size() == 22);
static_assert(attestation_label.size() == 20);

using Challenge = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using AccountId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t proof_message_size = 86;
using ProofMessage = std::array<std::uint8_t, proof_message_size>;

// Label, challenge, then the signer's public key.
ProofMessage player_proof_message(const Challenge& challenge, const PublicKey& player_key);
ProofMessage server_proof_message(const Challenge& challenge, const PublicKey& server_key);

// True when `signature` is a valid Ed25519 signature by `player_key` over the
// player proof message of `challenge` and `player_key`.
bool verify_player_identity_proof(const Challenge& challenge, const PublicKey& player_key, const Signature& signature);

// A backend statement that an account owns `public_key`, meant for the
// server whose identity key is `audience`, good while now < expires_at_secs.
struct KernelAttestation {
    AccountId account_id{};
    PublicKey audience{};
    PublicKey public_key{};
    std::uint64_t issued_at_secs = 0;  // carried along; the server does not read it
    std::uint64_t expires_at_secs = 0;
    std::string display_name;
    friend bool operator==(const KernelAttestation&, const KernelAttestation&) = default;
};

// Shown by its fmt formatter; the variant name is both its display text and
// its debug form, since neither variant carries anything.
enum class AttestationError : std::uint8_t { Malformed, BadSignature };

// Document layout: label (20), version byte 1, account id (16), audience (32),
// public key (32), issued-at u64, expires-at u64, u16 name length n <= 64,
// the UTF-8 name, then the backend's 64-byte signature over all before it.
inline constexpr std::uint8_t attestation_version = 1;
inline constexpr std::size_t attestation_name_limit = 64;
inline constexpr std::size_t attestation_fixed_size = 119;  // everything before the name
inline constexpr std::size_t attestation_signature_size = 64;

// Reads the document without checking its signature.
vyr::expected<KernelAttestation, AttestationError> decode_kernel_attestation(ByteSpan document);
// Checks the backend's signature with `attestation_key`, then decodes.
vyr::expected<KernelAttestation, AttestationError> verify_kernel_attestation(ByteSpan document,
                                                                             const PublicKey& attestation_key);

}  // namespace vyr::protocol

template <>
struct fmt::formatter<vyr::protocol::AttestationError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(vyr::protocol::AttestationError e, format_context& ctx) const;
};
