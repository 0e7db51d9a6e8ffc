// Which cell each player stands in, and the cell reports that change it.
#include <cstdlib>

#include "session/session.hpp"
#include "session/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::AuthorityReason;
using Ev = protocol::ServerEvent;

SessionError not_connected(PlayerId player) { return SessionError{session_errors::PlayerNotConnected{player}}; }

// Walking into a neighbouring exterior cell keeps the previous cell loaded;
// the game still simulates it.
bool keeps_previous_cell_loaded(const CellId& from, const CellId& to) {
    // Diagonal neighbours count: from grid (3, -1) to (4, 0) both differences are 1 and the cell
    // is kept, while a move to (5, 0) differs by 2 in x and is not. Grid numbers are compared only
    // within the same `form`.
    if (!from.is_exterior() || !to.is_exterior() || from.form != to.form) return false;
    return std::abs(int{from.grid_x} - int{to.grid_x}) <= 1 && std::abs(int{from.grid_y} - int{to.grid_y}) <= 1;
}

// `cell_members` returns this by reference, so it must outlive the call; a local empty set would
// dangle.
const PlayerSet empty_players;

}  // namespace

// Looks up with `find` so that asking about an empty cell creates no entry. The reference points
// at the stored set, which `leave_current_cell` erases with its last member, so do not hold it
// across a departure.
const PlayerSet& Session::cell_members(const CellId& cell) const {
    const auto it = cell_member_sets.find(cell);
    return it == cell_member_sets.end() ? empty_players : it->second;
}

bool Session::player_observes_cell(PlayerId player, const CellId& cell) const {
    if (cell_members(cell).contains(player)) return true;
    const auto loaded = loaded_cells.find(player);
    return loaded != loaded_cells.end() && loaded->second.contains(cell);
}

SessionResult Session::enter_cell(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell) {
    const auto state = players.find(player);
    if (state == players.end()) return std::unexpected(not_connected(player));
    // Recorded before the same-cell check, so a repeated report for the current cell can still add
    // or replace the mapping.
    if (sync_cell) sync_cells.insert_or_assign(*sync_cell, cell);

    if (state->second.cell == cell) {
        slog::trace(slog::top, "enter cell ignored: player is already in requested cell",
                    slog::field("player_id", player), slog::field("cell_id", cell));
        return Messages{};
    }
    if (!state->second.cell) return enter_unoccupied(player, cell, sync_cell);

    // A copy, because `leave_current_cell` resets the optional this is read from.
    const CellId previous = *state->second.cell;
    slog::info(slog::top, "player cell transition requested", slog::field("player_id", player),
               slog::field("protocol_version", session_protocol_version), slog::field("previous_cell", previous),
               slog::field("next_cell", cell));
    // Leaving clears the player's cell, so the nested `enter_cell` below takes the
    // `enter_unoccupied` branch instead of coming back here. The departure messages also stay
    // ahead of the entry messages.
    SessionResult left = leave_current_cell(player, !keeps_previous_cell_loaded(previous, cell));
    if (!left) return left;
    SessionResult entered = enter_cell(player, cell, sync_cell);
    if (!entered) return entered;
    append(*left, std::move(*entered));
    return left;
}

// Expects a connected player with no current cell: `at` throws for an unknown player, and nothing
// here removes the player from an earlier member set.
SessionResult Session::enter_unoccupied(PlayerId player, const CellId& cell, const std::optional<SyncCellId>& sync_cell) {
    players.at(player).cell = cell;
    PlayerSet& members = cell_member_sets[cell];
    // Inserted before the event is sent out, so the entering player is among its recipients.
    members.insert(player);

    const SharedMessage entered = commit_cell(cell, protocol::ServerEvent{Ev::PlayerEnteredCell{player, cell}});
    slog::info(slog::top, "player entered cell", slog::field("player_id", player), slog::field("cell_id", cell),
               slog::field("protocol_version", session_protocol_version),
               slog::field("event_sequence", committed_event(entered).sequence),
               slog::field("member_count", members.size()));
    Messages out;
    push_message_per_set_member(out, members, entered);

    SessionResult loaded =
        load_simulation_cell_with_reason(player, cell, sync_cell, AuthorityReason::FirstPlayerEnteredCell);
    if (!loaded) return loaded;
    append(out, std::move(*loaded));
    if (sync_cell) append(out, ensure_environment_for_sync_cell(*sync_cell, player));

    // Runs once the player's cell is set and the load has succeeded; its messages follow those of
    // the entry, load and environment.
    Messages interest = refresh_interest(player);
    slog::trace(slog::top, "interest evaluated on cell entry", slog::field("player_id", player),
                slog::field("cell_id", cell), slog::field("interest_message_count", interest.size()));
    append(out, std::move(interest));
    return out;
}

SessionResult Session::leave_current_cell(PlayerId player, bool unload_simulation) {
    const auto state = players.find(player);
    if (state == players.end()) return std::unexpected(not_connected(player));
    if (!state->second.cell) {
        slog::trace(slog::top, "leave cell ignored: player is not in a cell", slog::field("player_id", player));
        return Messages{};
    }

    const CellId cell = *state->second.cell;
    const auto members = cell_member_sets.find(cell);
    // Copied before the erase below, so that those who stay and the one who leaves both hear of
    // the departure. With two members the audience is 2 and `remaining` becomes 1.
    PlayerSet audience = members == cell_member_sets.end() ? PlayerSet{} : members->second;
    // Keeps the leaver in the audience even when the cell has no member set.
    audience.insert(player);
    state->second.cell.reset();
    std::size_t remaining = 0;
    if (members != cell_member_sets.end()) {
        members->second.erase(player);
        remaining = members->second.size();
        // An empty set is never kept. The erase invalidates `members`, which is why the count is
        // read first.
        if (remaining == 0) cell_member_sets.erase(members);
    }

    const SharedMessage left = commit_cell(cell, protocol::ServerEvent{Ev::PlayerLeftCell{player, cell}});
    slog::info(slog::top, "player left cell", slog::field("player_id", player), slog::field("cell_id", cell),
               slog::field("protocol_version", session_protocol_version),
               slog::field("event_sequence", committed_event(left).sequence),
               slog::field("previous_member_count", audience.size()),
               slog::field("remaining_member_count", remaining));
    Messages out;
    push_message_per_set_member(out, audience, left);
    if (unload_simulation) {
        append(out, unload_simulation_cell_with_reason(player, cell, AuthorityReason::PreviousSimulatorLeft, audience));
    }
    return out;
}

// Unlike a move between cells, this also ends loads kept for neighbouring cells, and it clears
// interest and loads even when the player stands nowhere.
SessionResult Session::leave_cell(PlayerId player) {
    if (!is_connected(player)) return std::unexpected(not_connected(player));
    SessionResult out = leave_current_cell(player, true);
    if (!out) return out;
    append(*out, clear_interest_impl(player, true));
    append(*out, unload_all_simulation_cells(player));
    return out;
}

SessionResult Session::load_simulation_cell(PlayerId player, const CellId& cell,
                                            const std::optional<SyncCellId>& sync_cell) {
    SessionResult out =
        load_simulation_cell_with_reason(player, cell, sync_cell, AuthorityReason::FirstSimulatorLoadedCell);
    // The result is tested first because it holds no message list to append to after a failure.
    if (out && sync_cell) append(*out, ensure_environment_for_sync_cell(*sync_cell, player));
    return out;
}

// Leaves the player's standing cell unchanged, and passes the player alone as the audience where
// `leave_current_cell` passes the former members.
SessionResult Session::unload_simulation_cell(PlayerId player, const CellId& cell) {
    if (!is_connected(player)) return std::unexpected(not_connected(player));
    return unload_simulation_cell_with_reason(player, cell, AuthorityReason::PreviousSimulatorUnloadedCell,
                                              PlayerSet{player});
}

}  // namespace vyr::server
