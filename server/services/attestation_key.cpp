/*
 * Obtains the public key published by the backend, checks its text strictly and keeps the latest
 * good value for other threads to read. At start-up a URL is chosen and an HTTP client built; if
 * either is not to be had, the caller still gets a cache, which then stays empty. Otherwise a
 * detached coroutine fetches on the worker pool and handles each outcome on the network executor.
 * The answer passes through three checks in turn: status and JSON field, canonical base64, then
 * exact length. The cache is the one object shared between the refresh task and its readers, and a
 * failure at any stage leaves it untouched.
 */
#include "services/attestation_key.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "async/detached_task.hpp"
#include "backend_answer.hpp"
#include "log/log.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server::attestation_key";

// Returns the 6-bit value of a symbol, 0 to 63, or -1 for anything else. '=' also gives -1, so
// padding inside the counted symbols is caught by the caller's error branch.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string describe_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Quotes visible ASCII only. A space or control byte would be hard to spot in a log, so a
    // space is shown as 0x20.
    if (u >= 0x21 && u < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", u);
}

// Standard base64 with the padding required and the spare bits of the last
// symbol zero, so every value has exactly one accepted text.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_canonical(std::string_view text) {
    // Empty text passes this check and decodes to zero bytes; decode_attestation_key then turns it
    // away by length.
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
    std::size_t padding = 0;
    if (text.ends_with("=="))
        padding = 2;
    else if (text.ends_with('='))
        padding = 1;
    // At most two '=' are taken off the end. For "A===" this leaves two symbols, and the loop
    // reports the '=' at offset 1 as invalid padding.
    const std::size_t symbols = text.size() - padding;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) {
            if (text[i] == '=') return std::unexpected(fmt::format("invalid padding at offset {}", i));
            return std::unexpected(fmt::format("invalid byte {} at offset {}", describe_byte(text[i]), i));
        }
        // At most 6 bits are left over from earlier symbols, so acc stays below 2^12 and the shift
        // cannot overflow.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps just the bits not yet written out. For "QQ==" the values 16 and 16 give acc
            // 1040 with 12 bits; 1040 >> 4 yields the byte 65, and the low 4 bits left here are 0.
            acc &= (1u << bits) - 1;
        }
    }
    // Whatever is left are the spare bits of the last symbol: 4 with "==", 2 with "=", none
    // without padding. "QR==" leaves 1 and is refused, although a lax decoder would read it as the
    // same byte as "QQ==". A nonzero rest implies at least one symbol, so symbols - 1 cannot wrap.
    if (acc != 0) {
        return std::unexpected(
            fmt::format("invalid last symbol {} at offset {}", describe_byte(text[symbols - 1]), symbols - 1));
    }
    return out;
}

}  // namespace

// Hands out a copy, so the lock is held just for the copying and a later store cannot change a key
// that a caller is already using.
std::optional<AttestationKey> AttestationKeyCache::current() const {
    std::shared_lock lock(mutex_);
    return key_;
}

void AttestationKeyCache::store(const AttestationKey& key) {
    // Exclusive, so that no reader can copy a half-written key.
    std::unique_lock lock(mutex_);
    key_ = key;
}

std::optional<std::string> attestation_key_url(std::string_view backend_url, std::string_view registry_base_url) {
    // Trimming comes before the blank test, so a backend_url of spaces alone also falls back to
    // the registry's base URL.
    std::string_view base = trim_white_space(backend_url);
    if (base.empty()) base = trim_white_space(registry_base_url);
    if (base.empty()) return std::nullopt;
    return backend_api_url(base, "/kernel/attestation-key");
}

std::expected<AttestationKey, std::string> decode_attestation_key(std::string_view text) {
    auto bytes = decode_base64_canonical(trim_white_space(text));
    if (!bytes) return std::unexpected(fmt::format("the backend's key was not valid base64: {}", bytes.error()));
    AttestationKey key{};
    // The copy below writes into a fixed-size array, so the length must match exactly; a shorter
    // or longer key is an error, not padded or cut.
    if (bytes->size() != key.size()) {
        return std::unexpected(fmt::format("the backend's key was {} bytes, not {}", bytes->size(), key.size()));
    }
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::expected<AttestationKey, std::string> read_attestation_key_answer(const HttpResponse& response) {
    const auto key = backend_answer_field(response, "publicKey", nlohmann::json::value_t::string, "a string");
    if (!key) return std::unexpected(key.error());
    // get_ref needs a JSON string, which the type check in backend_answer_field has already
    // ensured. The view refers into `key`, which lives until decoding has returned its own copy.
    return decode_attestation_key(key->get_ref<const std::string&>());
}

std::expected<AttestationKey, std::string> fetch_attestation_key(HttpClient& client, const std::string& url) {
    auto response = client.get(url);
    // This covers only calls that brought no HTTP status. A 503 or a broken-off body comes back as
    // a response and is rejected by read_attestation_key_answer.
    if (!response) return std::unexpected(std::move(response.error()));
    return read_attestation_key_answer(*response);
}

namespace attestation_key {

std::shared_ptr<AttestationKeyCache> spawn(const IdentityConfig& identity, std::string_view registry_base_url,
                                           const asio::any_io_executor& network, net::WorkerPool& pool) {
    auto cache = std::make_shared<AttestationKeyCache>();
    auto url = attestation_key_url(identity.backend_url, registry_base_url);
    if (!url) {
        VYR_LOG_INFO(log_target,
                     "no [identity] backend_url or [registry] base_url is set, so kernel-linked identity is "
                     "unavailable on this server");
        return cache;
    }
    auto client = HttpClient::create();
    if (!client) {
        VYR_LOG_WARN(log_target, "attestation key refresh could not build an http client");
        return cache;
    }
    VYR_LOG_INFO(log_target, "kernel attestation key refresh enabled")
        .field("url", *url)
        .field("interval_secs", attestation_key_refresh_interval.count());
    warn_without_ca_certificates(log_target, *url);
    // Must stay after the log line and the certificate check, since both read *url, which is moved
    // from here. The cache pointer is copied, so the task and the caller share one cache.
    start_refresh(std::move(*client), std::move(*url), attestation_key_refresh_interval, cache, network, pool);
    return cache;
}

void start_refresh(std::shared_ptr<HttpClient> client, std::string url, std::chrono::steady_clock::duration interval,
                   std::shared_ptr<AttestationKeyCache> cache, const asio::any_io_executor& network,
                   net::WorkerPool& pool) {
    // The client and URL move into the call that runs on the pool, the cache into the result
    // handler. The task thus owns all it needs except `pool`, which is held by reference.
    auto task = run_periodically(
        pool, interval,
        [client = std::move(client), url = std::move(url)] { return fetch_attestation_key(*client, url); },
        [cache = std::move(cache)](std::expected<AttestationKey, std::string> outcome) {
            if (!outcome) {
                VYR_LOG_WARN(log_target,
                             "kernel attestation key fetch failed, keeping the previous key and retrying in an hour")
                    .field("error", outcome.error());
                // Returning without a store keeps the last good key in use, or the cache empty if
                // no fetch has succeeded yet.
                return;
            }
            cache->store(*outcome);
            VYR_LOG_INFO(log_target, "kernel attestation key refreshed");
        });
    spawn_detached(network, std::move(task), "attestation key refresher");
}

}  // namespace attestation_key

}  // namespace vyr::server
