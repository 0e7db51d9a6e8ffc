// The server-browser query service. A browser opens a short QUIC connection
// with the ALPN "vyr-query/1" to the game's port, sends one request frame on
// one bidirectional stream and gets one answer frame back: the profile built
// at start-up from `[query]` (name, description, tags, icon, difficulty,
// slots, flags), live values (players online, uptime, optionally the
// roster) and, when the server holds an identity key, its signature over the
// browser's challenge. Each remote address gets at most `rate_limit_per_10s`
// answers per fixed 10-second window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "config/config.hpp"
#include "net/endpoint.hpp"
#include "protocol/expected.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/query.hpp"
#include "session/core/player_state.hpp"

namespace vyr::server {

class ServerIdentity;
struct HeartbeatProfile;

inline constexpr std::string_view default_server_name = "Duskmere server";
inline constexpr std::uint32_t max_icon_dimension = 100;
inline constexpr std::size_t max_query_request_bytes = 256;
inline constexpr std::chrono::seconds query_answer_deadline{2};
inline constexpr std::chrono::seconds rate_limit_window{10};

// Query close codes.
inline constexpr std::uint64_t query_close_code = 0;
inline constexpr std::uint64_t query_rate_limited_close_code = 3;

// A copy of `text` of at most `max_bytes` bytes, cut before a character that
// would not fit whole.
std::string truncate_owned(std::string_view text, std::size_t max_bytes);

// The advertised name: control characters dropped, trimmed, at most 64
// bytes; "Duskmere server" when nothing is left.
std::string normalize_server_name(std::string_view configured);
// The description: control characters but line feeds dropped, trimmed, at
// most 512 bytes.
std::string normalize_description(std::string_view configured);
// Tags in lower case with every run of other characters turned into one
// hyphen, outer hyphens removed, at most 24 bytes each; empty and repeated
// tags skipped; at most 8.
std::vector<std::string> normalize_tags(const std::vector<std::string>& configured);

// Why an icon was refused. Its display text ("{}") completes a sentence about
// the icon; "{:?}" gives the variant and its fields, such as
// `Dimensions { width: 200, height: 100 }`.
struct IconError {
    enum class Kind : std::uint8_t { Read, TooLarge, Malformed, NotPng, Dimensions };
    Kind kind = Kind::Read;
    std::string read_error;    // Read
    std::uint64_t size = 0;    // TooLarge
    std::uint32_t width = 0;   // Dimensions
    std::uint32_t height = 0;  // Dimensions

    friend bool operator==(const IconError&, const IconError&) = default;
};

struct QueryIcon {
    std::vector<std::uint8_t> bytes;
    std::uint64_t hash = 0;  // the first eight SHA-256 bytes, little-endian
};

// The first eight bytes of the SHA-256 digest, read little-endian.
std::uint64_t icon_hash(std::span<const std::uint8_t> bytes);
// The checks on a read icon file, in their fixed order.
std::expected<QueryIcon, IconError> check_icon(std::vector<std::uint8_t> bytes);
// Reads the configured icon (relative paths against the configuration
// directory) and checks it; a refused icon is logged and yields none.
std::optional<QueryIcon> load_icon(const std::string& configured_path,
                                   const std::optional<std::filesystem::path>& config_dir);

// What the server advertises; built once at start-up.
struct QueryProfile {
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string server_version;
    std::optional<QueryIcon> icon;
    std::shared_ptr<const ServerIdentity> identity;
    std::uint32_t rate_limit = 0;    // per address and 10 seconds; 0: no limit
    std::uint16_t player_slots = 0;  // 0: no limit
    bool enabled = true;
    bool is_public = false;
    bool local_accounts_allowed = true;
    bool show_player_names = false;
    protocol::Difficulty difficulty = protocol::Difficulty::Normal;

    static QueryProfile from_config(const Config& config, const std::optional<std::filesystem::path>& config_dir,
                                    std::string server_version);
    std::optional<protocol::PublicKey> public_key() const;
    HeartbeatProfile heartbeat_profile() const;
};

// Fixed 10-second windows per remote address, on the monotonic clock.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t housekeeping_threshold = 4096;

    // True when the address may be answered; counts the query when so.
    bool allow(const asio::ip::address& address, Clock::time_point now, std::uint32_t limit);
    std::size_t tracked_addresses() const { return windows_.size(); }

private:
    struct Window {
        Clock::time_point start;
        std::uint32_t count = 0;
    };
    std::unordered_map<asio::ip::address, Window> windows_;
};

class QueryService {
public:
    using Clock = std::chrono::steady_clock;

    QueryService(QueryProfile profile, Clock::time_point started) : profile_(std::move(profile)), started_(started) {}
    static QueryService from_config(const Config& config, const std::optional<std::filesystem::path>& config_dir,
                                    std::string server_version, Clock::time_point now);

    const QueryProfile& profile() const { return profile_; }

    bool allow(const asio::ip::address& address, Clock::time_point now);

    protocol::query::QueryResponse response_for(const protocol::query::QueryRequest& request,
                                                std::uint16_t players_online, const std::vector<QueryPlayer>& roster,
                                                Clock::time_point now, bool attestation_key_held) const;

private:
    QueryProfile profile_;
    Clock::time_point started_;
    std::mutex limiter_mutex_;
    RateLimiter limiter_;
};

// The live values a query answer reports, gathered by the connection task
// before the query road runs.
struct QueryInputs {
    std::uint16_t players_online = 0;
    std::vector<QueryPlayer> roster;  // a copy of the transport's roster cache
    bool attestation_key_held = false;
};

// The query road of one connection: refuses it when queries are off or the
// address is over its limit, else answers one request within 2 seconds.
// Always ends with the connection closed by the server.
asio::awaitable<void> serve_query_connection(net::Connection connection, std::shared_ptr<QueryService> service,
                                             QueryInputs inputs);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::IconError> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(const vyr::server::IconError& e, format_context& ctx) const;
};
