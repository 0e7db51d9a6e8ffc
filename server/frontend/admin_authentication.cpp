// An admin password attempt on the client's stream: the session decides
// under the runtime lock whether the attempt may be verified, the Argon2
// check runs on the worker pool with the lock released, and the session
// records the result under the lock again. One verification runs at a time
// in the whole server; the session's mark of it is cleared on every path.
#include <exception>

#include "frontend/client_log_limit.hpp"
#include "frontend/game_road.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "session/social/admin_store.hpp"

namespace vyr::server {

namespace {

constexpr std::string_view log_target = "vyr_server";

// Runs the check on the pool; a task that fails counts as a mismatch. The
// password is the caller's, by reference: no copy of it is made here, not
// in the pool's task either, so the caller's wipe is the only one needed.
asio::awaitable<bool> verify_off_the_loop(ProofContext& context, PlayerId player, std::string hash,
                                          const std::string& password) {
    std::string failure;
    try {
        co_return co_await context.state.worker_pool.run(
            [&hash, &password] { return verify_password(hash, password); });
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    VYR_LOG_WARN(log_target, "admin password verification did not finish")
        .field("connection_id", context.connection_id)
        .field("player", player)
        .field("error", failure);
    co_return false;
}

}  // namespace

asio::awaitable<std::expected<void, ErrorChain>> handle_admin_authenticate(
    ProofContext context, net::Stream& stream, const protocol::ReliableClientMessage::AdminAuthenticate& attempt,
    ClientLogLimit* client_lines) {
    const auto player = co_await context.authenticated_player.copy();
    if (!player) {
        // The road's authorization lets no such message through; kept as a
        // second line of defence.
        VYR_LOG_WARN(log_target, "rejecting admin authentication without an authenticated player")
            .field("connection_id", context.connection_id);
        co_return send_reliable_ack(stream, false);
    }
    const std::optional<std::string> address = context.connection.remote().address().to_string();

    std::expected<AdminAuthStep, SessionError> step;
    {
        auto runtime = co_await context.state.runtime.lock();
        const log::CausedBy caused_by(client_lines);
        step = runtime->begin_admin_authentication(*player, address);
    }
    if (!step) {
        VYR_LOG_WARN(log_target, "admin authentication refused")
            .field("connection_id", context.connection_id)
            .field("player", *player)
            .field("error", fmt::format("{:?}", step.error()));
        co_return send_reliable_ack(stream, true);
    }
    Messages outbound = std::move(step->reply);
    if (step->verify_hash) {
        const bool verified =
            co_await verify_off_the_loop(context, *player, std::move(*step->verify_hash), attempt.password);
        auto runtime = co_await context.state.runtime.lock();
        const log::CausedBy caused_by(client_lines);
        outbound = runtime->finish_admin_authentication(*player, address, verified);
    }
    co_await dispatch_messages(context.state, outbound, client_lines);
    co_return send_reliable_ack(stream, true);
}

}  // namespace vyr::server
