// Admin password attempts, in two halves around the slow verification that
// the front end runs off the runtime lock, and the status players are told.
#include <algorithm>

#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/social/admin_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;
using protocol::AdminAuthOutcome;
using protocol::AdminGrant;

constexpr std::string_view target = "vyr_server::admin";

// The view points into the caller's string, so it must not outlive the address. An absent address
// is logged as "none".
std::string_view address_text(const std::optional<std::string>& address) {
    return address ? std::string_view(*address) : std::string_view("none");
}

// The status carries the count in eight bits: a configured limit of 300 is shown as 255 instead of
// wrapping to 44.
std::uint8_t attempts_cap(std::uint32_t attempts) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(attempts, 255));
}

}  // namespace

// The log line reads the policy before the move, and records only whether a hash is set, not the
// hash. Grants already held, failure counts and a running verification stay as they are, since
// only the policy is replaced.
void set_admin_policy(Session& session, AdminPolicy policy) {
    VYR_LOG_INFO(target, "admin policy set")
        .field("password_configured", policy.password_hash.has_value())
        .field("max_attempts", policy.max_attempts)
        .field("lockout_secs", policy.lockout_secs);
    session.admin.policy = std::move(policy);
}

// attempts_remaining is the configured limit here, not what the gate has left for this player.
// Both halves of the authentication overwrite it once they have a gate decision.
protocol::AdminStatus admin_status_for(const Session& session, PlayerId player) {
    protocol::AdminStatus status;
    status.grant = session.admin.is_admin(player) ? AdminGrant::Password : AdminGrant::None;
    status.password_configured = session.admin.policy.password_hash.has_value();
    status.outcome = AdminAuthOutcome::None;
    status.attempts_remaining = attempts_cap(session.admin.policy.max_attempts);
    return status;
}

void push_admin_status(Session& session, Messages& out, PlayerId player, const protocol::AdminStatus& status) {
    outbox::number_global(out, session.event_log, player, Ev{Ev::AdminStatusUpdated{status}});
}

// Each early answer is a status message without a hash; only the last return hands out the hash to
// verify against. After that return finish_admin_authentication must run whatever the result,
// because it clears verification_running, and until then further attempts that pass the gate are
// answered Busy.
std::expected<AdminAuthStep, SessionError> begin_admin_authentication(Session& session, PlayerId player,
                                                                      const std::optional<std::string>& address) {
    if (!session.players.contains(player)) return std::unexpected(session_errors::PlayerNotConnected{player});

    protocol::AdminStatus status = admin_status_for(session, player);
    const auto reply = [&](AdminAuthOutcome outcome, std::uint8_t attempts, std::uint32_t lockout) {
        status.outcome = outcome;
        status.attempts_remaining = attempts;
        status.lockout_seconds = lockout;
        Messages messages;
        push_admin_status(session, messages, player, status);
        return AdminAuthStep{std::move(messages), std::nullopt};
    };

    // Comes before the configuration check, so a player who already holds a grant is told so even
    // when the current policy has no hash.
    if (session.admin.is_admin(player)) return reply(AdminAuthOutcome::AlreadyAdmin, status.attempts_remaining, 0);
    if (!session.admin.policy.password_hash) {
        if (log::CausedBy::admit(log::CausedLine::AdminRefused)) {
            VYR_LOG_WARN(target, "admin password attempt on a server with no admin password configured")
                .field("player", player)
                .field("address", address_text(address));
        }
        return reply(AdminAuthOutcome::NotConfigured, 0, 0);
    }
    // permit counts nothing; the attempt is counted when it finishes. Asking the gate before
    // looking at verification_running means a locked player hears RateLimited with its waiting
    // time, not Busy.
    const AdminGate::Decision decision =
        session.admin.gate.permit(address, player, session.clock(), session.admin.policy.max_attempts);
    if (const auto* locked = std::get_if<AdminGate::Locked>(&decision)) {
        if (log::CausedBy::admit(log::CausedLine::AdminRefused)) {
            VYR_LOG_WARN(target, "admin password attempt refused: rate limited")
                .field("player", player)
                .field("address", address_text(address))
                .field("lockout_seconds", locked->lockout_seconds);
        }
        return reply(AdminAuthOutcome::RateLimited, 0, locked->lockout_seconds);
    }
    const std::uint8_t remaining = std::get<AdminGate::Allowed>(decision).attempts_remaining;
    if (session.admin.verification_running) {
        VYR_LOG_INFO(target, "admin password attempt deferred: another verification is already running")
            .field("player", player)
            .field("address", address_text(address));
        // A Busy answer records no failure, so the player keeps the count it is shown.
        return reply(AdminAuthOutcome::Busy, remaining, 0);
    }
    // The flag and the claim are separate because AdminState::forget drops only the claim. The
    // flag then still keeps a second verification from starting while the first one runs.
    session.admin.verification_running = true;
    session.admin.verifying = player;
    VYR_LOG_INFO(target, "admin password attempt started")
        .field("player", player)
        .field("address", address_text(address))
        .field("attempts_remaining", remaining);
    return AdminAuthStep{Messages{}, *session.admin.policy.password_hash};
}

Messages finish_admin_authentication(Session& session, PlayerId player, const std::optional<std::string>& address,
                                     bool verified) {
    // The player's claim on the verification survives only while it stays
    // connected: a disconnect in between forgets it, and then nothing is
    // granted, also to a new connection of the same player.
    const bool still_here = session.admin.verifying == player && session.players.contains(player);
    // Released on every outcome, also for a player who left, so that the next attempt can start.
    // The claim has to be read before this reset, or still_here would be false each time.
    session.admin.verification_running = false;
    session.admin.verifying.reset();

    // One clock reading serves both record and permit, so a lockout of 60 seconds set by this
    // attempt is reported as 60, not as 59.
    const std::uint64_t now = session.clock();
    // Recorded even when the player has left, so disconnecting before the answer does not spare it
    // a counted failure.
    session.admin.gate.record(address, player, now, verified, session.admin.policy.max_attempts,
                              session.admin.policy.lockout_secs);
    const bool granted = verified && still_here;
    if (granted) session.admin.admins.insert(player);

    // Built after the insert above, so a fresh grant already shows in the status.
    protocol::AdminStatus status = admin_status_for(session, player);
    status.outcome = verified ? AdminAuthOutcome::Granted : AdminAuthOutcome::WrongPassword;
    // Asks again to report the state after this attempt. With a limit of 5 and a clean start, the
    // third failure in a row gives Allowed with 2 left, and the fifth gives Locked.
    const AdminGate::Decision decision =
        session.admin.gate.permit(address, player, now, session.admin.policy.max_attempts);
    if (const auto* locked = std::get_if<AdminGate::Locked>(&decision)) {
        status.attempts_remaining = 0;
        status.lockout_seconds = locked->lockout_seconds;
    } else {
        status.attempts_remaining = std::get<AdminGate::Allowed>(decision).attempts_remaining;
        status.lockout_seconds = 0;
    }

    // The player may be gone by now; the log lines then carry an empty username.
    const PlayerState* state = session.players.find(player);
    const std::string_view username = state != nullptr ? std::string_view(state->username) : std::string_view();
    if (granted) {
        VYR_LOG_INFO(target, "ADMIN GRANTED by password")
            .field("player", player)
            .field("address", address_text(address))
            .field("username", username);
    } else if (verified) {
        VYR_LOG_WARN(target, "admin grant dropped: the player left during the verification")
            .field("player", player)
            .field("address", address_text(address))
            .field("username", username);
    } else {
        // Only the line for a wrong password depends on admit; the two lines for a correct one are
        // written every time.
        if (log::CausedBy::admit(log::CausedLine::AdminAttemptFailed)) {
            VYR_LOG_WARN(target, "admin password attempt failed")
                .field("player", player)
                .field("address", address_text(address))
                .field("username", username)
                .field("attempts_remaining", status.attempts_remaining)
                .field("lockout_seconds", status.lockout_seconds);
        }
    }
    // A player who left has nobody to tell, and a new connection of the same
    // player must not see a grant it does not hold.
    if (!still_here) return {};
    Messages out;
    push_admin_status(session, out, player, status);
    // The catalogue goes out only with a new grant, and is added after the status that announces
    // it.
    if (granted)
        outbox::number_global(out, session.event_log, player, Ev{Ev::AdminCommandCatalog{command_catalog_specs()}});
    return out;
}

}  // namespace vyr::server
