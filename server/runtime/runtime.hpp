// `SessionRuntime`: the session plus its first-in, first-out queue of runtime
// commands.
//
// The front end keeps one behind its runtime lock. For each decoded client
// message, accepted datagram or ended connection it queues one command and
// ticks at once under the same lock hold, then dispatches what the tick
// returns. No timer drives the tick: timed rules (ping expiry, bleed-out,
// stalled simulators) take effect when some command arrives.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/player_values.hpp"
#include "session/outbound.hpp"
#include "runtime/runtime_command.hpp"
#include "session/session.hpp"
#include "session/session_error.hpp"

namespace vyr::server {

// A command whose session operation this server does not provide: it fails
// with this error instead of being dropped or silently accepted.
struct OperationUnavailable {
    std::string_view command;  // the command kind, such as "ReportDamage"
    friend bool operator==(const OperationUnavailable&, const OperationUnavailable&) = default;
};

// Why a command failed: the session operation's error, or no operation to
// apply it.
using CommandError = std::variant<SessionError, OperationUnavailable>;

std::string debug_string(const CommandError& error);

// One failed command.
struct RuntimeError {
    RuntimeCommand command;  // as it was queued
    CommandError error;
};

// What a tick returns.
struct TickResult {
    Messages outbound;                // in the order produced
    std::vector<RuntimeError> errors;  // in command order
};

class SessionRuntime {
public:
    // A default session and an empty queue.
    SessionRuntime();
    // The same, with the session clock injected.
    explicit SessionRuntime(SessionClock clock);

    // A default session using the given exterior interest radius in metres;
    // a radius not greater than 0, NaN included, becomes 250.
    static SessionRuntime with_interest_radius(float radius_meters);

    Session session;

    // Appends one command; the queue has no bound.
    void queue(RuntimeCommand command);
    // Applies every queued command in arrival order, then runs the sweeps.
    TickResult tick();
    std::size_t queued() const { return queue_.size(); }

    // ---- Start-up setters ----------------------------------------------------
    // Installs the rules; the messages they would send are discarded, since
    // nobody is connected yet.
    void set_gameplay_rules(const protocol::GameplayRules& rules);

    // ---- Pass-through queries --------------------------------------------------
    std::vector<QueryPlayer> player_roster() const { return session.player_roster(); }

private:
    // One command to one session operation.
    std::expected<Messages, CommandError> apply(const RuntimeCommand& command);
    std::expected<Messages, CommandError> apply_client(const ClientCommand& command);
    void run_sweeps(Messages& outbound);

    std::vector<RuntimeCommand> queue_;
    // The drained queue; kept between ticks so its storage is reused.
    std::vector<RuntimeCommand> draining_;
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::CommandError> : fmt::formatter<std::string> {
    auto format(const vyr::server::CommandError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::server::debug_string(e), ctx);
    }
};
