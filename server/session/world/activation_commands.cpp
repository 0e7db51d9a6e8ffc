// Replicated activations: a player's activation of a reference is replayed
// by the other players' games in the cell, when the activation policy admits
// the reference's base. Nothing of an activation is kept: it is not saved,
// not logged as an event, and not replayed to players who arrive later.
#include <string>

#include "log/line_limiter.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/world/activation_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

std::string base_text(const std::optional<protocol::SyncFormId>& base) {
    return base ? protocol::to_string(*base) : std::string("none");
}

}  // namespace

void set_activation_policy(Session& session, ActivationPolicy policy) {
    slog::info(slog::top, "activation policy set", slog::field("allowed", policy.allowed().size()),
               slog::field("denied", policy.denied().size()));
    session.settings.activation_policy = std::move(policy);
}

SessionResult report_activation(Session& session, PlayerId activator,
                                const protocol::ReliableClientMessage::ReportActivation& m) {
    const auto& [reference, cell] = m;
    if (!session.players.contains(activator))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{activator}});
    // Only the reported cell decides, not the cell inside the identity.
    const CellId* mapped = session.cells.cell_of(cell);
    if (mapped == nullptr) {
        slog::trace(slog::top, "activation dropped: the server has never seen this cell",
                    slog::field("activator", activator), slog::field("cell", cell));
        return Messages{};
    }
    if (!session.cells.observes(activator, *mapped)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "activation rejected: reporter does not observe the cell",
                       slog::field("activator", activator), slog::field("cell", cell));
        }
        return Messages{};
    }
    // For a server-created reference the identity carries the base it was
    // created with; a placed one carries its base when the game named it.
    if (!session.settings.activation_policy.allows(reference.base)) {
        if (slog::enabled(slog::Level::Trace, slog::top)) {
            const bool policy_empty = session.settings.activation_policy.allowed().empty();
            slog::trace(slog::top, "activation not relayed: base is not in the activation allow list",
                        slog::field("activator", activator), slog::field("cell", cell),
                        slog::field("base", base_text(reference.base)), slog::field("policy_empty", policy_empty));
        }
        return Messages{};
    }
    const std::vector<PlayerId> audience = peers_for_sync_cell(session, *mapped, activator);
    // Nobody to replay it: no number is taken.
    if (audience.empty()) return Messages{};
    slog::trace(slog::top, "activation relayed to the cell audience", slog::field("activator", activator),
                slog::field("cell", cell), slog::field("targets", audience.size()));
    return outbox::number_global(session.event_log, audience, Ev{Ev::RemoteActivation{activator, reference}});
}

}  // namespace vyr::server
