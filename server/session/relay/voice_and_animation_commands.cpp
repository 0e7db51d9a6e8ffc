// Voice lines and animations: what the simulator's actors say and the
// animation events they fire, and the animations any observer plays on a
// reference, relayed to the other players who observe the cell. Nothing is
// kept but each reporter's per-second budget.
//
// The two actor relays look at the audience before the budget, so a report
// nobody would receive costs nothing; the reference relay charges the slot
// first, so a player cannot probe who is watching for free.
#include <string>
#include <vector>

#include "log/line_limiter.hpp"
#include "session/core/audiences.hpp"
#include "session/core/authority_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/relay/voice_and_animation_commands.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

}  // namespace

// Relays a voice line spoken by an actor in a cell the reporter simulates. The steps run from
// authority to audience to budget. Only a failed authority check comes back as an error; an empty
// audience or a spent budget yields an empty `Messages`, which the caller sees as success.
SessionResult report_actor_voice_line(Session& session, PlayerId reporter,
                                      const protocol::ReliableClientMessage::ReportActorVoiceLine& m) {
    const auto& [actor, cell, topic_info] = m;
    const std::expected<std::uint64_t, SessionError> generation = ensure_cell_authority(session, reporter, cell);
    if (!generation) return std::unexpected(generation.error());
    // The dereference relies on the authority check above having passed for this cell. The
    // reference relay has no such check, so it tests the same pointer for null. Keep the two steps
    // in this order.
    const std::vector<PlayerId> audience = peers_for_sync_cell(session, *session.cells.cell_of(cell), reporter);
    if (audience.empty()) return Messages{};
    // The slot is asked for with both the reporter and the cell, unlike the reference relay, which
    // passes the reporter alone.
    if (!session.actor_voice_lines.take_slot(reporter, cell, session.clock())) {
        slog::trace(slog::top, "actor voice line dropped: authority is over its per-cell budget",
                    slog::field("reporter", reporter), slog::field("actor_cell", cell),
                    slog::field("topic_info", topic_info),
                    slog::field("limit", ActorVoiceLineRelay::budget_per_second));
        return Messages{};
    }
    slog::trace(slog::top, "actor voice line relayed to the cell audience", slog::field("reporter", reporter),
                slog::field("actor_cell", cell), slog::field("topic_info", topic_info),
                slog::field("generation", *generation), slog::field("targets", audience.size()));
    // The event names the actor and the topic but not the cell or the generation. The generation
    // serves only the trace line here; it is not sent to the audience.
    return outbox::number_global(session.event_log, audience, Ev{Ev::RemoteActorVoiceLine{actor, topic_info}});
}

// Follows the same path as the voice line relay, with a check of the event name placed after
// authority and before the audience. A badly named event therefore never takes a slot, and a
// reporter without authority gets the error whatever the name holds.
SessionResult report_actor_animation_event(Session& session, PlayerId reporter,
                                           const protocol::ReliableClientMessage::ReportActorAnimationEvent& m) {
    const auto& [actor, cell, event] = m;
    const std::expected<std::uint64_t, SessionError> generation = ensure_cell_authority(session, reporter, cell);
    if (!generation) return std::unexpected(generation.error());
    // The length is counted in bytes, not characters, and a name of exactly `max_event_bytes`
    // still passes.
    if (event.empty() || event.size() > ActorAnimationEventRelay::max_event_bytes) {
        // The limiter decides only whether the warning is written. The event is dropped either
        // way.
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "actor animation event dropped: the event name is empty or too long",
                       slog::field("reporter", reporter), slog::field("actor_cell", cell),
                       slog::field("len", event.size()),
                       slog::field("limit", ActorAnimationEventRelay::max_event_bytes));
        }
        return Messages{};
    }
    const std::vector<PlayerId> audience = peers_for_sync_cell(session, *session.cells.cell_of(cell), reporter);
    if (audience.empty()) return Messages{};
    if (!session.actor_animation_events.take_slot(reporter, cell, session.clock())) {
        slog::trace(slog::top, "actor animation event dropped: authority is over its per-cell budget",
                    slog::field("reporter", reporter), slog::field("actor_cell", cell), slog::field("event", event),
                    slog::field("limit", ActorAnimationEventRelay::budget_per_second));
        return Messages{};
    }
    slog::trace(slog::top, "actor animation event relayed to the cell audience", slog::field("reporter", reporter),
                slog::field("actor_cell", cell), slog::field("event", event), slog::field("generation", *generation),
                slog::field("targets", audience.size()));
    return outbox::number_global(session.event_log, audience, Ev{Ev::RemoteActorAnimationEvent{actor, event}});
}

// Any observer may report here, so no simulation authority is asked for; the checks below stand in
// for it. Only an unconnected reporter gets an error, and every later refusal returns an empty
// `Messages`. The budget comes after the checks on name, cell and observer, so a report they
// refuse costs no slot.
SessionResult report_reference_animation(Session& session, PlayerId reporter,
                                         const protocol::ReliableClientMessage::ReportReferenceAnimation& m) {
    const auto& [reference, cell, event] = m;
    if (!session.players.contains(reporter)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    }
    if (event.empty()) {
        slog::trace(slog::top, "reference animation dropped: empty event name", slog::field("reporter", reporter));
        return Messages{};
    }
    const CellId* mapped = session.cells.cell_of(cell);
    if (mapped == nullptr) {
        slog::trace(slog::top, "reference animation dropped: the server has never seen this cell",
                    slog::field("reporter", reporter), slog::field("cell", cell));
        return Messages{};
    }
    // Needs the mapped `CellId`, so it has to follow the null test. Without it, a player could
    // play animations in a cell they do not observe.
    if (!session.cells.observes(reporter, *mapped)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "reference animation rejected: reporter does not observe the cell",
                       slog::field("reporter", reporter), slog::field("cell", cell));
        }
        return Messages{};
    }
    // From here the slot is spent, even when the audience below turns out to be empty.
    if (!session.reference_animations.take_slot(reporter, session.clock())) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "reference animation dropped: reporter is over its per-second budget",
                       slog::field("reporter", reporter), slog::field("cell", cell), slog::field("event", event),
                       slog::field("limit", ReferenceAnimationRelay::budget_per_second));
        }
        return Messages{};
    }
    const std::vector<PlayerId> audience = peers_for_sync_cell(session, *mapped, reporter);
    if (audience.empty()) return Messages{};
    slog::trace(slog::top, "reference animation relayed to the cell audience", slog::field("reporter", reporter),
                slog::field("cell", cell), slog::field("targets", audience.size()));
    // Unlike the two actor events, this one also carries the reporter, so receivers learn which
    // player caused the animation.
    return outbox::number_global(session.event_log, audience,
                                 Ev{Ev::RemoteReferenceAnimation{reporter, reference, event}});
}

}  // namespace vyr::server
