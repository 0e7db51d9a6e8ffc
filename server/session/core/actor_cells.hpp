// Where a server-created actor stands as it walks between cells: who was at
// the cell it stands in, and its move when that cell's roster lets it go
// while one other roster lists it (see actor_roster_commands.cpp for the
// whole rule).
#pragma once

#include "protocol/identifiers.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Whether the player was at `from`: it stands in the cell, has it loaded
// (its simulator does), or stood in it last before it left.
bool was_at(const Session& session, PlayerId player, const CellId& from);

// Whether the reference stands in the cell `cell` names: the cell it was
// recorded in (or, unrecorded, the one its id names now) is that cell.
bool stands_in(const Session& session, const protocol::ReferenceIdentity& reference, const SyncCellId& cell);

// Whether the actor may have come over from `there` to `cell`: `cell` is an
// exterior grid neighbour of `there`, or someone at `cell`, its simulator or
// a player standing in it, was at `there` (none: a cell no id names now,
// where nobody can have been).
bool came_over(const Session& session, PlayerId simulator, const SyncCellId& cell, const CellId* there);

// After the roster of `cell` let the actor go (its `Removed`, or the roster
// cleared with its cell's authority): if it stood in `cell` and one other
// roster lists it, it walked into that roster's cell, which listed it first,
// and stands there now, as it would at that roster's next change (someone
// at that cell still has to have been at `cell`).
void follow_removal(Session& session, const SyncCellId& cell, const protocol::ReferenceIdentity& reference);

}  // namespace vyr::server
