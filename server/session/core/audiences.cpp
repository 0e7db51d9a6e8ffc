// Where each reference is now, and who hears about what happens to a
// reference or inside a cell.
#include "session/core/audiences.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

// Works on its own copy, so the caller's set keeps the excluded player; excluding a player who is
// not in the set changes nothing.
std::vector<PlayerId> without(PlayerSet set, PlayerId excluded) {
    set.erase(excluded);
    return {set.begin(), set.end()};
}

}  // namespace

SyncCellId reference_cell(const Session& session, const protocol::ReferenceIdentity& reference) {
    if (const SyncCellId* moved = session.world_objects.moved_cell_of(reference)) return *moved;
    return reference.cell;
}

// Takes the recorded id first, then resolves the moved name, and last the name inside the
// reference. The result is null when that name has no id, so each caller has to check it before
// use.
const CellId* reference_cell_id(const Session& session, const protocol::ReferenceIdentity& reference) {
    if (const CellId* recorded = session.world_objects.moved_cell_id_of(reference)) return recorded;
    const SyncCellId* moved = session.world_objects.moved_cell_of(reference);
    return session.cells.cell_of(moved != nullptr ? *moved : reference.cell);
}

namespace {

// Diagonal cells count, a cell is not its own neighbour, and both cells must share a form. From
// (5, -3), the cell (6, -4) gives dx -1 and dy 1 and passes; (7, -3) gives dx -2 and fails.
template <class Cell>
bool grid_neighbours(const Cell& a, const Cell& b) {
    if (!a.is_exterior() || !b.is_exterior() || a.form != b.form || a == b) return false;
    // Widened before subtracting: the grid spans the whole 16-bit range.
    const int dx = int{a.grid_x} - int{b.grid_x};
    // With rows 32767 and -32768 this is 65535; wrapped to 16 bits it would be -1 and make
    // opposite edges of the grid neighbours.
    const int dy = int{a.grid_y} - int{b.grid_y};
    return dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1;
}

}  // namespace

bool exterior_grid_neighbours(const CellId& a, const CellId& b) { return grid_neighbours(a, b); }

bool exterior_grid_neighbours(const SyncCellId& a, const SyncCellId& b) { return grid_neighbours(a, b); }

// A player reaches its own cell and the exterior cells around it, and a simulator reaches its cell
// wherever it stands. A player missing from the session's table reaches nothing, even as
// simulator.
bool reaches_cell(const Session& session, PlayerId player, const CellId& cell) {
    const PlayerState* state = session.players.find(player);
    if (state == nullptr) return false;
    if (state->cell && (*state->cell == cell || exterior_grid_neighbours(*state->cell, cell))) return true;
    const CellAuthority* authority = session.cells.authority_of(cell);
    return authority != nullptr && authority->simulator == player;
}

// Once the reference's cell has an id, reaches_cell gives the final answer; the comparison by name
// below is used just for a cell without one.
bool acts_in_reference_cell(const Session& session, const protocol::ReferenceIdentity& reference, PlayerId player) {
    if (const CellId* cell = reference_cell_id(session, reference)) return reaches_cell(session, player, *cell);
    // Nobody has stood in or loaded the object's cell, so its id names no
    // cell yet: a game just over its exterior border still reaches it.
    const PlayerState* state = session.players.find(player);
    if (state == nullptr || !state->cell) return false;
    const SyncCellId* here = session.cells.named_by(player, *state->cell);
    // Equal names give false here as well, since a cell is not its own neighbour.
    return here != nullptr && exterior_grid_neighbours(*here, reference_cell(session, reference));
}

void add_interest_peers(const Session& session, PlayerSet& set, PlayerId player) {
    const PlayerSet& peers = session.interest.peers_of(player);
    set.insert(peers.begin(), peers.end());
}

// Builds a new set, so a player who both stands in the cell and has it loaded appears once. The
// loaders may be null, which adds nobody.
PlayerSet cell_audience(const Session& session, const CellId& cell) {
    PlayerSet audience = session.cells.members(cell);
    if (const PlayerSet* loaders = session.cells.loaders_of(cell)) audience.insert(loaders->begin(), loaders->end());
    return audience;
}

// Gathers the same players as cell_audience but copies no set: the result points into the
// session's own sets, so use it before they change. The third slot stays null for
// reference_peer_sets to fill.
PlayerSetUnion cell_peer_sets(const Session& session, const CellId& cell) {
    return PlayerSetUnion{{&session.cells.members(cell), session.cells.loaders_of(cell), nullptr}};
}

PlayerSetUnion reference_peer_sets(const Session& session, const protocol::ReferenceIdentity& reference,
                                   PlayerId player) {
    PlayerSetUnion sets;
    if (const CellId* cell = reference_cell_id(session, reference)) sets = cell_peer_sets(session, *cell);
    // Must follow the assignment above, which replaces all three slots and would wipe this one.
    // Without a resolved cell, the interest peers are still set.
    sets.sets[2] = &session.interest.peers_of(player);
    return sets;
}

// Does not take the acting player out: it stays in the result if it stands in the reference's cell
// or has it loaded. peers_for_reference is the variant that leaves it out.
PlayerSet peers_for_reference_all_near_player(const Session& session, const protocol::ReferenceIdentity& reference,
                                              PlayerId player) {
    PlayerSet peers;
    if (const CellId* cell = reference_cell_id(session, reference)) peers = cell_audience(session, *cell);
    add_interest_peers(session, peers, player);
    return peers;
}

// With members 1 and 2, loaders 2 and 3, interest peer 4 and player 2 acting, the result holds
// players 1, 3 and 4.
std::vector<PlayerId> peers_for_reference(const Session& session, const protocol::ReferenceIdentity& reference,
                                          PlayerId player) {
    return without(peers_for_reference_all_near_player(session, reference, player), player);
}

// Goes by the cell alone: interest peers outside it are not added, unlike in peers_for_reference.
std::vector<PlayerId> peers_for_sync_cell(const Session& session, const CellId& cell, PlayerId excluded) {
    return without(cell_audience(session, cell), excluded);
}

// Files the reference under the cell the player stands in now. An unknown player, one without a
// cell, or a cell with no name leaves the reference where it was.
void update_reference_cell_from_player(Session& session, const protocol::ReferenceIdentity& reference,
                                       PlayerId player) {
    const PlayerState* state = session.players.find(player);
    if (state == nullptr || !state->cell) return;
    // The id the player named its cell by, so keys naming the cell otherwise
    // do not rename what it carries; else the cell's name in relays.
    const SyncCellId* sync_cell = session.cells.named_by(player, *state->cell);
    if (sync_cell == nullptr) sync_cell = session.cells.first_sync_cell_of(*state->cell);
    if (sync_cell == nullptr) return;
    if (move_reference(session, reference, *sync_cell, player)) {
        slog::debug(slog::top, "object current cell updated", slog::field("player_id", player),
                    slog::field("reference", reference), slog::field("cell", *sync_cell));
    }
}

// Call this once the player's state carries the new cell, because
// update_reference_cell_from_player reads the cell from there; called earlier, it would file the
// held objects under the old one.
void carry_held_objects(Session& session, PlayerId player) {
    // Most players hold nothing as they enter a cell: no scan of the table
    // for them. Every hold has a transform from its grab on.
    if (session.world_objects.held_count(player) == 0) return;
    for (const protocol::HeldObjectTransform& held : session.world_objects.held_transforms_of(player)) {
        update_reference_cell_from_player(session, held.reference, player);
    }
}

// True means the reference's cell changed; false covers both an unchanged cell and a move refused
// by a bound. The four bounded outcomes pass the same notice kind to admit and log just when it
// returns a value, but the returned answer does not depend on whether a line was logged.
bool move_reference(Session& session, const protocol::ReferenceIdentity& reference, const SyncCellId& cell,
                    PlayerId mover) {
    switch (session.world_objects.move_to_cell(session.cells, reference, cell, mover,
                                               session.players.address_block_of(mover))) {
    case MovedReference::Unchanged: return false;
    case MovedReference::Moved: return true;
    case MovedReference::MovedMakingRoom:
        if (const auto held_back = session.bound_notices.admit(BoundNotice::MovedReferences, session.clock())) {
            slog::warn(slog::top, "moved reference forgotten to make room: its network holds the most moved references",
                       slog::field("player_id", mover), slog::field("reference", reference), slog::field("cell", cell),
                       slog::field("suppressed", *held_back));
        }
        // Still a completed move, so the caller is told true; the reference in the log line is the
        // one that moved, not the one forgotten for it.
        return true;
    case MovedReference::TableFull:
        if (const auto held_back = session.bound_notices.admit(BoundNotice::MovedReferences, session.clock())) {
            slog::warn(slog::top, "moved reference not tracked: the moved-reference table is full",
                       slog::field("player_id", mover), slog::field("reference", reference), slog::field("cell", cell),
                       slog::field("limit", max_moved_references), slog::field("suppressed", *held_back));
        }
        // A refused move reports false, so update_reference_cell_from_player does not log a cell
        // change for it.
        return false;
    case MovedReference::ShareFull:
        if (const auto held_back = session.bound_notices.admit(BoundNotice::MovedReferences, session.clock())) {
            slog::warn(slog::top, "moved reference not tracked: the player has moved as many references as it may",
                       slog::field("player_id", mover), slog::field("reference", reference), slog::field("cell", cell),
                       slog::field("limit", max_moved_references_per_player), slog::field("suppressed", *held_back));
        }
        return false;
    case MovedReference::BlockShareFull:
        if (const auto held_back = session.bound_notices.admit(BoundNotice::MovedReferences, session.clock())) {
            slog::warn(slog::top,
                       "moved reference not tracked: the player's address block has moved as many references as it "
                       "may",
                       slog::field("player_id", mover), slog::field("reference", reference), slog::field("cell", cell),
                       slog::field("limit", max_moved_references_per_player * players_per_address_block),
                       slog::field("suppressed", *held_back));
        }
        return false;
    }
    // Each case above returns, so this is reached just for a value outside them; without it the
    // function could end without returning a value, which is undefined behaviour.
    return false;
}

}  // namespace vyr::server
