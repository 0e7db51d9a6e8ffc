/*
 * Turns the registry settings into a repeating heartbeat and decides how loudly its results are
 * logged. spawn checks the settings and builds the HTTP client, then start_heartbeat gives
 * run_periodically two closures: one builds a body and posts it through send, the other grades the
 * outcome with heartbeat_log. The listing seen last is the one thing remembered from beat to beat,
 * and it lives in the second closure. Settings stay fixed once the task has started, while the
 * player count is read again for every body.
 */
#include "services/registry_announcer.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/detached_task.hpp"
#include "backend_answer.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

namespace {
constexpr std::string_view log_target = "vyr_server::registry";
}  // namespace

std::string server_version_text() { return fmt::format("0.1.0+protocol{}", protocol::protocol_version); }

// Clamps while the value is still unsigned, so a huge setting cannot turn negative in the cast to
// the signed seconds type. A setting of 5 gives 15, 60 stays 60, and 1,000,000,000,000 gives
// 31,536,000.
std::chrono::seconds heartbeat_interval(std::uint64_t heartbeat_secs) {
    const auto max = static_cast<std::uint64_t>(max_heartbeat_interval.count());
    const auto min = static_cast<std::uint64_t>(min_heartbeat_interval.count());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::clamp(heartbeat_secs, min, max)));
}

std::string heartbeat_url(std::string_view base_url) {
    return backend_api_url(trim_white_space(base_url), "/servers/heartbeat");
}

std::expected<HeartbeatSettings, AnnounceRefusal> heartbeat_settings(const RegistryConfig& registry,
                                                                     std::string_view local_address) {
    // The order of the checks decides which refusal is reported. With announcing switched off, a
    // blank URL or token is not mentioned, and spawn logs Off more quietly than the other two.
    if (!registry.announce) return std::unexpected(AnnounceRefusal::Off);
    const std::string_view base_url = trim_white_space(registry.base_url);
    if (base_url.empty()) return std::unexpected(AnnounceRefusal::NoBaseUrl);
    const std::string_view token = trim_white_space(registry.token);
    if (token.empty()) return std::unexpected(AnnounceRefusal::NoToken);
    std::string_view address = trim_white_space(registry.public_address);
    // A public address of nothing but white space counts as unset, because the trim comes first.
    if (address.empty()) address = local_address;
    return HeartbeatSettings{heartbeat_url(base_url), std::string(token), std::string(address),
                             heartbeat_interval(registry.heartbeat_secs)};
}

std::string heartbeat_body(const AnnouncerContext& context, std::string_view address) {
    const HeartbeatProfile& profile = *context.profile;
    // Relaxed order is enough because the count stands alone and no other data is read on the
    // strength of it. Without a counter the beat reports 0 players.
    const std::size_t online = context.player_count ? context.player_count->load(std::memory_order_relaxed) : 0;
    // nlohmann's object keeps its keys sorted bytewise, which is the order the
    // backend expects.
    nlohmann::json body = nlohmann::json::object();
    body["address"] = address;
    body["description"] = profile.description;
    body["difficulty"] = protocol::to_string(profile.difficulty);
    body["isPublic"] = profile.is_public;
    body["name"] = profile.name;
    body["playerSlots"] = profile.player_slots;
    // The comparison is made in size_t, before any narrowing, so 70,000 players are reported as
    // 65,535 and do not wrap round to 4,464.
    body["playersOnline"] = std::min<std::size_t>(online, 65'535);
    body["protocolVersion"] = protocol::protocol_version;
    // Without an identity the key is left out of the object altogether and is not sent as null.
    if (profile.server_key) body["serverKey"] = profile.server_key->to_hex();
    body["serverVersion"] = profile.server_version;
    body["tags"] = profile.tags;
    // Texts come from validated configuration, but a stray invalid byte must
    // not abort a heartbeat: it is replaced instead.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<bool, std::string> read_heartbeat_answer(const HttpResponse& response) {
    // Tested before the general parsing so that the log names the token as the cause.
    if (response.status == 401) return std::unexpected(std::string("the backend rejected this server's token"));
    const auto listed = backend_answer_field(response, "listed", nlohmann::json::value_t::boolean, "a boolean");
    if (!listed) return std::unexpected(listed.error());
    // A `listed` of false is a successful answer, not an error; heartbeat_log tells the two apart.
    return listed->get<bool>();
}

HeartbeatLog heartbeat_log(std::optional<bool> last_listed, const std::expected<bool, std::string>& outcome) {
    if (outcome) {
        // An empty optional compares unequal to both true and false, so the first accepted beat is
        // logged at Info whatever it says. After that, true followed by true is Debug, and true
        // followed by false is Info.
        const bool changed = last_listed != *outcome;
        return {changed ? log::Level::Info : log::Level::Debug, "registry heartbeat accepted", *outcome};
    }
    // A failure counts as not listed, so it is news only after a listing.
    const bool news = last_listed.value_or(true);
    // The default of true makes a failure on the very first beat a warning as well. The outcomes
    // failed, failed, listed, failed are logged as Warn, Debug, Info, Warn.
    return {news ? log::Level::Warn : log::Level::Debug, "registry heartbeat failed, will retry", false};
}

namespace registry {

std::expected<bool, std::string> send(HttpClient& client, const std::string& url, std::string_view token,
                                      const std::string& body) {
    auto response = client.post_json(url, token, body);
    // A transport failure and a refused answer leave here as the same kind of error text, so the
    // caller needs one failure path.
    if (!response) return std::unexpected(std::move(response.error()));
    return read_heartbeat_answer(*response);
}

void spawn(const RegistryConfig& registry, AnnouncerContext context, const asio::any_io_executor& network,
           net::WorkerPool& pool) {
    auto settings = heartbeat_settings(registry, context.local_address);
    if (!settings) {
        // Off is an ordinary configuration and stays at Debug; the other refusals mean announcing
        // was asked for but cannot work.
        const auto level = settings.error() == AnnounceRefusal::Off ? log::Level::Debug : log::Level::Warn;
        VYR_LOG(level, log_target, fmt::format("{}", settings.error()));
        return;
    }
    auto client = HttpClient::create();
    if (!client) {
        VYR_LOG_WARN(log_target, "registry announce could not build an http client");
        return;
    }
    VYR_LOG_INFO(log_target, "registry announce enabled")
        .field("url", settings->url)
        .field("address", settings->address)
        .field("interval_secs", settings->interval.count());
    warn_without_ca_certificates(log_target, settings->url);
    // Copied out first because the next call moves the settings away, and the order in which
    // arguments are evaluated is not fixed.
    const auto interval = settings->interval;
    start_heartbeat(std::move(*settings), std::move(context), std::move(*client), interval, network, pool);
}

// The interval that counts is the separate argument; the one inside `settings` is not read here,
// so the clamp applies only if the caller passes a clamped value, as spawn does.
void start_heartbeat(HeartbeatSettings settings, AnnouncerContext context, std::shared_ptr<HttpClient> client,
                     std::chrono::steady_clock::duration interval, const asio::any_io_executor& network,
                     net::WorkerPool& pool) {
    auto task = run_periodically(
        pool, interval,
        [settings = std::move(settings), context = std::move(context), client = std::move(client)] {
            // The closure owns the settings, the context and the client, so they live as long as
            // the task does. Building the body here, not once outside, is what keeps the player
            // count current.
            return send(*client, settings.url, settings.token, heartbeat_body(context, settings.address));
        },
        [last_listed = std::optional<bool>()](std::expected<bool, std::string> outcome) mutable {
            const HeartbeatLog log = heartbeat_log(last_listed, outcome);
            if (outcome) {
                VYR_LOG(log.level, log_target, log.message).field("listed", *outcome);
            } else {
                VYR_LOG(log.level, log_target, log.message).field("error", outcome.error());
            }
            // Updated after the level has been chosen, since heartbeat_log compares against the
            // previous beat. A failure stores false, so the next answer that says listed is logged
            // at Info again.
            last_listed = log.listed_after;
        });
    spawn_detached(network, std::move(task), "registry announcer");
}

}  // namespace registry

}  // namespace vyr::server

fmt::format_context::iterator fmt::formatter<vyr::server::AnnounceRefusal>::format(vyr::server::AnnounceRefusal refusal,
                                                                                   format_context& ctx) const {
    using R = vyr::server::AnnounceRefusal;
    const auto pick = [&](std::string_view display, std::string_view debug_name) {
        return fmt::format_to(ctx.out(), "{}", debug() ? debug_name : display);
    };
    switch (refusal) {
    case R::Off: return pick("registry announce is off", "Off");
    case R::NoBaseUrl:
        return pick("registry announce is on but no base_url is set, so this server will not publish itself",
                    "NoBaseUrl");
    case R::NoToken:
        return pick("registry announce is on but no token is set, so this server will not publish itself", "NoToken");
    }
    // Reached only by a value outside the enumerators; it keeps a return on every path.
    return pick("registry announce is off", "Off");
}
