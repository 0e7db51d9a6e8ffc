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
// cell or simulates it, or stands in an exterior grid neighbour of it. A
// cell it only loads is not reached: a game loads cells it never enters.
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

// Takes every object the player holds into the cell it stands in now. A
// grab counts only from a game that reaches the object, so what a player
// holds follows it through every door until it lets go.
void carry_held_objects(Session& session, PlayerId player);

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
