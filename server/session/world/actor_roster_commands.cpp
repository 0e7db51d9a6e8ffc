// The actor rosters in front of the players: the cell's simulator seeds its
// roster once and reports each change, which goes to everyone watching the
// cell as a cell event; anyone may ask for a cell's roster.
#include "session/world/actor_roster_commands.hpp"
#include "log/line_limiter.hpp"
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

// Whether a roster may list a server-created actor, and whether listing it
// moves the actor into the roster's cell.
enum class Listing : std::uint8_t { Refused, InItsCell, MovesIn };

// Whether the roster of `cell` may list `reference`. A placed actor is the
// game's own and any roster may list it. A server-created actor belongs to
// one cell at a time: the roster must name it as the server registered it,
// and its current cell (where its roster or simulator last put it) must be
// the roster's. It moves into another cell's roster only once it walked out
// of its own: its cell's roster no longer lists it (a cell nobody loaded
// since the restart has no roster and keeps its actors) and no other roster
// lists it, so no simulator can list, kill or adopt an actor another cell's
// roster holds, before or after a restart. An id from before a restart that
// the save did not keep (a file written before actors were saved) is taken
// from the first roster of the cell its identity names, as the actor's
// creator would, and charged to that simulator.
Listing roster_may_list(Session& session, PlayerId simulator, const SyncCellId& cell,
                        const protocol::ReferenceIdentity& reference) {
    if (!reference.is_server_created()) return Listing::InItsCell;
    WorldObjectStore& objects = session.world_objects;
    if (const protocol::ReferenceIdentity* registered = objects.server_reference(reference.id)) {
        if (*registered != reference) return Listing::Refused;
        const SyncCellId current = reference_cell(session, *registered);
        if (current == cell) return Listing::InItsCell;
        if (!objects.is_server_actor(reference.id)) return Listing::Refused;
        return actor_left_its_cell(session, reference, current, cell) ? Listing::MovesIn : Listing::Refused;
    }
    // An id never handed out, or one the save says was no actor.
    if (reference.id.value >= objects.next_server_ref_id() || objects.knows_earlier_actors()) return Listing::Refused;
    if (reference_cell(session, reference) != cell) return Listing::Refused;
    const AddressBlock block = session.players.address_block_of(simulator);
    if (objects.room_for_actor(simulator, block) != CreationRoom::Room) return Listing::Refused;
    objects.make_room_for_actor(block);
    objects.add_server_actor(reference, simulator, block);
    slog::info(slog::top, "server-created actor from before the restart registered again from its cell's roster",
               slog::field("id", reference.id.value), slog::field("cell", reference.cell));
    return Listing::InItsCell;
}

// A listing accepted into the roster of `cell` moves its actor there.
void note_listed(Session& session, PlayerId player, const SyncCellId& cell,
                 const protocol::ReferenceIdentity& reference, Listing listing) {
    if (listing != Listing::MovesIn || !session.actor_rosters.contains_reference(cell, reference)) return;
    if (session.world_objects.move_actor(session.cells, reference, cell)) {
        slog::debug(slog::top, "actor current cell updated from its new cell's roster",
                    slog::field("player_id", player), slog::field("reference", reference), slog::field("cell", cell));
    }
}

void note_foreign_actor(PlayerId player, const SyncCellId& cell, const protocol::ReferenceIdentity& reference) {
    if (!log::CausedBy::admit(log::CausedLine::ReportRejected)) return;
    slog::warn(slog::top, "actor roster entry refused: the server-created actor belongs to no actor of this cell",
               slog::field("player_id", player), slog::field("cell", cell), slog::field("reference", reference));
}

void note_roster_bound(Session& session, PlayerId player, const SyncCellId& cell, ActorRosterBound bound,
                       std::size_t refused) {
    const auto held_back = session.bound_notices.admit(BoundNotice::RosterEntries, session.clock());
    if (!held_back) return;
    const RosterBounds& bounds = session.actor_rosters.bounds();
    slog::warn(slog::top, "actor roster entry refused: the rosters hold as many actors as they may",
               slog::field("player_id", player), slog::field("cell", cell), slog::field("bound", to_string(bound)),
               slog::field("refused", refused), slog::field("entries", session.actor_rosters.entry_count()),
               slog::field("limit", bounds.entries), slog::field("player_limit", bounds.entries_per_player),
               slog::field("suppressed", *held_back));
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
    const RosterCharge charge{player, session.players.address_block_of(player)};
    ActorRosterSeedResult seeded;
    if (session.actor_rosters.find(cell) != nullptr) {
        seeded = session.actor_rosters.seed_if_absent(cell, {}, *generation, charge);
    } else {
        // Another cell's actors are left out of the seed, the rest seeded.
        std::vector<protocol::ActorRosterEntry> listed;
        std::vector<protocol::ReferenceIdentity> moving_in;
        listed.reserve(entries.size());
        for (const protocol::ActorRosterEntry& entry : entries) {
            const Listing listing = roster_may_list(session, player, cell, entry.reference);
            if (listing == Listing::Refused) {
                note_foreign_actor(player, cell, entry.reference);
                continue;
            }
            listed.push_back(entry);
            if (listing == Listing::MovesIn) moving_in.push_back(entry.reference);
        }
        seeded = session.actor_rosters.seed_if_absent(cell, listed, *generation, charge);
        if (seeded.refused_by) note_roster_bound(session, player, cell, *seeded.refused_by, seeded.refused);
        for (const protocol::ReferenceIdentity& reference : moving_in)
            note_listed(session, player, cell, reference, Listing::MovesIn);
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
    Listing listing = Listing::InItsCell;
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>()) {
        const protocol::ReferenceIdentity& reference = upserted->entry.reference;
        listing = roster_may_list(session, player, cell, reference);
        if (listing == Listing::Refused) {
            note_foreign_actor(player, cell, reference);
            return std::unexpected(SessionError{session_errors::UnsupportedReferenceIdentity{}});
        }
        if (is_dead_life_state(upserted->entry.life_state) &&
            session.actor_rosters.contains_reference(cell, reference) &&
            !session.actor_rosters.reference_is_dead(cell, reference) && reference.is_server_created() &&
            session.world_objects.is_server_actor(reference.id)) {
            dying_runtime_actor = reference.id;
        }
    }

    auto applied = session.actor_rosters.apply_change(cell, change, *generation,
                                                      RosterCharge{player, session.players.address_block_of(player)});
    if (!applied) {
        if (const auto* reached = std::get_if<actor_roster_errors::BoundReached>(&applied.error()))
            note_roster_bound(session, player, cell, reached->bound, 1);
        return std::unexpected(SessionError{session_errors::ActorRoster{applied.error()}});
    }
    ActorRosterChangeReport report{std::move(*applied), {}};
    const ActorRosterRecord& record = report.record;
    if (dying_runtime_actor && record.changed) reset_runtime_actor_container_for_death(session, *dying_runtime_actor);
    note_listed(session, player, cell, named_reference(change), listing);

    slog::info(slog::top, "actor roster change accepted", slog::field("player_id", player), slog::field("cell", cell),
               slog::field("generation", *generation), slog::field("revision", record.revision),
               slog::field("reference", named_reference(change)));

    // The authority check above found the cell mapped.
    const CellId cell_id = *session.cells.cell_of(cell);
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
