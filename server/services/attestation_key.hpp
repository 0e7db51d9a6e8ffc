// The service backend's attestation verification key: fetched over HTTPS at
// start and every hour after, and kept in a shared cache that identity proofs
// and query answers read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "protocol/expected.hpp"
#include "protocol/identity.hpp"
#include "services/http_client.hpp"

namespace vyr::server {

using AttestationKey = protocol::PublicKey;

inline constexpr std::chrono::seconds attestation_key_refresh_interval{3600};

// Empty until the first successful fetch; afterwards a key is only ever
// replaced by a newer one.
class AttestationKeyCache {
public:
    std::optional<AttestationKey> current() const;
    void store(const AttestationKey& key);

private:
    mutable std::shared_mutex mutex_;
    std::optional<AttestationKey> key_;
};

// The key URL for `[identity]` backend_url, falling back to `[registry]`
// base_url when that is blank; none when both are blank.
std::optional<std::string> attestation_key_url(std::string_view backend_url, std::string_view registry_base_url);

// The backend's `publicKey` text: canonical standard base64 of 32 bytes,
// white space allowed around it.
std::expected<AttestationKey, std::string> decode_attestation_key(std::string_view text);

// The key out of the backend's answer to the key request.
std::expected<AttestationKey, std::string> read_attestation_key_answer(const HttpResponse& response);

// One blocking GET of the key URL; the error is the text that is logged.
std::expected<AttestationKey, std::string> fetch_attestation_key(HttpClient& client, const std::string& url);

namespace attestation_key {

// Creates the cache and, when a base URL is set and an HTTPS client can be
// built, starts the hourly refresh. Always returns the cache; never fails.
// Its timer runs on `network`, the blocking fetches on `pool`.
std::shared_ptr<AttestationKeyCache> spawn(const IdentityConfig& identity, std::string_view registry_base_url,
                                           const asio::any_io_executor& network, net::WorkerPool& pool);

// The refresh task itself: fetches at once and then every `interval`.
void start_refresh(std::shared_ptr<HttpClient> client, std::string url, std::chrono::steady_clock::duration interval,
                   std::shared_ptr<AttestationKeyCache> cache, const asio::any_io_executor& network,
                   net::WorkerPool& pool);

}  // namespace attestation_key

}  // namespace vyr::server
