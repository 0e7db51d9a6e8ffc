// The actor rosters in front of the players: the cell's simulator seeds its
// roster once and reports each change, which goes to everyone watching the
// cell as a cell event; anyone may ask for a cell's roster.
#include "session/world/actor_roster_commands.hpp"

#include <algorithm>

#include "log/line_limiter.hpp"
#include "protocol/debug_format.hpp"
#include "session/core/actor_cells.hpp"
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

// Who may list a server-created actor, and where it stands.
//
// The server records one cell for each actor it created: the cell it was
// created in, until a roster takes it elsewhere. The cell is recorded itself,
// beside the portable id it was named by, so an id that later names another
// cell (a made-up one, taken while the real cell was out of use) does not
// take the actor with it. The roster of a cell lists
// the actor, named as the server registered it, when
//   - the actor stands in that cell, or the roster lists it already, or
//   - it walked over from the cell it stands in: that cell is an exterior
//     grid neighbour of this one in the same worldspace, or this cell's
//     simulator, or a player standing in it, stands in that cell, has it
//     loaded, or last stood in it before.
// That is what an honest game that lists a walked-in actor has: exterior
// cells are seamless, so an actor walks over the border whether or not
// either game loaded the other's cell, and an actor following a player
// through a door is
// listed by the game of a player who stood in the cell it left (or that
// player stands in the new cell). No order of the two games' messages
// matters: the new cell may list the actor before or after the old one's
// `Removed`, and a `Removed` touches only the roster that sends it. A client
// that was never at the actor's cell cannot list it in a cell of its own,
// whatever its roster or transforms name, so it can neither kill it nor
// empty its pockets; one that stands in or loads that cell is a player the
// actor may have walked to, as its simulator's neighbour is.
//
// The actor stands in the new cell at a listing there once no other roster
// lists it (the old cell's let it go, or it has none, as after a restart)
// and someone there was at its old cell; until then the old cell keeps it,
// and a corpse it lists dead stays there. If the new cell listed it first,
// it takes the actor when the old cell's roster lets it go, by a `Removed`
// or with the old cell's authority (someone there was at the old cell
// then), else at its next change: a game that later
// takes over the new cell, or seeds it after a restart, finds the actor
// standing there and lists it without having been at the old cell. So a client at the old cell that
// lists the actor in a cell of its own takes it only while no honest
// roster lists it; once it does, the actor stays put until one roster
// alone lists it. Transforms never move an actor.
//
// An id from before a restart that the save did not keep (a file written
// before actors were saved) is taken from the first roster of the cell its
// identity names, as the actor's creator would, and charged to that
// simulator.
bool roster_may_list(Session& session, PlayerId simulator, const SyncCellId& cell,
                     const protocol::ReferenceIdentity& reference) {
    if (!reference.is_server_created()) return true;
    WorldObjectStore& objects = session.world_objects;
    if (const protocol::ReferenceIdentity* registered = objects.server_reference(reference.id)) {
        if (*registered != reference) return false;
        if (stands_in(session, *registered, cell) || session.actor_rosters.contains_reference(cell, reference))
            return true;
        return objects.is_server_actor(reference.id) &&
               came_over(session, simulator, cell, reference_cell_id(session, *registered));
    }
    // An id never handed out, or one the save says was no actor.
    if (reference.id.value >= objects.next_server_ref_id() || objects.knows_earlier_actors()) return false;
    if (reference_cell(session, reference) != cell) return false;
    const AddressBlock block = session.players.address_block_of(simulator);
    if (objects.room_for_actor(simulator, block) != CreationRoom::Room) return false;
    objects.make_room_for_actor(simulator, block);
    objects.add_server_actor(reference, simulator, block, session.cells.cell_of(cell));
    slog::info(slog::top, "server-created actor from before the restart registered again from its cell's roster",
               slog::field("id", reference.id.value), slog::field("cell", reference.cell));
    return true;
}

// After the roster of `cell` listed the actor: it stands there now if no
// other roster lists it (its old cell's let it go) and someone at `cell` was
// at its old cell.
void follow_listing(Session& session, PlayerId player, const SyncCellId& cell,
                    const protocol::ReferenceIdentity& reference) {
    if (!session.world_objects.is_registered_actor(reference)) return;
    if (stands_in(session, reference, cell) || !session.actor_rosters.contains_reference(cell, reference) ||
        session.actor_rosters.listed_elsewhere(reference, cell) ||
        !came_over(session, player, cell, reference_cell_id(session, reference)))
        return;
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

void note_roster_room(Session& session, PlayerId player, const SyncCellId& cell) {
    const std::size_t given_up = session.actor_rosters.last_given_up();
    if (given_up == 0) return;
    const auto held_back = session.bound_notices.admit(BoundNotice::RosterRoom, session.clock());
    if (!held_back) return;
    slog::warn(slog::top, "actor roster entries given up to make room: their network holds the most actors",
               slog::field("player_id", player), slog::field("cell", cell), slog::field("given_up", given_up),
               slog::field("entries", session.actor_rosters.entry_count()), slog::field("suppressed", *held_back));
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
        listed.reserve(entries.size());
        for (const protocol::ActorRosterEntry& entry : entries) {
            if (!roster_may_list(session, player, cell, entry.reference)) {
                note_foreign_actor(player, cell, entry.reference);
                continue;
            }
            listed.push_back(entry);
        }
        seeded = session.actor_rosters.seed_if_absent(cell, listed, *generation, charge);
        if (seeded.refused_by) note_roster_bound(session, player, cell, *seeded.refused_by, seeded.refused);
        note_roster_room(session, player, cell);
        for (const protocol::ActorRosterEntry& entry : listed) follow_listing(session, player, cell, entry.reference);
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
    // runtime container starts over for the corpse, if this is the cell the
    // actor stands in.
    std::optional<protocol::ServerRefId> dying_runtime_actor;
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>()) {
        const protocol::ReferenceIdentity& reference = upserted->entry.reference;
        if (!roster_may_list(session, player, cell, reference)) {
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
    note_roster_room(session, player, cell);
    if (change.get_if<ActorRosterChange::Upserted>() != nullptr) {
        follow_listing(session, player, cell, named_reference(change));
    } else {
        follow_removal(session, cell, named_reference(change));
    }
    if (dying_runtime_actor && record.changed && stands_in(session, named_reference(change), cell))
        reset_runtime_actor_container_for_death(session, *dying_runtime_actor);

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
