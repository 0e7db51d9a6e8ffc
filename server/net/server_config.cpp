/*
 * Builds a self-signed certificate with its key in memory and loads both into GnuTLS credentials.
 * The steps depend on each other in order: key, certificate fields, signature, DER export, then
 * loading from the exported bytes. The key, the certificate and the exported buffers sit in small
 * owning structs, so an early return at any step frees what exists by then. The error kind tells
 * which stage failed, and the text comes from GnuTLS.
 */
#include "net/server_config.hpp"

#include <array>
#include <ctime>
#include <memory>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "tls_credentials.hpp"

namespace vyr::server::net {

namespace {

constexpr std::string_view subject_name = "localhost";
// Ten years of 365 days, 315,360,000 seconds; the product still fits a 32-bit int, in which it is
// computed.
constexpr std::time_t certificate_lifetime = 10 * 365 * 24 * 3600;

// Owns the handle and must not be copied, or both copies would free it. The null check covers a
// key that was never initialised.
struct PrivateKey {
    gnutls_x509_privkey_t key = nullptr;
    ~PrivateKey() {
        if (key != nullptr) gnutls_x509_privkey_deinit(key);
    }
};

struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    ~Certificate() {
        if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    }
};

// Owns a buffer that GnuTLS allocated during an export, hence gnutls_free. bytes() makes a copy
// that outlives it.
struct Datum {
    gnutls_datum_t datum{};
    ~Datum() { gnutls_free(datum.data); }
    std::vector<std::uint8_t> bytes() const { return {datum.data, datum.data + datum.size}; }
};

std::unexpected<SetupError> fail(EndpointError kind, int code) {
    return std::unexpected(SetupError{kind, gnutls_strerror(code)});
}

}  // namespace

std::expected<ServerConfig, SetupError> make_server_config(EndpointOptions options) {
    PrivateKey key;
    if (int rv = gnutls_x509_privkey_init(&key.key); rv < 0) return fail(EndpointError::KeyGeneration, rv);
    // GNUTLS_CURVE_TO_BITS packs the curve into the parameter that otherwise takes a key size, so
    // the curve is chosen exactly rather than by strength.
    if (int rv =
            gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        rv < 0) {
        return fail(EndpointError::KeyGeneration, rv);
    }

    Certificate certificate;
    if (int rv = gnutls_x509_crt_init(&certificate.crt); rv < 0) return fail(EndpointError::CertificateBuilding, rv);
    auto* crt = certificate.crt;
    std::array<std::uint8_t, 16> serial{};
    if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rv < 0)
        return fail(EndpointError::CertificateBuilding, rv);
    serial[0] &= 0x7f;  // a positive INTEGER
    const std::time_t now = std::time(nullptr);
    // From here each step runs only while rv is not negative, so the first error code survives to
    // the single check after the chain. Version 3 is needed for extensions such as the alternative
    // name.
    int rv = gnutls_x509_crt_set_version(crt, 3);
    if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
    // Valid from an hour ago, so a client whose clock runs up to an hour behind does not see a
    // certificate from the future.
    if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
    if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + certificate_lifetime);
    if (rv >= 0)
        rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, subject_name.data(),
                                           subject_name.size());
    if (rv >= 0) {
        // Clients match the host name against this extension; many ignore the common name set
        // above.
        rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, subject_name.data(),
                                                  static_cast<unsigned>(subject_name.size()), GNUTLS_FSAN_SET);
    }
    if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, key.key);
    if (rv < 0) return fail(EndpointError::CertificateBuilding, rv);
    // Signing comes after every field is set, because the signature covers them all. Passing crt
    // as its own issuer makes it self-signed.
    if (rv = gnutls_x509_crt_sign2(crt, crt, key.key, GNUTLS_DIG_SHA256, 0); rv < 0)
        return fail(EndpointError::CertificateSigning, rv);

    Datum certificate_der;
    Datum key_der;
    if (rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &certificate_der.datum); rv < 0) {
        return fail(EndpointError::CertificateEncoding, rv);
    }
    if (rv =
            gnutls_x509_privkey_export2_pkcs8(key.key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.datum);
        rv < 0) {
        return fail(EndpointError::CertificateEncoding, rv);
    }

    auto credentials = std::make_shared<TlsCredentials>();
    if (rv = gnutls_certificate_allocate_credentials(&credentials->credentials); rv < 0) {
        // Back to null, so a failed allocation cannot be taken for a usable handle.
        credentials->credentials = nullptr;
        return fail(EndpointError::TlsConfiguration, rv);
    }
    // Loaded back from the encoded forms, so what the endpoint serves is
    // exactly what the configuration holds.
    rv = gnutls_certificate_set_x509_key_mem2(credentials->credentials, &certificate_der.datum, &key_der.datum,
                                              GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) return fail(EndpointError::TlsConfiguration, rv);

    // The vectors are copies, since both Datum buffers are freed on return.
    return ServerConfig{std::move(credentials), certificate_der.bytes(), key_der.bytes(), options};
}

}  // namespace vyr::server::net
