// Scripted interactions, such as a terminal's menu entry: the game that
// simulates the cell runs them. A player's intent is checked, a repeated
// operation id is dropped, and the intent goes to the cell's simulator alone;
// when the reporter simulates the cell itself, its game has run it already.
#include "session/world/scripted_interaction_commands.hpp"
#include "log/line_limiter.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

}  // namespace

std::uint64_t last_scripted_operation(const Session& session, PlayerId player) {
    return session.scripted_operations.last_for(player);
}

SessionResult report_scripted_interaction_intent(
    Session& session, PlayerId reporter, const protocol::ReliableClientMessage::ReportScriptedInteractionIntent& m) {
    const protocol::ScriptedInteractionIntent& intent = m.intent;
    if (!session.players.contains(reporter))
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    const std::uint64_t operation_id = intent.operation_id;
    if (intent.cell != intent.reference.cell) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "scripted interaction rejected: reference and routing cells differ",
                       slog::field("reporter", reporter), slog::field("routed_cell", intent.cell),
                       slog::field("reference_cell", intent.reference.cell), slog::field("operation_id", operation_id));
        }
        return Messages{};
    }
    const CellId* mapped = session.cells.cell_of(intent.cell);
    if (mapped == nullptr) {
        slog::trace(slog::top, "scripted interaction dropped: the server has never seen this cell",
                    slog::field("reporter", reporter), slog::field("cell", intent.cell),
                    slog::field("operation_id", operation_id));
        return Messages{};
    }
    if (!session.cells.observes(reporter, *mapped)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "scripted interaction rejected: reporter does not observe the cell",
                       slog::field("reporter", reporter), slog::field("cell", intent.cell),
                       slog::field("operation_id", operation_id));
        }
        return Messages{};
    }
    // Ids only increase, so 0 is never valid and a retry of a routed intent
    // is dropped.
    const std::uint64_t last = last_scripted_operation(session, reporter);
    if (operation_id <= last) {
        slog::debug(slog::top, "scripted interaction ignored: duplicate or invalid operation id",
                    slog::field("reporter", reporter), slog::field("operation_id", operation_id),
                    slog::field("last_operation", last));
        return Messages{};
    }
    // Without a simulator the id stays unused, so the game may send the
    // intent again once the cell has one.
    const CellAuthority* authority = session.cells.authority_of(*mapped);
    if (authority == nullptr) {
        slog::trace(slog::top, "scripted interaction dropped: cell has no authority", slog::field("reporter", reporter),
                    slog::field("cell", intent.cell), slog::field("operation_id", operation_id));
        return Messages{};
    }
    // One entry per connected player, dropped on disconnect: the table is
    // bounded by the player limit.
    session.scripted_operations.record(reporter, operation_id);
    const std::uint64_t generation = authority->generation;
    if (authority->simulator == reporter) {
        slog::trace(slog::top, "scripted interaction accepted locally on cell authority",
                    slog::field("reporter", reporter), slog::field("cell", intent.cell),
                    slog::field("operation_id", operation_id), slog::field("authority_generation", generation));
        return Messages{};
    }
    const PlayerId simulator = authority->simulator;
    slog::debug(slog::top, "scripted interaction routed to cell authority", slog::field("reporter", reporter),
                slog::field("authority", simulator), slog::field("authority_generation", generation));
    return outbox::number_global(session.event_log, simulator,
                                 Ev{Ev::ExecuteScriptedInteractionIntent{reporter, intent, generation}});
}

}  // namespace vyr::server
