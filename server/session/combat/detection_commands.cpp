// Detection routing: a non-player actor noticed the reporting player, and the
// game that simulates the actor must hear of it. The gate is the one a hit on
// an actor passes: a known cell, a simulator that is somebody else, and a
// reporter who observes the cell.
#include "log/line_limiter.hpp"
#include "session/combat/combat_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

// The damage handlers log under the target from `combat_fields`; detection has its own, so its
// lines can be filtered apart from theirs.
constexpr std::string_view target = "vyr_server::detection";

}  // namespace

// The sender is the detected player, and the message names only the actor and its cell. The
// recipient is found from that cell. An unconnected sender is an error, while the later refusals
// return an empty message list.
SessionResult report_actor_detected_player(Session& session, PlayerId detected,
                                           const protocol::ReliableClientMessage::ReportActorDetectedPlayer& m) {
    const auto& [actor, actor_cell] = m;
    if (!session.players.contains(detected)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{detected}});
    }
    const CellId* cell = session.cells.cell_of(actor_cell);
    // Tested before the authority lookup, which dereferences `cell`.
    if (cell == nullptr) {
        // Uses the same limiter key as refused damage reports, so the two kinds of refusal are
        // limited together.
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "actor detection report refused: portable cell id is not mapped to a known cell",
                       slog::field("detected", detected), slog::field("actor_cell", actor_cell));
        }
        return Messages{};
    }
    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "actor detection report refused: nobody simulates the actor's cell",
                       slog::field("detected", detected), slog::field("actor_cell", actor_cell));
        }
        return Messages{};
    }
    // The simulator runs this actor in its own game, so there is nobody else to tell. This must
    // precede the `observes` test to end as a quiet trace line and not risk a warning.
    if (authority->simulator == detected) {
        slog::trace(target, "actor detection report skipped: reporter is the actor's cell authority",
                    slog::field("detected", detected), slog::field("actor_cell", actor_cell));
        return Messages{};
    }
    // Observing the cell is enough; the detected player's own current cell is not compared with
    // the actor's.
    if (!session.cells.observes(detected, *cell)) {
        if (log::CausedBy::admit(log::CausedLine::CombatReportRejected)) {
            slog::warn(target, "actor detection report refused: reporter does not observe the actor's cell",
                       slog::field("detected", detected), slog::field("actor_cell", actor_cell));
        }
        return Messages{};
    }

    const PlayerId simulator = authority->simulator;
    slog::info(target, "actor detection reported and routed to the cell authority", slog::field("detected", detected),
               slog::field("simulator", simulator), slog::field("actor", actor), slog::field("actor_cell", actor_cell));
    // One event for the simulator alone, naming the actor and the player it noticed.
    return outbox::number_global(session.event_log, simulator, Ev{Ev::ActorDetectedPlayer{actor, detected}});
}

}  // namespace vyr::server
