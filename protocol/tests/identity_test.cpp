/*
 * Checks the identity proofs and the kernel attestation against real Ed25519 signatures made with
 * libsodium. `KeyPair` derives repeatable keys from one seed byte and signs messages. `Document`
 * assembles an attestation by hand, so a test can bend one field and still sign the result. The
 * proof tests pin the message layout and then vary key, challenge, label and signature. The
 * attestation tests hand the same bytes to verify, which needs the backend key, and to decode,
 * which looks at layout without the signature, and compare their answers.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "protocol/identity.hpp"

namespace vyr::protocol {
namespace {

// The same seed byte yields the same pair, so signatures repeat from run to run, while different
// bytes stand for different parties.
struct KeyPair {
    PublicKey public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

    explicit KeyPair(std::uint8_t seed_byte) {
        // sodium_init returns 1 when the library is already set up, so building several pairs
        // passes; a negative result is the failure.
        EXPECT_GE(sodium_init(), 0);
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    }
    Signature sign(ByteSpan message) const {
        Signature sig{};
        // The null pointer skips the length output, since a detached signature has a fixed size of
        // 64 bytes.
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
        return sig;
    }
};

Challenge challenge_of(std::uint8_t b) {
    Challenge c{};
    c.fill(b);
    return c;
}

// The two labels have equal length, so both messages share one layout: label in bytes 0 to 21,
// challenge in 22 to 53, key from 54 on. The differing label is what keeps one kind of proof from
// passing as the other.
TEST(IdentityProof, MessagesAreLabelChallengeKey) {
    const Challenge challenge = challenge_of(0xC1);
    PublicKey key{};
    key.fill(0x4B);
    const ProofMessage player = player_proof_message(challenge, key);
    const ProofMessage server = server_proof_message(challenge, key);
    EXPECT_EQ(std::string(player.begin(), player.begin() + 22), "vyr/player-identity/v1");
    EXPECT_EQ(std::string(server.begin(), server.begin() + 22), "vyr/server-identity/v1");
    for (const auto& m : {player, server}) {
        EXPECT_TRUE(std::all_of(m.begin() + 22, m.begin() + 54, [](auto b) { return b == 0xC1; }));
        EXPECT_TRUE(std::all_of(m.begin() + 54, m.end(), [](auto b) { return b == 0x4B; }));
    }
}

TEST(IdentityProof, VerifiesOnlyTheRightKeyAndChallenge) {
    const KeyPair player(1), other(2);
    const Challenge challenge = challenge_of(7);
    const Signature good = player.sign(player_proof_message(challenge, player.public_key));
    EXPECT_TRUE(verify_player_identity_proof(challenge, player.public_key, good));

    // Signed by another key over a message naming the sent key.
    EXPECT_FALSE(verify_player_identity_proof(challenge, player.public_key,
                                              other.sign(player_proof_message(challenge, player.public_key))));
    // Changing the key alters both the rebuilt message and the key it is checked against, so the
    // signature fails.
    EXPECT_FALSE(verify_player_identity_proof(challenge, other.public_key, good));
    // A proof is bound to its challenge: an answer to 7 is worthless for 8.
    EXPECT_FALSE(verify_player_identity_proof(challenge_of(8), player.public_key, good));
    // A server proof is no player proof.
    EXPECT_FALSE(verify_player_identity_proof(challenge, player.public_key,
                                              player.sign(server_proof_message(challenge, player.public_key))));
    Signature flipped = good;
    flipped[10] ^= 1;
    EXPECT_FALSE(verify_player_identity_proof(challenge, player.public_key, flipped));
    EXPECT_FALSE(verify_player_identity_proof(challenge, player.public_key, Signature{}));
}

// Builds a document field by field; `sign_with` signs all but the signature.
struct Document {
    std::string label{attestation_label};
    std::uint8_t version = attestation_version;
    AccountId account{};
    PublicKey audience{};
    PublicKey player{};
    std::uint64_t issued = 1'700'000'000;
    std::uint64_t expires = 1'700'003'600;
    std::string name = "Wanderer";
    std::optional<std::uint16_t> declared_length;  // overrides the name's length
    Bytes extra;                                   // inserted before the signature

    // Field order is the wire layout, and verification covers these exact bytes. Audience starts
    // at 37, player at 69, issued at 101, expires at 109, name length at 117 and name at 119.
    Bytes signed_part() const {
        Bytes out(label.begin(), label.end());
        out.push_back(version);
        write_raw(out, account);
        write_raw(out, audience);
        write_raw(out, player);
        write_u64(out, issued);
        write_u64(out, expires);
        // An override changes the declared length but not the name bytes, which is how the tests
        // make the two disagree.
        write_u16(out, declared_length.value_or(static_cast<std::uint16_t>(name.size())));
        out.insert(out.end(), name.begin(), name.end());
        write_raw(out, extra);
        return out;
    }
    Bytes sign_with(const KeyPair& backend) const {
        Bytes out = signed_part();
        // The signature is computed before `write_raw` appends it, so it covers the fields and not
        // itself.
        write_raw(out, backend.sign(out));
        return out;
    }
};

// The account bytes count up from 1, so a shifted or reversed read would show; a constant fill
// would hide it.
Document sample_document(const KeyPair& player) {
    Document d;
    for (std::size_t i = 0; i < d.account.size(); ++i) d.account[i] = static_cast<std::uint8_t>(i + 1);
    d.audience.fill(0xAD);
    d.player = player.public_key;
    return d;
}

TEST(KernelAttestation, GoodDocumentVerifiesAndDecodes) {
    const KeyPair backend(9), player(1);
    const Document d = sample_document(player);
    const Bytes doc = d.sign_with(backend);
    // 183 is the 119 fixed bytes before the name plus the 64-byte signature, giving 191 with
    // "Wanderer".
    EXPECT_EQ(doc.size(), 183u + d.name.size());

    const auto verified = verify_kernel_attestation(doc, backend.public_key);
    ASSERT_TRUE(verified.has_value()) << fmt::format("{}", verified.error());
    EXPECT_EQ(verified->account_id, d.account);
    EXPECT_EQ(verified->audience, d.audience);
    EXPECT_EQ(verified->public_key, player.public_key);
    EXPECT_EQ(verified->issued_at_secs, d.issued);
    EXPECT_EQ(verified->expires_at_secs, d.expires);
    EXPECT_EQ(verified->display_name, "Wanderer");
    EXPECT_EQ(decode_kernel_attestation(doc).value(), *verified);

    Document empty = d, longest = d;
    empty.name.clear();
    // The name limit counts bytes, not characters: 62 letters plus one two-byte character make 64
    // bytes, and 183 + 64 = 247.
    longest.name = std::string(62, 'n') + "\xC3\xA9";
    EXPECT_EQ(empty.sign_with(backend).size(), 183u);
    EXPECT_EQ(longest.sign_with(backend).size(), 247u);
    EXPECT_TRUE(verify_kernel_attestation(empty.sign_with(backend), backend.public_key).has_value());
    EXPECT_EQ(verify_kernel_attestation(longest.sign_with(backend), backend.public_key)->display_name, longest.name);
}

TEST(KernelAttestation, Refusals) {
    const KeyPair backend(9), impostor(10), player(1);
    const Document good = sample_document(player);
    // The change is applied to a copy and signed afterwards, so `good` stays intact for the next
    // case and the signature matches the altered fields.
    const auto with = [&](auto change) {
        Document d = good;
        change(d);
        return d.sign_with(backend);
    };
    const Bytes doc = good.sign_with(backend);
    Bytes tampered = doc;
    // Byte 50 lies inside the audience, where a flipped bit still leaves a well-formed document.
    tampered[50] ^= 0x01;
    // 118 bytes is one short of the fixed part, cutting the name length in half.
    Bytes short_doc(doc.begin(), doc.begin() + 118);

    struct Case {
        std::string what;
        Bytes document;
        AttestationError decode;  // also what verify gives with the right key
    };
    const auto M = AttestationError::Malformed;
    // Every document below carries a valid backend signature, so verify
    // reaches the layout checks and agrees with decode.
    const std::vector<Case> malformed = {
        {"65-byte name", with([](Document& d) { d.name = std::string(65, 'x'); }), M},
        {"extra byte", with([](Document& d) { d.extra = {0}; }), M},
        {"version 2", with([](Document& d) { d.version = 2; }), M},
        {"version 0", with([](Document& d) { d.version = 0; }), M},
        {"changed label", with([](Document& d) { d.label[0] = 'V'; }), M},
        {"player label", with([](Document& d) { d.label = std::string(player_proof_label.substr(0, 20)); }), M},
        {"invalid UTF-8", with([](Document& d) { d.name = "ab\xC3(cd"; }), M},
        {"surrogate", with([](Document& d) { d.name = "\xED\xA0\x80"; }), M},
        {"length past the end", with([](Document& d) { d.declared_length = 40; }), M},
        {"length 0xFFFF", with([](Document& d) { d.declared_length = 0xFFFF; }), M},
        {"name shorter than declared", with([](Document& d) { d.declared_length = 7; }), M},
    };
    // Among the rows, a declared length of 40 would still fit if the signature were counted, as 8
    // + 64 bytes follow the length field. It must be refused because just 8 of them belong to the
    // name.
    for (const auto& c : malformed) {
        const auto decoded = decode_kernel_attestation(c.document);
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error(), c.decode) << c.what;
        const auto verified = verify_kernel_attestation(c.document, backend.public_key);
        ASSERT_FALSE(verified.has_value()) << c.what;
        EXPECT_EQ(verified.error(), c.decode) << c.what;
    }

    // Too short to hold a signature at all, or a fixed part.
    EXPECT_EQ(verify_kernel_attestation(Bytes(63, 0), backend.public_key).error(), AttestationError::Malformed);
    EXPECT_EQ(verify_kernel_attestation(Bytes{}, backend.public_key).error(), AttestationError::Malformed);
    EXPECT_EQ(decode_kernel_attestation(short_doc).error(), AttestationError::Malformed);
    EXPECT_EQ(decode_kernel_attestation(Bytes{}).error(), AttestationError::Malformed);

    // Signature failures: tampering anywhere, the wrong key, a bad signature.
    EXPECT_EQ(verify_kernel_attestation(tampered, backend.public_key).error(), AttestationError::BadSignature);
    // Decode alone accepts the altered audience, so a successful decode says nothing about who
    // issued the document.
    EXPECT_TRUE(decode_kernel_attestation(tampered).has_value());
    // The positions reach from the first label byte over the name length at 117 and the last name
    // byte at size - 65 to the last signature byte. Some changes also break the layout, yet the
    // answer is BadSignature because the signature is checked first.
    for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{117}, doc.size() - 65, doc.size() - 1}) {
        Bytes changed = doc;
        changed[at] ^= 0x80;
        EXPECT_EQ(verify_kernel_attestation(changed, backend.public_key).error(), AttestationError::BadSignature) << at;
    }
    EXPECT_EQ(verify_kernel_attestation(doc, impostor.public_key).error(), AttestationError::BadSignature);
    EXPECT_EQ(verify_kernel_attestation(good.sign_with(impostor), backend.public_key).error(),
              AttestationError::BadSignature);
    // 64 bytes are just enough for a signature over an empty message, so this gets past the length
    // check that refuses 63 and fails on the signature instead.
    EXPECT_EQ(verify_kernel_attestation(Bytes(64, 0), backend.public_key).error(), AttestationError::BadSignature);
    // An unsigned extra byte shifts the signature window.
    Bytes appended = doc;
    appended.push_back(0);
    EXPECT_EQ(verify_kernel_attestation(appended, backend.public_key).error(), AttestationError::BadSignature);
    EXPECT_EQ(decode_kernel_attestation(appended).error(), AttestationError::Malformed);

    EXPECT_EQ(fmt::format("{}", AttestationError::BadSignature), "BadSignature");
}

}  // namespace
}  // namespace vyr::protocol
