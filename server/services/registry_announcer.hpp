// Publishes the server to the service backend's public registry with a
// heartbeat: an HTTPS POST of a small JSON description, sent at once and then
// at a fixed interval for as long as the server runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "log/log.hpp"
#include "protocol/error_format.hpp"
#include "protocol/expected.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/query.hpp"
#include "services/http_client.hpp"

namespace vyr::server {

// "0.1.0+protocol62": advertised in query answers and heartbeats.
std::string server_version_text();

// What the heartbeat reports from the query profile; fixed for the run.
struct HeartbeatProfile {
    std::string name;
    std::string description;
    protocol::Difficulty difficulty = protocol::Difficulty::Normal;
    bool is_public = false;
    std::uint16_t player_slots = 0;  // 0: no limit
    std::string server_version;
    std::vector<std::string> tags;
    std::optional<protocol::ServerId> server_key;  // none when the server has no identity
};

// What start-up hands to the announcer.
struct AnnouncerContext {
    std::string local_address;  // the endpoint's bound address, "ip:port"
    std::shared_ptr<const HeartbeatProfile> profile;
    std::shared_ptr<const std::atomic<std::size_t>> player_count;
};

inline constexpr std::chrono::seconds min_heartbeat_interval{15};
// Far beyond any sensible setting, and small enough that a timer deadline
// cannot overflow.
inline constexpr std::chrono::seconds max_heartbeat_interval{365LL * 24 * 3600};

// Everything a running heartbeat needs, trimmed and clamped.
struct HeartbeatSettings {
    std::string url;
    std::string token;
    std::string address;
    std::chrono::seconds interval{};
};

// Why announcing does not start; each reason is logged once at start, its
// display text ("{}") as the line's message. "{:?}" gives the variant name.
enum class AnnounceRefusal : std::uint8_t { Off, NoBaseUrl, NoToken };

std::chrono::seconds heartbeat_interval(std::uint64_t heartbeat_secs);
std::string heartbeat_url(std::string_view base_url);
std::expected<HeartbeatSettings, AnnounceRefusal> heartbeat_settings(const RegistryConfig& registry,
                                                                     std::string_view local_address);

// The compact JSON body, keys in byte order, built fresh for each beat.
std::string heartbeat_body(const AnnouncerContext& context, std::string_view address);

// The backend's `listed` answer, or the error text that is logged.
std::expected<bool, std::string> read_heartbeat_answer(const HttpResponse& response);

// How one heartbeat outcome is logged against the listing seen last: a change
// shows once at INFO or WARN, a steady state only at DEBUG.
struct HeartbeatLog {
    log::Level level;
    std::string_view message;
    bool listed_after;
};
HeartbeatLog heartbeat_log(std::optional<bool> last_listed, const std::expected<bool, std::string>& outcome);

namespace registry {

// One blocking heartbeat.
std::expected<bool, std::string> send(HttpClient& client, const std::string& url, std::string_view token,
                                      const std::string& body);

// Checks the settings and, when they allow announcing, starts the heartbeat
// task: its timer on `network`, the blocking calls on `pool`. Never fails;
// when it does not start it logs one line.
void spawn(const RegistryConfig& registry, AnnouncerContext context, const asio::any_io_executor& network,
           net::WorkerPool& pool);

// The heartbeat task itself, for already checked settings.
void start_heartbeat(HeartbeatSettings settings, AnnouncerContext context, std::shared_ptr<HttpClient> client,
                     std::chrono::steady_clock::duration interval, const asio::any_io_executor& network,
                     net::WorkerPool& pool);

}  // namespace registry

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::AnnounceRefusal> : vyr::protocol::ErrorFormatSpec {
    format_context::iterator format(vyr::server::AnnounceRefusal refusal, format_context& ctx) const;
};
