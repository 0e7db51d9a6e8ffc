// Private: the GnuTLS certificate credentials shared by every connection.
#pragma once

#include <gnutls/gnutls.h>

namespace vyr::server::net {

struct TlsCredentials {
    TlsCredentials() = default;
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;
    ~TlsCredentials() {
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }

    gnutls_certificate_credentials_t credentials = nullptr;
};

}  // namespace vyr::server::net
