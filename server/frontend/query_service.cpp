// The query service: rate limiting, the answer record, and the query road of
// one connection.
#include "frontend/query_service.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "frontend/connection_task.hpp"
#include "log/log.hpp"
#include "services/server_identity.hpp"

namespace vyr::server {

namespace {

// Serves one query per connection. serve_query_connection turns a connection away when queries are
// off or its address has used up its window, then races the exchange of request and answer against
// a deadline, and closes the connection on each path. The answer itself comes from
// QueryService::response_for, which combines the fixed profile with live inputs and the flags of
// the request. Only the rate limiter changes between queries, so it alone sits behind the mutex.
constexpr std::string_view log_target = "vyr_server::query";

using namespace asio::experimental::awaitable_operators;

// What the final debug log line reports about an answer that went out.
struct AnswerSent {
    std::uint16_t query_version = 0;
    std::size_t bytes = 0;
    bool icon = false;
};

// One request and its answer on the connection.
asio::awaitable<std::expected<AnswerSent, std::string>> answer(net::Connection connection, const QueryService& service,
                                                               const QueryInputs& inputs) {
    // The service and the inputs are held by reference across every await, so they must outlive
    // this coroutine; serve_query_connection keeps both in its own frame.
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return std::unexpected(fmt::format("{}", stream.error()));
    // The request is complete only once the client ends its sending side; the cap bounds how much
    // is buffered until then.
    auto bytes = co_await stream->read_to_end(max_query_request_bytes);
    if (!bytes) co_return std::unexpected(fmt::format("{}", bytes.error()));
    const auto request = protocol::query::decode_query_request(*bytes);
    if (!request) co_return std::unexpected(fmt::format("{}", request.error()));
    const auto response = service.response_for(*request, inputs.players_online, inputs.roster,
                                               QueryService::Clock::now(), inputs.attestation_key_held);
    const auto frame = protocol::query::encode_query_response(response);
    if (auto written = stream->write(frame); !written) co_return std::unexpected(fmt::format("{}", written.error()));
    if (auto finished = stream->finish(); !finished) co_return std::unexpected(fmt::format("{}", finished.error()));
    // Closing the connection discards whatever is still in flight, so wait
    // until the client has it all. A stopped stream or a lost connection ends
    // the wait too; the answer has gone out either way.
    (void)co_await stream->acknowledged();
    co_return AnswerSent{request->version, frame.size(), response.icon.has_value()};
}

void close_query(const net::Connection& connection, std::uint64_t code, std::string_view reason) {
    connection.close(code, reason);
}

}  // namespace

// Allows up to limit queries in a window that opens with an address's first query. With a limit of
// 3, queries at 0, 1 and 2 seconds pass, one at 3 is refused, and one at 10 opens a new window.
// The class does no locking, so callers must serialise access.
bool RateLimiter::allow(const asio::ip::address& address, Clock::time_point now, std::uint32_t limit) {
    // Zero means no limit, and returning here also keeps the address out of the map.
    if (limit == 0) return true;
    const auto expired = [&](const Window& window) { return now - window.start >= rate_limit_window; };
    // Old entries are swept only once the map has grown to the threshold, which spares most calls
    // a full scan. Windows still running are kept, so the map can grow past it.
    if (windows_.size() >= housekeeping_threshold) {
        std::erase_if(windows_, [&](const auto& entry) { return expired(entry.second); });
    }
    // Leaves an existing window untouched, so its start and count carry over from earlier queries.
    auto [it, inserted] = windows_.try_emplace(address, Window{now, 0});
    Window& window = it->second;
    if (expired(window)) window = Window{now, 0};
    // Tested before counting, so a refused query neither raises the count nor prolongs the window.
    if (window.count >= limit) return false;
    ++window.count;
    return true;
}

QueryService QueryService::from_config(const Config& config, const std::optional<std::filesystem::path>& config_dir,
                                       std::string server_version, Clock::time_point now) {
    return QueryService(QueryProfile::from_config(config, config_dir, std::move(server_version)), now);
}

bool QueryService::allow(const asio::ip::address& address, Clock::time_point now) {
    // Connections share one service, and the limiter's map must not be changed by two of them at
    // once.
    std::lock_guard lock(limiter_mutex_);
    return limiter_.allow(address, now, profile_.rate_limit);
}

// Reads only the profile and the start time, which stay unchanged after construction, so it takes
// no lock.
protocol::query::QueryResponse QueryService::response_for(const protocol::query::QueryRequest& request,
                                                          std::uint16_t players_online,
                                                          const std::vector<QueryPlayer>& roster, Clock::time_point now,
                                                          bool attestation_key_held) const {
    protocol::query::QueryResponse response;
    response.server_version = profile_.server_version;
    response.name = profile_.name;
    response.description = profile_.description;
    response.tags = profile_.tags;
    response.difficulty = profile_.difficulty;
    response.player_count = players_online;
    response.max_players = profile_.player_slots;
    // A now before the start would give a negative count, which the unsigned cast would turn into
    // a huge uptime; the guard reports 0 instead.
    response.uptime_secs =
        now > started_
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count())
            : 0;

    std::uint32_t flags = 0;
    if (profile_.icon) {
        flags |= protocol::query::answer_has_icon;
        response.icon_hash = profile_.icon->hash;
        const bool wanted = (request.flags & protocol::query::request_icon) != 0;
        const bool cached = request.icon_hash == profile_.icon->hash;
        // The hash goes out whenever there is an icon, but the bytes only if they are asked for
        // and the client's hash differs. A browser holding the current icon thus avoids a second
        // download.
        if (wanted && !cached) response.icon = profile_.icon->bytes;
    }
    const bool names_requested = (request.flags & protocol::query::request_player_names) != 0;
    if (names_requested && profile_.show_player_names) {
        response.player_names.reserve(roster.size());
        for (const auto& player : roster) response.player_names.push_back(player.username);
        // Avatar URLs go out only along with names, and both lists follow the roster's order, so
        // equal indexes mean the same player.
        if ((request.flags & protocol::query::request_avatar_urls) != 0 && !roster.empty()) {
            response.player_avatar_urls.reserve(roster.size());
            for (const auto& player : roster) response.player_avatar_urls.push_back(player.avatar_url);
        }
    } else if (names_requested && !roster.empty()) {
        // Set only when there was something to withhold; with an empty roster the answer does not
        // reveal that names are turned off.
        flags |= protocol::query::answer_names_withheld;
    }
    // Zero slots means no limit; without the first test, an empty unlimited server would count as
    // full because 0 >= 0.
    if (profile_.player_slots != 0 && players_online >= profile_.player_slots) flags |= protocol::query::answer_full;
    if (profile_.is_public) flags |= protocol::query::answer_public;
    if (profile_.local_accounts_allowed) flags |= protocol::query::answer_local_accounts;
    if (attestation_key_held) flags |= protocol::query::answer_account_identities;
    response.flags = flags;

    if (profile_.identity) {
        response.server_key = profile_.identity->public_key();
        // The key is sent whenever there is an identity, but a signature only for a challenge,
        // since that is what it signs.
        if (request.challenge) response.signature = profile_.identity->prove(*request.challenge);
    }
    return response;
}

asio::awaitable<void> serve_query_connection(net::Connection connection, std::shared_ptr<QueryService> service,
                                             QueryInputs inputs) {
    const std::string remote = endpoint_text(connection.remote());
    if (!service->profile().enabled) {
        VYR_LOG_DEBUG(log_target, "query refused: querying is disabled").field("remote", remote);
        close_query(connection, query_close_code, "queries disabled");
        co_return;
    }
    // Checked after the enabled test, so refusals on a disabled server use up no allowance. A
    // connection that passes is counted even if its request later fails or times out.
    if (!service->allow(connection.remote().address(), QueryService::Clock::now())) {
        VYR_LOG_DEBUG(log_target, "query refused: rate limited").field("remote", remote);
        close_query(connection, query_rate_limited_close_code, "rate limited");
        co_return;
    }

    // One deadline covers the whole exchange, including the wait for the client's acknowledgement.
    asio::steady_timer deadline(co_await asio::this_coro::executor, query_answer_deadline);
    // The race is built in a statement of its own: a statement that awaits
    // holds no || (docs/architecture.md, "Coroutines").
    auto answer_or_deadline = answer(connection, *service, inputs) || deadline.async_wait(asio::use_awaitable);
    // The first side to finish wins and the other is cancelled. Index 0 holds the result of
    // answer, index 1 means that the timer ran out.
    auto outcome = co_await std::move(answer_or_deadline);
    if (outcome.index() == 1) {
        VYR_LOG_DEBUG(log_target, "query connection timed out").field("remote", remote);
        close_query(connection, query_close_code, "timeout");
        co_return;
    }
    const auto& result = std::get<0>(outcome);
    // The detailed error goes only to the log; the client sees the same short reason for every
    // failed exchange.
    if (!result) {
        VYR_LOG_DEBUG(log_target, "query connection ended without an answer")
            .field("remote", remote)
            .field("error", result.error());
        close_query(connection, query_close_code, "bad query");
        co_return;
    }
    VYR_LOG_DEBUG(log_target, "answered server query")
        .field("remote", remote)
        .field("query_version", result->query_version)
        .field("bytes", result->bytes)
        .field("icon", result->icon);
    close_query(connection, query_close_code, "");
}

}  // namespace vyr::server
