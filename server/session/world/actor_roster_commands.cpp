// The actor rosters in front of the players: the cell's simulator seeds its
// roster once and reports each change, which goes to everyone watching the
// cell as a cell event; anyone may ask for a cell's roster.
#include "session/world/actor_roster_commands.hpp"
#include "protocol/debug_format.hpp"
#include "session/core/audiences.hpp"
#include "session/core/authority_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/world/container_commands.hpp"

namespace vyr::server {

namespace {

using protocol::ActorRosterChange;
using Ev = protocol::ServerEvent;

const protocol::ReferenceIdentity& named_reference(const ActorRosterChange& change) {
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>()) return upserted->entry.reference;
    return std::get<ActorRosterChange::Removed>(change.value).reference;
}

}  // namespace

protocol::ActorRosterSnapshot actor_roster_for(const Session& session, const SyncCellId& cell) {
    return session.actor_rosters.snapshot_for(cell);
}

std::expected<ActorRosterSeedResult, SessionError> seed_actor_roster(
    Session& session, PlayerId player, const protocol::ReliableClientMessage::SeedActorRoster& m) {
    const SyncCellId& cell = m.snapshot.cell;
    const std::vector<protocol::ActorRosterEntry>& entries = m.snapshot.entries;
    const auto generation = ensure_cell_authority(session, player, cell);
    if (!generation) return std::unexpected(generation.error());
    ActorRosterSeedResult seeded = session.actor_rosters.seed_if_absent(cell, entries, *generation);
    if (seeded.status == ActorRosterSeedStatus::Accepted) {
        for (const protocol::ActorRosterEntry& entry : entries)
            adopt_restored_server_actor(session, player, entry.reference);
    }
    slog::info(
        slog::top, "actor roster seed answered", slog::field("player_id", player), slog::field("cell", cell),
        slog::field("generation", *generation), slog::field("entry_count", entries.size()),
        slog::field("status",
                    std::string_view(seeded.status == ActorRosterSeedStatus::Accepted ? "Accepted" : "AlreadyExists")),
        slog::field("revision", seeded.snapshot.revision));
    return seeded;
}

std::expected<ActorRosterChangeReport, SessionError> report_actor_roster_change(
    Session& session, PlayerId player, const protocol::ReliableClientMessage::ReportActorRosterChange& m) {
    const auto& [cell, change] = m;
    const auto generation = ensure_cell_authority(session, player, cell);
    if (!generation) return std::unexpected(generation.error());

    // A server-created actor the roster knows alive, reported dead: its
    // runtime container starts over for the corpse.
    std::optional<protocol::ServerRefId> dying_runtime_actor;
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>()) {
        const protocol::ReferenceIdentity& reference = upserted->entry.reference;
        adopt_restored_server_actor(session, player, reference);
        if (is_dead_life_state(upserted->entry.life_state) &&
            session.actor_rosters.contains_reference(cell, reference) &&
            !session.actor_rosters.reference_is_dead(cell, reference) && reference.is_server_created() &&
            session.world_objects.is_server_actor(reference.id)) {
            dying_runtime_actor = reference.id;
        }
    }

    auto applied = session.actor_rosters.apply_change(cell, change, *generation);
    if (!applied) return std::unexpected(SessionError{session_errors::ActorRoster{applied.error()}});
    ActorRosterChangeReport report{std::move(*applied), {}};
    const ActorRosterRecord& record = report.record;
    if (dying_runtime_actor && record.changed) reset_runtime_actor_container_for_death(session, *dying_runtime_actor);

    slog::info(slog::top, "actor roster change accepted", slog::field("player_id", player), slog::field("cell", cell),
               slog::field("generation", *generation), slog::field("revision", record.revision),
               slog::field("reference", named_reference(change)));

    // The authority check above found the cell mapped.
    const CellId cell_id = *session.cells.cell_of(cell, player);
    std::vector<PlayerId> recipients = peers_for_sync_cell(session, cell_id, player);
    // An overridden report goes back to its reporter, last, so its game
    // shows the actor dead again.
    if (!record.changed) recipients.push_back(player);
    if (recipients.empty()) return report;
    report.outbound = outbox::commit_cell(session.event_log, cell_id, recipients,
                                          Ev{Ev::ActorRosterChanged{cell, record.revision, record.change}});
    return report;
}

RequestAnswer answer_actor_roster_snapshot(Session& session, PlayerId,
                                           const protocol::ClientRequest::ActorRosterSnapshot& asked) {
    protocol::ActorRosterSnapshot roster = actor_roster_for(session, asked.cell);
    const std::size_t count = roster.entries.size();
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::ActorRosterSnapshot{std::move(roster)}},
        .response_count = count};
}

}  // namespace vyr::server
