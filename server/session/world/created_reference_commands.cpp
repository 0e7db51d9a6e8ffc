// References the server names for the players' games: world objects placed
// or dropped by a player, and actors spawned by a cell's simulator.
//
// Ids come from one counter shared by both kinds; a refused request takes
// none. A repeated operation id is answered before any check, so a retry
// succeeds even after its creator has left the cell.
#include "session/world/created_reference_commands.hpp"
#include "log/line_limiter.hpp"
#include "protocol/debug_format.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/world/world_commands.hpp"

namespace vyr::server {

namespace {

using protocol::WorldMutationKind;
using Ev = protocol::ServerEvent;

// One line a minute for each table, whoever reaches it.
void note_no_room(Session& session, BoundNotice notice, std::string_view message, PlayerId creator,
                  const SyncCellId& cell, CreationRoom room, std::size_t held, std::size_t limit,
                  std::size_t player_limit) {
    const auto held_back = session.bound_notices.admit(notice, session.clock());
    if (!held_back) return;
    slog::warn(slog::top, message, slog::field("player_id", creator), slog::field("cell", cell),
               slog::field("bound", to_string(room)), slog::field("held", held), slog::field("limit", limit),
               slog::field("player_limit", player_limit),
               slog::field("block_limit", player_limit * players_per_address_block),
               slog::field("suppressed", *held_back));
}

// The first answer to a repeated creation: the id it took, in the cell and
// of the base the request names, as the first answer built it.
protocol::ReferenceIdentity answered(std::uint64_t id, const protocol::CreateWorldReferenceRequest& request) {
    return protocol::ReferenceIdentity::server_created(protocol::ServerRefId{id}, request.cell, request.base);
}

}  // namespace

std::expected<WorldReferenceCreation, SessionError> create_world_reference(
    Session& session, PlayerId creator, const protocol::CreateWorldReferenceRequest& request) {
    if (!session.players.contains(creator)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{creator}});
    }
    if (const std::optional<std::uint64_t> earlier =
            session.world_reference_answers.find(creator, request.operation_id)) {
        slog::info(slog::top, "world reference create replayed for a repeated operation id",
                   slog::field("player_id", creator), slog::field("operation_id", request.operation_id));
        return WorldReferenceCreation{
            CreatedReference{answered(*earlier, request), request.operation_id, true,
                             session.world_reference_answers.saved_in_take(creator, request.operation_id)},
            {}};
    }
    const CellId* cell = session.cells.cell_of(request.cell);
    if (cell == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "world reference create rejected: portable cell id is not mapped to a known cell",
                       slog::field("player_id", creator), slog::field("cell", request.cell));
        }
        return std::unexpected(SessionError{session_errors::UnknownCell{}});
    }
    // Its records are the cell's as a report's are, so they come from a game
    // that reaches the cell: one that only loads it builds nothing there.
    if (!reaches_cell(session, creator, *cell)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "world reference create rejected: creator is not observing the target cell",
                       slog::field("player_id", creator), slog::field("cell", request.cell));
        }
        return std::unexpected(SessionError{session_errors::PlayerNotInCell{creator}});
    }
    // World objects are bounded by their records (world_object_store.hpp).
    const AddressBlock block = session.players.address_block_of(creator);
    // The records are checked against their bounds before an id is taken,
    // so a refused request takes none. The check names the id the creation
    // will take; an id's encoded size does not depend on its value.
    const protocol::ServerRefId next_id{session.world_objects.next_server_ref_id()};
    const auto reference = protocol::ReferenceIdentity::server_created(next_id, request.cell, request.base);
    std::vector<protocol::WorldMutation> mutations{
        protocol::WorldMutation{request.cell, reference,
                                WorldMutationKind{WorldMutationKind::ReferenceCreated{
                                    request.position, request.rotation, request.count, request.mods}}}};
    if (request.workshop) {
        mutations.push_back(protocol::WorldMutation{request.cell, reference,
                                                    WorldMutationKind{WorldMutationKind::WorkshopMembershipChanged{
                                                        request.workshop->workshop, request.workshop->recipe}}});
    }
    if (auto refused = refuse_past_record_bounds(session, creator, mutations)) return std::unexpected(*refused);
    const std::optional<protocol::ServerRefId> id = session.world_objects.take_server_ref_id();
    if (!id) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "world reference create rejected: every server reference id is taken",
                       slog::field("player_id", creator), slog::field("cell", request.cell));
        }
        return std::unexpected(SessionError{session_errors::ServerReferenceIdsExhausted{}});
    }

    // One clock reading for both records. A created reference has no
    // simulator generation to carry, hence 0.
    const std::uint64_t now = session.clock();
    std::vector<const protocol::WorldMutationRecord*> stored;
    for (protocol::WorldMutation& mutation : mutations) {
        stored.push_back(&store_world_mutation(session, creator, std::move(mutation), 0, now));
    }
    if (slog::enabled(slog::Level::Info, slog::top)) {
        slog::info(slog::top, "world reference created", slog::field("player_id", creator),
                   slog::field("id", id->value), slog::field("sequence", stored.front()->sequence),
                   slog::field("cell", request.cell), slog::field("base", request.base),
                   slog::field("count", request.count),
                   slog::field("workshop", protocol::debug::to_debug_string(request.workshop)));
    }
    session.world_objects.add_world_reference(reference);
    session.world_reference_answers.remember(creator, block, request.operation_id, reference.id.value,
                                             session.save_takes + 1);

    WorldReferenceCreation creation{CreatedReference{reference, request.operation_id, false, 0}, {}};
    const std::vector<PlayerId> peers = peers_for_reference(session, reference, creator);
    if (peers.empty()) return creation;
    // Every peer hears of the creation before the membership. The two
    // records are of different axes, so neither replaced the other.
    for (const protocol::WorldMutationRecord* record : stored) {
        outbox::number_global(creation.outbound, session.event_log, peers, Ev{Ev::WorldMutationApplied{*record}});
    }
    return creation;
}

std::expected<CreatedReference, SessionError> create_actor_reference(
    Session& session, PlayerId creator, const protocol::CreateWorldReferenceRequest& request) {
    if (!session.players.contains(creator)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{creator}});
    }
    if (const std::optional<std::uint64_t> earlier =
            session.actor_reference_answers.find(creator, request.operation_id)) {
        slog::info(slog::top, "actor reference create replayed for a repeated operation id",
                   slog::field("player_id", creator), slog::field("operation_id", request.operation_id));
        return CreatedReference{answered(*earlier, request), request.operation_id, true,
                                session.actor_reference_answers.saved_in_take(creator, request.operation_id)};
    }
    const CellId* cell = session.cells.cell_of(request.cell);
    if (cell == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "actor reference create rejected: portable cell id is not mapped to a known cell",
                       slog::field("player_id", creator), slog::field("cell", request.cell));
        }
        return std::unexpected(SessionError{session_errors::UnknownCell{}});
    }
    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority == nullptr || authority->simulator != creator) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "actor reference create rejected: creator is not cell authority",
                       slog::field("player_id", creator), slog::field("cell", request.cell));
        }
        std::optional<PlayerId> simulator;
        if (authority != nullptr) simulator = authority->simulator;
        return std::unexpected(SessionError{session_errors::NotCellAuthority{creator, simulator}});
    }
    // Actors are kept for the life of the world, so their number is
    // bounded, and each creator and address block has a share; a full table
    // makes room from the network holding the most (world_object_store.hpp).
    // The refusal names the bound.
    const AddressBlock block = session.players.address_block_of(creator);
    if (const CreationRoom room = session.world_objects.room_for_actor(creator, block); room != CreationRoom::Room) {
        note_no_room(session, BoundNotice::CreatedActors,
                     "actor reference create rejected: the creator has created as many actors as it may", creator,
                     request.cell, room, session.world_objects.created_actor_count(), max_created_actors,
                     max_created_actors_per_player);
        return std::unexpected(SessionError{session_errors::CreationBoundReached{room}});
    }
    const std::optional<protocol::ServerRefId> id = session.world_objects.take_server_ref_id();
    if (!id) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "actor reference create rejected: every server reference id is taken",
                       slog::field("player_id", creator), slog::field("cell", request.cell));
        }
        return std::unexpected(SessionError{session_errors::ServerReferenceIdsExhausted{}});
    }
    const auto reference = protocol::ReferenceIdentity::server_created(*id, request.cell, request.base);
    if (const auto forgotten = session.world_objects.make_room_for_actor(creator, block)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "created actor forgotten to make room: its network holds the most actors",
                       slog::field("player_id", creator), slog::field("forgotten", *forgotten));
        }
    }
    session.world_objects.add_server_actor(reference, creator, block, cell);
    session.actor_reference_answers.remember(creator, block, request.operation_id, reference.id.value,
                                             session.save_takes + 1);
    slog::info(slog::top, "actor reference created", slog::field("player_id", creator), slog::field("id", id->value),
               slog::field("cell", request.cell), slog::field("base", request.base));
    return CreatedReference{reference, request.operation_id, false, 0};
}

}  // namespace vyr::server
