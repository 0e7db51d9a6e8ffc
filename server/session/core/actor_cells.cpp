/*
 * Decides whether an actor let go by one cell's roster now stands in the cell of the one other
 * roster listing it. follow_removal checks that the actor stood in the first cell, finds the sole
 * remaining listing, and asks came_over whether that move is plausible before it changes the world
 * objects. No step changes anything before move_actor.
 */
#include "session/core/actor_cells.hpp"

#include <algorithm>

#include "session/core/audiences.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

bool was_at(const Session& session, PlayerId player, const CellId& from) {
    if (session.cells.observes(player, from)) return true;
    const PlayerState* state = session.players.find(player);
    return state != nullptr && state->left_cell == from;
}

// Compares resolved ids, not names, so two names of one cell match; a name that resolves to
// nothing gives false.
bool stands_in(const Session& session, const protocol::ReferenceIdentity& reference, const SyncCellId& cell) {
    const CellId* there = reference_cell_id(session, reference);
    const CellId* here = session.cells.cell_of(cell);
    return there != nullptr && here != nullptr && *there == *here;
}

bool came_over(const Session& session, PlayerId simulator, const SyncCellId& cell, const CellId* there) {
    if (there == nullptr) return false;
    if (was_at(session, simulator, *there)) return true;
    const CellId* here = session.cells.cell_of(cell);
    if (here == nullptr) return false;
    // An actor walks over a seamless exterior border without any game having
    // loaded the cell it left.
    if (exterior_grid_neighbours(*here, *there)) return true;
    return std::ranges::any_of(session.cells.members(*here),
                               [&](PlayerId member) { return was_at(session, member, *there); });
}

void follow_removal(Session& session, const SyncCellId& cell, const protocol::ReferenceIdentity& reference) {
    if (!session.world_objects.is_registered_actor(reference) || !stands_in(session, reference, cell)) return;
    const std::optional<SyncCellId> listed = session.actor_rosters.sole_listing(reference);
    if (!listed) return;
    const CellId* there = session.cells.cell_of(*listed);
    const CellAuthority* authority = there == nullptr ? nullptr : session.cells.authority_of(*there);
    // The roles turn round here: with the actor let go by A and listed by B, this asks whether B's
    // simulator, a grid border or a member of B links B to A.
    if (authority == nullptr ||
        !came_over(session, authority->simulator, *listed, reference_cell_id(session, reference)))
        return;
    if (session.world_objects.move_actor(session.cells, reference, *listed)) {
        slog::debug(slog::top, "actor current cell updated: its old cell's roster let it go",
                    slog::field("reference", reference), slog::field("cell", *listed));
    }
}

}  // namespace vyr::server
