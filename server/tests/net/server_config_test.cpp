/*
 * Builds server configurations and reads their DER output back through GnuTLS, so the certificate
 * and key are judged by an X.509 parser and not by the code that made them. One test follows a
 * single certificate from its names to its key, curve, signature and issuer, then matches it to
 * the private key. The others compare two separate results and pin the default options, including
 * one override that must pass through.
 */
#include "net/server_config.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <string>

namespace vyr::server::net {
namespace {

// Owns the GnuTLS handle from init to deinit, so a failed ASSERT that leaves the test early still
// frees it. The import is checked with EXPECT because gtest's ASSERT macros cannot be used in a
// constructor.
struct ParsedCertificate {
    gnutls_x509_crt_t crt = nullptr;
    explicit ParsedCertificate(const std::vector<std::uint8_t>& der) {
        gnutls_x509_crt_init(&crt);
        // gnutls_datum_t has a non-const pointer, hence the cast; the import only reads the bytes.
        const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        EXPECT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER), 0);
    }
    ~ParsedCertificate() { gnutls_x509_crt_deinit(crt); }
};

TEST(ServerConfig, CertificateIsSelfSignedP256ForLocalhostOnly) {
    auto config = make_server_config();
    ASSERT_TRUE(config.has_value()) << fmt::format("{}", config.error());
    ParsedCertificate cert(config->certificate_der);

    char name[256];
    std::size_t length = sizeof name;
    unsigned critical = 0;
    ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(cert.crt, 0, name, &length, &critical), GNUTLS_SAN_DNSNAME);
    EXPECT_EQ(std::string(name, length), "localhost");
    // The call above replaced the buffer size with the name's length, 9 for "localhost", so the
    // full size is restored before the next query.
    length = sizeof name;
    // Index 1 must be absent, which makes localhost the sole alternative name.
    EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(cert.crt, 1, name, &length, &critical),
              GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(cert.crt, &bits), GNUTLS_PK_ECDSA);
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(cert.crt, &curve, &x, &y), 0);
    // GnuTLS allocates both coordinates for the caller; only the curve is compared, so they are
    // freed at once.
    gnutls_free(x.data);
    gnutls_free(y.data);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(cert.crt), GNUTLS_SIGN_ECDSA_SHA256);

    unsigned status = 0;
    EXPECT_EQ(gnutls_x509_crt_verify(cert.crt, &cert.crt, 1, GNUTLS_VERIFY_ALLOW_X509_V1_CA_CRT, &status), 0);
    EXPECT_EQ(gnutls_x509_crt_check_issuer(cert.crt, cert.crt), 1);

    // The key is PKCS#8 and belongs to the certificate.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    const gnutls_datum_t key_der{config->private_key_der.data(), static_cast<unsigned>(config->private_key_der.size())};
    ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
    unsigned char cert_id[64], key_id[64];
    std::size_t cert_id_size = sizeof cert_id, key_id_size = sizeof key_id;
    // Both IDs are derived from the public key, so equal IDs mean the private key matches the
    // certificate. Each size goes in as 64 and comes back as the length used, and only that many
    // bytes are compared.
    ASSERT_EQ(gnutls_x509_crt_get_key_id(cert.crt, 0, cert_id, &cert_id_size), 0);
    ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, 0, key_id, &key_id_size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cert_id), cert_id_size),
              std::string(reinterpret_cast<char*>(key_id), key_id_size));
    gnutls_x509_privkey_deinit(key);
}

// Two calls in one process stand for two starts; neither the key nor the certificate may be
// reused.
TEST(ServerConfig, EveryStartMakesANewKeyAndCertificate) {
    auto first = make_server_config();
    auto second = make_server_config();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->certificate_der, second->certificate_der);
    EXPECT_NE(first->private_key_der, second->private_key_der);
}

TEST(ServerConfig, DefaultTransportSettings) {
    const EndpointOptions options;
    EXPECT_EQ(options.idle_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options.keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(options.max_client_bidi_streams, 100u);
    EXPECT_EQ(options.max_client_uni_streams, 0u);
    EXPECT_EQ(options.stream_receive_window, 1'250'000u);
    EXPECT_EQ(options.datagram_receive_buffer, 1'250'000u);
    EXPECT_EQ(options.datagram_send_buffer, 1'048'576u);

    EndpointOptions short_idle;
    // Half a second shows that the override arrives unrounded, as whole seconds could not hold it.
    short_idle.idle_timeout = std::chrono::milliseconds(500);
    auto config = make_server_config(short_idle);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->options.idle_timeout, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vyr::server::net
