// Feeds arbitrary bytes to the kernel attestation decoder and verifier, and
// to the player proof check. Seeds are documents signed by the fixed backend
// key below, so mutations reach the layout checks behind the signature.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "allocation_budget.hpp"
#include "protocol/identity.hpp"

using namespace vyr::protocol;

namespace {

// The seed corpus is signed with the key from this seed (32 bytes of 0x5A).
PublicKey backend_key() {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x5A);
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    PublicKey pk{};
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
    return pk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PublicKey key = backend_key();
    const ByteSpan input(data, size);
    {
        decltype(decode_kernel_attestation(input)) decoded = vyr::unexpected(AttestationError{});
        decltype(verify_kernel_attestation(input, key)) verified = vyr::unexpected(AttestationError{});
        vyr::fuzz::within_allocation_budget(size, [&] {
            decoded = decode_kernel_attestation(input);
            verified = verify_kernel_attestation(input, key);
        });
        if (decoded && (size != 183 + decoded->display_name.size() || decoded->display_name.size() > 64)) {
            std::abort();
        }
        // A verified document always decodes to the same value.
        if (verified && (!decoded || !(*verified == *decoded))) std::abort();
    }
    if (size >= 128) {
        Challenge challenge{};
        PublicKey player{};
        Signature signature{};
        std::memcpy(challenge.data(), data, 32);
        std::memcpy(player.data(), data + 32, 32);
        std::memcpy(signature.data(), data + 64, 64);
        (void)verify_player_identity_proof(challenge, player, signature);
    }
    return 0;
}
