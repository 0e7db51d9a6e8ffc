// Who is told: the players near a reference or a cell, and where a reference
// is now. Every player list is in ascending id order and names each player
// once.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// Where the reference is now: the cell a player last moved it into, else
// the cell its identity names.
SyncCellId reference_cell(const Session& session, const protocol::ReferenceIdentity& reference);

// The cell the reference is in now: the one recorded with its current id
// when it was moved (an id naming another cell later changes nothing), else
// the cell that id names. Null when that id names none.
const CellId* reference_cell_id(const Session& session, const protocol::ReferenceIdentity& reference);

// Whether the two cells are exterior cells of one worldspace that touch on
// the grid (a side or a corner): exterior cells are seamless, so a game in
// one reaches what lies just over the border in the other.
bool exterior_grid_neighbours(const CellId& a, const CellId& b);
// The same, of the ids the cells are named by.
bool exterior_grid_neighbours(const SyncCellId& a, const SyncCellId& b);

// Whether the player's game reaches what lies in `cell`: it stands in the
// cell, has it loaded or simulates it, or stands in an exterior grid
// neighbour of it.
bool reaches_cell(const Session& session, PlayerId player, const CellId& cell);

// Whether the player may act on the reference where it is now: its game
// reaches the reference's current cell (compared as cells, whatever id names
// them). A cell no game has named yet is reached only over an exterior
// border, judged by the ids the two cells are named by.
bool acts_in_reference_cell(const Session& session, const protocol::ReferenceIdentity& reference, PlayerId player);

// Adds the player's interest set to `set`.
void add_interest_peers(const Session& session, PlayerSet& set, PlayerId player);

// The cell audience of the reference's current cell (when that cell is
// known) and the acting player's interest set; the acting player stays in
// when it stands in or simulates the cell.
PlayerSet peers_for_reference_all_near_player(const Session& session, const protocol::ReferenceIdentity& reference,
                                              PlayerId player);

// The same without the acting player.
std::vector<PlayerId> peers_for_reference(const Session& session, const protocol::ReferenceIdentity& reference,
                                          PlayerId player);

// The members and loaders of the cell, without `excluded`.
std::vector<PlayerId> peers_for_sync_cell(const Session& session, const CellId& cell, PlayerId excluded);

// Moves the reference into the cell the player stands in, when that cell
// has a portable id.
void update_reference_cell_from_player(Session& session, const protocol::ReferenceIdentity& reference, PlayerId player);

// Moves a reference the player carries (holds, or threw and owns until it
// rests) into the cell the player stands in, when its game brought it there
// from the cell it is recorded in: it stands in that cell, walked out of it
// (its last cell before this one, as through a door), stands in an exterior
// grid neighbour of it (exterior cells are seamless), or simulates it (the
// simulator's transforms move that cell's objects anyway). Reaching into a
// cell it only loads lets a game grab what lies there, not take it home:
// such a carry leaves the reference where it is recorded (logged at DEBUG),
// and the carrier keeps holding or owning it.
void carry_reference_with_player(Session& session, const protocol::ReferenceIdentity& reference, PlayerId player);

// Reference peers and world mutations.
// Records the reference's current cell as reported by `mover`; whether
// it changed. A bound that refuses it is logged (world/world_object_store.hpp).
bool move_reference(Session& session, const protocol::ReferenceIdentity& reference, const SyncCellId& cell,
                    PlayerId mover);

PlayerSet cell_audience(const Session& session, const CellId& cell);

// The sets whose union, without the acting player, is
// `peers_for_reference` and `peers_for_sync_cell`, for the relays that
// fan out without building the union.
PlayerSetUnion reference_peer_sets(const Session& session, const protocol::ReferenceIdentity& reference,
                                   PlayerId player);

PlayerSetUnion cell_peer_sets(const Session& session, const CellId& cell);

}  // namespace vyr::server
