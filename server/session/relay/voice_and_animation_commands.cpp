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
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

}  // namespace

SessionResult Session::report_actor_voice_line(PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                               const SyncCellId& cell, const protocol::SyncFormId& topic_info) {
    const std::expected<std::uint64_t, SessionError> generation = ensure_cell_authority(reporter, cell);
    if (!generation) return std::unexpected(generation.error());
    const std::vector<PlayerId> audience = peers_for_sync_cell(*cells.cell_of(cell), reporter);
    if (audience.empty()) return Messages{};
    if (!actor_voice_lines.take_slot(reporter, cell, clock())) {
        slog::trace(slog::top, "actor voice line dropped: authority is over its per-cell budget",
                    slog::field("reporter", reporter), slog::field("actor_cell", cell),
                    slog::field("topic_info", topic_info),
                    slog::field("limit", ActorVoiceLineRelay::budget_per_second));
        return Messages{};
    }
    slog::trace(slog::top, "actor voice line relayed to the cell audience", slog::field("reporter", reporter),
                slog::field("actor_cell", cell), slog::field("topic_info", topic_info),
                slog::field("generation", *generation), slog::field("targets", audience.size()));
    return target_message(audience, number_global(Ev{Ev::RemoteActorVoiceLine{actor, topic_info}}));
}

SessionResult Session::report_actor_animation_event(PlayerId reporter, const protocol::ReferenceIdentity& actor,
                                                    const SyncCellId& cell, const std::string& event) {
    const std::expected<std::uint64_t, SessionError> generation = ensure_cell_authority(reporter, cell);
    if (!generation) return std::unexpected(generation.error());
    if (event.empty() || event.size() > ActorAnimationEventRelay::max_event_bytes) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "actor animation event dropped: the event name is empty or too long",
                       slog::field("reporter", reporter), slog::field("actor_cell", cell),
                       slog::field("len", event.size()),
                       slog::field("limit", ActorAnimationEventRelay::max_event_bytes));
        }
        return Messages{};
    }
    const std::vector<PlayerId> audience = peers_for_sync_cell(*cells.cell_of(cell), reporter);
    if (audience.empty()) return Messages{};
    if (!actor_animation_events.take_slot(reporter, cell, clock())) {
        slog::trace(slog::top, "actor animation event dropped: authority is over its per-cell budget",
                    slog::field("reporter", reporter), slog::field("actor_cell", cell), slog::field("event", event),
                    slog::field("limit", ActorAnimationEventRelay::budget_per_second));
        return Messages{};
    }
    slog::trace(slog::top, "actor animation event relayed to the cell audience", slog::field("reporter", reporter),
                slog::field("actor_cell", cell), slog::field("event", event), slog::field("generation", *generation),
                slog::field("targets", audience.size()));
    return target_message(audience, number_global(Ev{Ev::RemoteActorAnimationEvent{actor, event}}));
}

SessionResult Session::report_reference_animation(PlayerId reporter, const protocol::ReferenceIdentity& reference,
                                                  const SyncCellId& cell, const std::string& event) {
    if (!is_connected(reporter)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    }
    if (event.empty()) {
        slog::trace(slog::top, "reference animation dropped: empty event name", slog::field("reporter", reporter));
        return Messages{};
    }
    const CellId* mapped = cells.cell_of(cell);
    if (mapped == nullptr) {
        slog::trace(slog::top, "reference animation dropped: the server has never seen this cell",
                    slog::field("reporter", reporter), slog::field("cell", cell));
        return Messages{};
    }
    if (!player_observes_cell(reporter, *mapped)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "reference animation rejected: reporter does not observe the cell",
                       slog::field("reporter", reporter), slog::field("cell", cell));
        }
        return Messages{};
    }
    if (!reference_animations.take_slot(reporter, clock())) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "reference animation dropped: reporter is over its per-second budget",
                       slog::field("reporter", reporter), slog::field("cell", cell), slog::field("event", event),
                       slog::field("limit", ReferenceAnimationRelay::budget_per_second));
        }
        return Messages{};
    }
    const std::vector<PlayerId> audience = peers_for_sync_cell(*mapped, reporter);
    if (audience.empty()) return Messages{};
    slog::trace(slog::top, "reference animation relayed to the cell audience", slog::field("reporter", reporter),
                slog::field("cell", cell), slog::field("targets", audience.size()));
    return target_message(audience, number_global(Ev{Ev::RemoteReferenceAnimation{reporter, reference, event}}));
}

}  // namespace vyr::server
