// Where each reference is now, and who hears about what happens to a
// reference or inside a cell.
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

std::vector<PlayerId> without(PlayerSet set, PlayerId excluded) {
    set.erase(excluded);
    return {set.begin(), set.end()};
}

}  // namespace

SyncCellId Session::reference_cell(const protocol::ReferenceIdentity& reference) const {
    if (const SyncCellId* moved = world_objects.moved_cell_of(reference)) return *moved;
    return reference.cell;
}

void Session::add_interest_peers(PlayerSet& set, PlayerId player) const {
    const PlayerSet& peers = interest.peers_of(player);
    set.insert(peers.begin(), peers.end());
}

PlayerSet Session::cell_audience(const CellId& cell) const {
    PlayerSet audience = cells.members(cell);
    if (const PlayerSet* loaders = cells.loaders_of(cell)) audience.insert(loaders->begin(), loaders->end());
    return audience;
}

PlayerSetUnion Session::cell_peer_sets(const CellId& cell) const {
    return PlayerSetUnion{{&cells.members(cell), cells.loaders_of(cell), nullptr}};
}

PlayerSetUnion Session::reference_peer_sets(const protocol::ReferenceIdentity& reference, PlayerId player) const {
    PlayerSetUnion sets;
    // `reference_cell` without its copy.
    const SyncCellId* moved = world_objects.moved_cell_of(reference);
    if (const CellId* cell = cells.cell_of(moved != nullptr ? *moved : reference.cell)) sets = cell_peer_sets(*cell);
    sets.sets[2] = &interest.peers_of(player);
    return sets;
}

PlayerSet Session::peers_for_reference_all_near_player(const protocol::ReferenceIdentity& reference,
                                                       PlayerId player) const {
    PlayerSet peers;
    if (const CellId* cell = cells.cell_of(reference_cell(reference))) peers = cell_audience(*cell);
    add_interest_peers(peers, player);
    return peers;
}

std::vector<PlayerId> Session::peers_for_reference(const protocol::ReferenceIdentity& reference,
                                                   PlayerId player) const {
    return without(peers_for_reference_all_near_player(reference, player), player);
}

std::vector<PlayerId> Session::peers_for_sync_cell(const CellId& cell, PlayerId excluded) const {
    return without(cell_audience(cell), excluded);
}

void Session::update_reference_cell_from_player(const protocol::ReferenceIdentity& reference, PlayerId player) {
    const PlayerState* state = players.find(player);
    if (state == nullptr || !state->cell) return;
    // The cell's first-learnt portable id: found by index, and the same id
    // for every report from the cell.
    const SyncCellId* sync_cell = cells.first_sync_cell_of(*state->cell);
    if (sync_cell == nullptr) return;
    if (move_reference(reference, *sync_cell, player)) {
        slog::debug(slog::top, "object current cell updated", slog::field("player_id", player),
                    slog::field("reference", reference), slog::field("cell", *sync_cell));
    }
}

bool Session::move_reference(const protocol::ReferenceIdentity& reference, const SyncCellId& cell, PlayerId mover) {
    switch (world_objects.move_to_cell(reference, cell, mover)) {
    case MovedReference::Unchanged: return false;
    case MovedReference::Moved: return true;
    case MovedReference::TableFull:
        if (const auto held_back = bound_notices.admit(BoundNotice::MovedReferences, clock())) {
            slog::warn(slog::top, "moved reference not tracked: the moved-reference table is full",
                       slog::field("player_id", mover), slog::field("reference", reference), slog::field("cell", cell),
                       slog::field("limit", max_moved_references), slog::field("suppressed", *held_back));
        }
        return false;
    case MovedReference::ShareFull:
        if (const auto held_back = bound_notices.admit(BoundNotice::MovedReferences, clock())) {
            slog::warn(slog::top, "moved reference not tracked: the player has moved as many references as it may",
                       slog::field("player_id", mover), slog::field("reference", reference), slog::field("cell", cell),
                       slog::field("limit", max_moved_references_per_player), slog::field("suppressed", *held_back));
        }
        return false;
    }
    return false;
}

}  // namespace vyr::server
