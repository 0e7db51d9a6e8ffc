// Which cell each player stands in, and the cell reports that change it.
#include <cstdlib>

#include "protocol/primitives.hpp"
#include "session/core/audiences.hpp"
#include "session/core/authority_commands.hpp"
#include "session/core/cell_commands.hpp"
#include "session/core/environment_commands.hpp"
#include "session/core/interest_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::AuthorityReason;
using Ev = protocol::ServerEvent;

SessionError not_connected(PlayerId player) { return SessionError{session_errors::PlayerNotConnected{player}}; }

// Walking into a neighbouring exterior cell keeps the previous cell loaded;
// the game still simulates it.
bool keeps_previous_cell_loaded(const CellId& from, const CellId& to) {
    // Grid coordinates are compared only between exterior cells sharing one form. A door into or
    // out of an interior, or a change of form, therefore counts as leaving the previous cell's
    // surroundings, however close the numbers are.
    if (!from.is_exterior() || !to.is_exterior() || from.form != to.form) return false;
    // Diagonal neighbours count: from (3, -2) to (4, -1) both differences are 1, so the old cell
    // stays loaded, while (3, -2) to (5, -2) differs by 2 and gives false.
    return std::abs(int{from.grid_x} - int{to.grid_x}) <= 1 && std::abs(int{from.grid_y} - int{to.grid_y}) <= 1;
}

}  // namespace

// A move between cells takes two passes: the first leaves the old cell, then the function calls
// itself and, finding the player in no cell, goes through `enter_unoccupied`. A failed step
// returns its error at once.
SessionResult enter_cell(Session& session, PlayerId actor, const protocol::ReliableClientMessage::EnterCell& m) {
    const auto& [player, cell, sync_cell] = m;
    const PlayerState* state = session.players.find(player);
    if (state == nullptr) return std::unexpected(not_connected(player));
    // Learnt ahead of the same-cell check, so a player repeating its current cell under a new id
    // still has that id recorded even though nothing else happens.
    if (sync_cell) learn_reported_cell(session, player, *sync_cell, cell, CellUse::StandsIn);

    // An empty `state->cell` never equals a cell, so a player standing nowhere passes on to the
    // entry below.
    if (state->cell == cell) {
        slog::trace(slog::top, "enter cell ignored: player is already in requested cell",
                    slog::field("player_id", player), slog::field("cell_id", cell));
        return Messages{};
    }
    if (!state->cell) return enter_unoccupied(session, player, cell, sync_cell);

    // Copied, because `leave_current_cell` empties `state->cell` while the old cell is still
    // needed.
    const CellId previous = *state->cell;
    slog::info(slog::top, "player cell transition requested", slog::field("player_id", player),
               slog::field("protocol_version", protocol::protocol_version), slog::field("previous_cell", previous),
               slog::field("next_cell", cell));
    // For a neighbouring exterior cell the load is left in place, so the player stops standing in
    // the old cell but stays one of its loaders. Any other move unloads it along with the
    // departure.
    SessionResult left = leave_current_cell(session, player, !keeps_previous_cell_loaded(previous, cell));
    if (!left) return left;
    // Goes one level deep at most: the departure has set the player's cell to none, so this call
    // takes the `enter_unoccupied` branch.
    SessionResult entered = enter_cell(session, actor, m);
    if (!entered) return entered;
    // The departure's messages stay ahead of the entry's, matching the order in which the events
    // were committed.
    append(*left, std::move(*entered));
    return left;
}

void learn_reported_cell(Session& session, PlayerId player, const SyncCellId& sync_cell, const CellId& cell,
                         CellUse use) {
    // A refused id is not learnt; the report goes on as one without a
    // portable id (cell_authority_store.hpp has the bounds and the rules).
    const CellId* named = session.cells.cell_of(sync_cell);
    // The cell is copied before learning, since learning may move the id and the pointer would no
    // longer tell which cell it named before. The `Moved` case needs that old cell.
    const std::optional<CellId> before = named != nullptr ? std::optional<CellId>(*named) : std::nullopt;
    // Whatever the outcome, the caller gets no error: a refusal is at most logged, and entering
    // the cell continues.
    switch (session.cells.learn_sync_cell(sync_cell, cell, player, session.players.address_block_of(player), use)) {
    case LearnedCell::Known: return;
    case LearnedCell::Moved:
        // Its simulator back with another load order: what was recorded in
        // the old cell under the id lies in the new one.
        if (before) {
            // Runs straight after the id moved, so records filed under the id for the old cell
            // follow it before another report is handled.
            const std::size_t carried = session.world_objects.carry_cell(sync_cell, *before, cell);
            slog::info(slog::top, "portable cell id moved with its last simulator to its cell under another load order",
                       slog::field("player_id", player), slog::field("cell", sync_cell), slog::field("cell_id", cell),
                       slog::field("previous_cell_id", *before), slog::field("carried", carried));
        }
        return;
    case LearnedCell::Held:
        // `admit` yields a value when the line may be written, and that value is logged as
        // `suppressed`. Without one the refusal passes silently, which keeps repeated reports from
        // flooding the log.
        if (const auto held_back = session.bound_notices.admit(BoundNotice::CellNames, session.clock())) {
            slog::warn(slog::top, "portable cell id not learnt: it names another cell in use",
                       slog::field("player_id", player), slog::field("cell_id", cell), slog::field("cell", sync_cell),
                       slog::field("named_cell", *session.cells.cell_of(sync_cell)),
                       slog::field("suppressed", *held_back));
        }
        return;
    case LearnedCell::ShareFull:
        // Unlike `Held`, the id has been learnt here; what the block's full share denies is the
        // claim that keeps it from being forgotten. With 257 ids a player and four players' worth
        // a block, the logged limit is 1,028.
        if (const auto held_back = session.bound_notices.admit(BoundNotice::CellNames, session.clock())) {
            slog::warn(slog::top, "portable cell id not pinned: the player's address block pins as many as it may",
                       slog::field("player_id", player), slog::field("cell_id", cell), slog::field("cell", sync_cell),
                       slog::field("limit", max_claimed_names_per_player * players_per_address_block),
                       slog::field("suppressed", *held_back));
        }
        return;
    case LearnedCell::TableFull:
        // Admitted under its own notice kind, apart from the `CellNames` one that the two cases
        // above use.
        if (const auto held_back = session.bound_notices.admit(BoundNotice::KnownCells, session.clock())) {
            slog::warn(slog::top, "portable cell id not learnt: every known cell is in use",
                       slog::field("player_id", player), slog::field("cell_id", cell), slog::field("cell", sync_cell),
                       slog::field("limit", max_known_cells), slog::field("suppressed", *held_back));
        }
        return;
    }
}

// Returns the messages owed after waiting ids have moved; empty when no id moved or nobody stands
// in the new cells.
Messages hand_over_cell_names(Session& session) {
    Messages out;
    for (const auto& [sync_cell, cell] : session.cells.hand_over_waiting_names()) {
        slog::info(slog::top, "portable cell id moved to the cell of its oldest waiting report",
                   slog::field("cell", sync_cell), slog::field("cell_id", cell));
        // These members entered while the id still named another cell, so the environment under
        // that id is ensured for them now that it names theirs.
        for (const PlayerId member : session.cells.members(cell)) {
            append(out, ensure_environment_for_sync_cell(session, sync_cell, member));
        }
    }
    return out;
}

// Expects a connected player standing in no cell. Position and membership are recorded first, then
// the entry event, the load, the environment and the interest follow in that order.
SessionResult enter_unoccupied(Session& session, PlayerId player, const CellId& cell,
                               const std::optional<SyncCellId>& sync_cell) {
    session.players.set_cell(player, cell);
    // The set already includes the newcomer, so the entry event below is addressed to it as well.
    const PlayerSet& members = session.cells.add_member(cell, player);
    // What it carries comes along, whether or not a carried movement told of
    // it on the way: a vestibule or two doors back to back give none.
    carry_held_objects(session, player);

    Messages out;
    const std::uint64_t entered =
        outbox::commit_cell(out, session.event_log, cell, members, Ev{Ev::PlayerEnteredCell{player, cell}});
    slog::info(slog::top, "player entered cell", slog::field("player_id", player), slog::field("cell_id", cell),
               slog::field("protocol_version", protocol::protocol_version), slog::field("event_sequence", entered),
               slog::field("member_count", members.size()));

    // Standing in a cell also loads it for simulation. The reason passed tells this apart from a
    // load the client asked for itself, which `load_simulation_cell` marks
    // `FirstSimulatorLoadedCell`.
    SessionResult loaded =
        load_simulation_cell_with_reason(session, player, cell, sync_cell, AuthorityReason::FirstPlayerEnteredCell);
    if (!loaded) return loaded;
    append(out, std::move(*loaded));
    // No `observes` check is needed as in `load_simulation_cell`: the player is a member by now,
    // and standing in the cell is enough to observe it.
    if (sync_cell) append(out, ensure_environment_for_sync_cell(session, *sync_cell, player));

    Messages interest_messages = refresh_interest(session, player);
    slog::trace(slog::top, "interest evaluated on cell entry", slog::field("player_id", player),
                slog::field("cell_id", cell), slog::field("interest_message_count", interest_messages.size()));
    append(out, std::move(interest_messages));
    return out;
}

// Standing in no cell is a success with no messages, so `leave_cell` can still go on to its
// remaining clean-up.
SessionResult leave_current_cell(Session& session, PlayerId player, bool unload_simulation) {
    const PlayerState* state = session.players.find(player);
    if (state == nullptr) return std::unexpected(not_connected(player));
    if (!state->cell) {
        slog::trace(slog::top, "leave cell ignored: player is not in a cell", slog::field("player_id", player));
        return Messages{};
    }

    const CellId cell = *state->cell;
    // Taken as a copy before the removal so that the leaver also hears of its departure. With
    // three members, the event goes to three players while `remaining` is 2.
    PlayerSet audience = session.cells.members(cell);
    audience.insert(player);
    session.players.set_cell(player, std::nullopt);
    const std::size_t remaining = session.cells.remove_member(cell, player);

    Messages out;
    const std::uint64_t left =
        outbox::commit_cell(out, session.event_log, cell, audience, Ev{Ev::PlayerLeftCell{player, cell}});
    slog::info(slog::top, "player left cell", slog::field("player_id", player), slog::field("cell_id", cell),
               slog::field("protocol_version", protocol::protocol_version), slog::field("event_sequence", left),
               slog::field("previous_member_count", audience.size()), slog::field("remaining_member_count", remaining));
    // Comes after the departure event and reuses its audience, so those told that the player left
    // are also passed to the unload.
    if (unload_simulation) {
        append(out, unload_simulation_cell_with_reason(session, player, cell, AuthorityReason::PreviousSimulatorLeft,
                                                       audience));
    }
    return out;
}

SessionResult leave_cell(Session& session, PlayerId, const protocol::ReliableClientMessage::LeaveCell& m) {
    const PlayerId player = m.player_id;
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));
    SessionResult out = leave_current_cell(session, player, true);
    if (!out) return out;
    append(*out, clear_interest_impl(session, player, true));
    // Ends the loads that outlive the current cell, such as neighbouring exterior cells kept when
    // the player walked on.
    append(*out, unload_all_simulation_cells(session, player));
    return out;
}

SessionResult load_simulation_cell(Session& session, PlayerId,
                                   const protocol::ReliableClientMessage::LoadSimulationCell& m) {
    const auto& [player, cell, sync_cell] = m;
    // Loads the cell without moving the player: its standing cell and the member sets are not
    // touched here.
    SessionResult out =
        load_simulation_cell_with_reason(session, player, cell, sync_cell, AuthorityReason::FirstSimulatorLoadedCell);
    // A load refused by the player's bound makes it no observer of the cell,
    // nor of its weather.
    if (out && sync_cell && session.cells.observes(player, cell)) {
        append(*out, ensure_environment_for_sync_cell(session, *sync_cell, player));
    }
    return out;
}

SessionResult unload_simulation_cell(Session& session, PlayerId,
                                     const protocol::ReliableClientMessage::UnloadSimulationCell& m) {
    const auto& [player, cell] = m;
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));
    // The audience is just the player itself, since no departure event went out to the cell's
    // members as it does in `leave_current_cell`.
    return unload_simulation_cell_with_reason(session, player, cell, AuthorityReason::PreviousSimulatorUnloadedCell,
                                              PlayerSet{player});
}

}  // namespace vyr::server
