// Per-cell simulation authority: assignment, handover on unload, departure and
// stall, declared pauses, and the check of simulator-only reports.
#include <algorithm>
#include <map>
#include <vector>

#include "session/session.hpp"
#include "session/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::AuthorityReason;
using protocol::WorldPauseReason;
using Ev = protocol::ServerEvent;

std::string debug_optional_player(const std::optional<PlayerId>& p) {
    return p ? fmt::format("Some({})", p->value) : std::string("None");
}

}  // namespace

// Overwrites an existing record on purpose, unlike the try_emplace calls below, so no old stall or
// declared pause carries over.
void Session::begin_world_liveness(PlayerId player) {
    world_liveness.insert_or_assign(player, WorldLiveness::fresh(clock()));
}

void Session::record_world_tick(PlayerId player, std::uint32_t world_tick) {
    const std::uint64_t now = clock();
    // Keeps the record when there is one, and otherwise starts a fresh one dated now.
    WorldLiveness& record = world_liveness.try_emplace(player, WorldLiveness::fresh(now)).first->second;
    // Only a change of the counter shows the world running; repeated snapshots
    // of a frozen world do not.
    if (world_tick == record.world_tick) return;
    // The counter is compared for difference, not for growth, so one that jumps back to a lower
    // value also counts as a running world.
    record.world_tick = world_tick;
    record.last_world_tick_at = now;
    // The flag keeps a stall to one log line. Clearing it lets the sweep report the next one, and
    // recovered_at notes when the world came back until that next stall resets it.
    if (record.stall_reported) {
        record.stall_reported = false;
        record.recovered_at = now;
        slog::info(slog::authority, "player world started ticking again", slog::field("player_id", player),
                   slog::field("world_tick", world_tick));
    }
}

void Session::declare_world_pause(PlayerId player, bool paused, WorldPauseReason reason) {
    // A declaration only matters for a player who can hold cells; one that
    // arrives after the disconnect must not leave a record behind.
    if (!is_connected(player)) return;
    const std::uint64_t now = clock();
    const auto held_cells = static_cast<std::size_t>(std::count_if(
        cell_authorities.begin(), cell_authorities.end(),
        [player](const auto& kv) { return kv.second.simulator == player; }));
    WorldLiveness& record = world_liveness.try_emplace(player, WorldLiveness::fresh(now)).first->second;
    // Goes into the log lines only: a pause for cell streaming is shown as yielding at once, other
    // causes after stall_seconds.
    const std::uint64_t yields_after_secs = reason == WorldPauseReason::CellStreaming ? 0 : stall_seconds;
    // Worked out before declared_since is changed further down; taken later, the line for the end
    // of a pause would always show 0.
    const std::uint64_t declared_for_secs = record.declared_since ? secs_since(now, *record.declared_since) : 0;

    // The state itself is unchanged. A plain repeat is absorbed without a log line, so a client
    // may send the same declaration as often as it likes.
    if (paused == record.declared_paused) {
        if (!paused || reason == record.pause_reason) {
            record.pause_reason = reason;
            return;
        }
        // The cause changes but declared_since stays, so the pause keeps its age: declared at
        // second 100 and declared again with another cause at 120, it is 20 seconds old and not
        // new.
        record.pause_reason = reason;
        slog::info(slog::authority, "player re-declares its stopped world with a different cause",
                   slog::field("player_id", player), slog::field("reason", protocol::to_string(reason)),
                   slog::field("declared_for_secs", declared_for_secs),
                   slog::field("yields_after_secs", yields_after_secs));
        return;
    }

    // Read before the record is overwritten, because the incoming reason belongs to the new state
    // and not to the pause that is ending.
    const WorldPauseReason ended_reason = record.pause_reason;
    // Judged by the cause and length of the pause alone, not by whether a cell really changed
    // hands. With stall_seconds at 30, a streaming pause of 1 second gives true, while another
    // cause gives false after 12 seconds and true from 30 on.
    const bool cost_a_yield = record.declared_since && record.declared_paused &&
                              (ended_reason == WorldPauseReason::CellStreaming || declared_for_secs >= stall_seconds);
    record.declared_paused = paused;
    record.pause_reason = reason;
    if (paused) {
        record.declared_since = now;
        slog::info(slog::authority, "player says its world has stopped", slog::field("player_id", player),
                   slog::field("reason", protocol::to_string(reason)), slog::field("held_cells", held_cells),
                   slog::field("yields_after_secs", yields_after_secs));
        return;
    }
    record.declared_since.reset();
    // The resume counts as a tick. With the last tick at second 100 and the pause ending at 400,
    // the player would otherwise look 300 seconds stale the moment the pause stops covering for
    // it.
    record.last_world_tick_at = now;
    // Declaring the world running ends a reported stall just as a changed tick does in
    // record_world_tick.
    if (record.stall_reported) {
        record.stall_reported = false;
        record.recovered_at = now;
    }
    slog::info(slog::authority, "player says its world is running again", slog::field("player_id", player),
               slog::field("ended_reason", protocol::to_string(ended_reason)),
               slog::field("declared_for_secs", declared_for_secs), slog::field("cost_a_yield", cost_a_yield));
}

bool Session::world_stalled(PlayerId player, std::uint64_t now) const {
    const auto it = world_liveness.find(player);
    // The qualifier is needed because the member function hides the free one of the same name. A
    // player without a record is passed on as null, and the free function decides what that means.
    return server::world_stalled(it == world_liveness.end() ? nullptr : &it->second, stall_rules(), now);
}

bool Session::eligible_for_stall_takeover(PlayerId player, std::uint64_t now) const {
    const auto it = world_liveness.find(player);
    return server::eligible_for_stall_takeover(it == world_liveness.end() ? nullptr : &it->second, stall_rules(),
                                               now);
}

SessionResult Session::load_simulation_cell_with_reason(PlayerId player, const CellId& cell,
                                                        const std::optional<SyncCellId>& sync_cell,
                                                        AuthorityReason reason) {
    // Checked before anything is stored, so a player who is not connected leaves no trace in the
    // maps.
    if (!is_connected(player)) return std::unexpected(SessionError{session_errors::PlayerNotConnected{player}});
    // Recorded on a repeated load too, since ensure_cell_authority and the roster release both
    // find the cell through this mapping.
    if (sync_cell) sync_cells.insert_or_assign(*sync_cell, cell);
    // loaded_cells and cell_loaders hold the same relation from its two sides and must change
    // together; the unload takes the player out of both.
    const bool newly_loaded = loaded_cells[player].insert(cell).second;
    cell_loaders[cell].insert(player);
    // A repeated load never makes the player the simulator, even of a cell
    // that has none at the moment.
    if (!newly_loaded || cell_authorities.contains(cell)) return Messages{};
    const SharedMessage assigned = assign_cell_authority(cell, player, reason);
    return broadcast_authority_event(cell, assigned, PlayerSet{player});
}

SharedMessage Session::assign_cell_authority(const CellId& cell, PlayerId simulator, AuthorityReason reason) {
    // The counter is shared by all cells and only goes up, so a later assignment of a cell has the
    // higher number, though not the next one: cell A gets 7, cell B 8, and A handed over again
    // gets 9.
    const std::uint64_t generation = next_authority_generation++;
    cell_authorities.insert_or_assign(cell, CellAuthority{cell, simulator, generation});
    // The cell has a new simulator, so it is no longer stranded; should that one stall without a
    // successor, the cell is counted and logged again.
    stranded_cells.erase(cell);
    SharedMessage committed =
        commit_cell(cell, protocol::ServerEvent{Ev::CellAuthorityAssigned{cell, simulator, generation, reason}});
    slog::info(slog::authority, "cell authority assigned", slog::field("simulator", simulator),
               slog::field("cell_id", cell), slog::field("generation", generation),
               slog::field("event_sequence", committed_event(committed).sequence),
               slog::field("reason", protocol::to_string(reason)));
    return committed;
}

SharedMessage Session::release_cell_authority(const CellId& cell) {
    const auto it = cell_authorities.find(cell);
    // Null tells the caller that nothing was released and there is nothing to send.
    if (it == cell_authorities.end()) return nullptr;
    // Copied because the erase below invalidates the iterator, while the event and the log line
    // still need the old holder and generation.
    const CellAuthority released = it->second;
    cell_authorities.erase(it);
    stranded_cells.erase(cell);

    // The roster is keyed by the portable id; any one mapped to this cell names it.
    const auto sync = std::find_if(sync_cells.begin(), sync_cells.end(),
                                   [&cell](const auto& kv) { return kv.second == cell; });
    // The clearing happens inside the condition, so the debug line appears only if a roster was
    // really there.
    if (sync != sync_cells.end() && actor_rosters.clear_cell(sync->first)) {
        slog::debug(slog::authority, "actor roster cleared on authority release", slog::field("cell_id", cell),
                    slog::field("sync_cell_id", sync->first));
    }

    // The event carries the generation that has ended; a release takes no new number.
    SharedMessage committed =
        commit_cell(cell, protocol::ServerEvent{Ev::CellAuthorityReleased{cell, released.generation}});
    slog::info(slog::authority, "cell authority released", slog::field("simulator", released.simulator),
               slog::field("cell_id", cell), slog::field("generation", released.generation),
               slog::field("event_sequence", committed_event(committed).sequence));
    return committed;
}

Messages Session::broadcast_authority_event(const CellId& cell, const SharedMessage& committed,
                                            const PlayerSet& extra) const {
    // Collected in a set so that a player who is both a member and a loader gets the message once.
    // `extra` adds players who may be in neither group, such as one who has just unloaded the
    // cell.
    PlayerSet recipients = extra;
    if (const auto members = cell_member_sets.find(cell); members != cell_member_sets.end()) {
        recipients.insert(members->second.begin(), members->second.end());
    }
    if (const auto loaders = cell_loaders.find(cell); loaders != cell_loaders.end()) {
        recipients.insert(loaders->second.begin(), loaders->second.end());
    }
    Messages out;
    push_message_per_set_member(out, recipients, committed);
    return out;
}

Messages Session::unload_simulation_cell_with_reason(PlayerId player, const CellId& cell, AuthorityReason reason,
                                                     const PlayerSet& extra) {
    // The player leaves both indexes before a successor is sought, otherwise the search below
    // could hand the cell straight back. Sets that become empty are erased, so a missing entry and
    // an empty one need not be told apart.
    if (const auto loaded = loaded_cells.find(player); loaded != loaded_cells.end()) {
        loaded->second.erase(cell);
        if (loaded->second.empty()) loaded_cells.erase(loaded);
    }
    if (const auto loaders = cell_loaders.find(cell); loaders != cell_loaders.end()) {
        loaders->second.erase(player);
        if (loaders->second.empty()) cell_loaders.erase(loaders);
    }

    // Placed after the loader change and before the early return, so leases are reconciled for
    // players who were not the cell's simulator too.
    Messages out = reconcile_environment_leases_for_player(player);

    const auto authority = cell_authorities.find(cell);
    if (authority == cell_authorities.end() || authority->second.simulator != player) return out;

    const std::uint64_t now = clock();
    std::optional<PlayerId> successor;
    if (const auto loaders = cell_loaders.find(cell); loaders != cell_loaders.end()) {
        // The first eligible loader in the set's order wins. Loaders who are not eligible are
        // passed over, and if no other is left the cell is released.
        for (const PlayerId loader : loaders->second) {
            if (eligible_for_stall_takeover(loader, now)) {
                successor = loader;
                break;
            }
        }
    }
    if (successor) {
        const SharedMessage assigned = assign_cell_authority(cell, *successor, reason);
        append(out, broadcast_authority_event(cell, assigned, extra));
    } else if (const SharedMessage released = release_cell_authority(cell)) {
        append(out, broadcast_authority_event(cell, released, extra));
    }
    return out;
}

Messages Session::unload_all_simulation_cells(PlayerId player) {
    const auto loaded = loaded_cells.find(player);
    if (loaded == loaded_cells.end()) return {};
    // The last unload also erases the player's entry from loaded_cells, so neither the iterator
    // nor the set behind it could be used throughout the loop.
    const CellSet cells = loaded->second;  // the unloads below change the set
    Messages out;
    for (const CellId& cell : cells) {
        // The player is named as an extra recipient because each unload has already removed it
        // from the cell's loaders.
        append(out, unload_simulation_cell_with_reason(player, cell, AuthorityReason::PreviousSimulatorUnloadedCell,
                                                       PlayerSet{player}));
    }
    return out;
}

Messages Session::reassign_stalled_cell_authorities() {
    // A limit of 0 switches the whole sweep off.
    if (stall_seconds == 0) return {};
    const std::uint64_t now = clock();
    // Runs at most once per clock second; further calls within that second return at once, so this
    // may be called often.
    if (last_stall_sweep_secs == now) return {};
    last_stall_sweep_secs = now;

    // This pass only marks and logs new stalls. It covers every player with a record, including
    // those who hold no cell, while the handover below starts from the cells.
    for (auto& [player, record] : world_liveness) {
        if (record.stall_reported || !server::world_stalled(&record, stall_rules(), now)) continue;
        record.stall_reported = true;
        record.recovered_at.reset();
        slog::info(slog::authority, "player world stopped ticking", slog::field("player_id", player));
    }

    // Gathered first because the handovers write to cell_authorities, and sorted so that
    // generation numbers and messages come out in the same order whatever the order of the map.
    std::vector<std::pair<CellId, PlayerId>> stalled;
    for (const auto& [cell, authority] : cell_authorities) {
        if (world_stalled(authority.simulator, now)) stalled.emplace_back(cell, authority.simulator);
    }
    std::sort(stalled.begin(), stalled.end());

    Messages out;
    std::map<PlayerId, std::uint64_t> newly_stranded;
    for (const auto& [cell, previous] : stalled) {
        std::optional<PlayerId> successor;
        if (const auto loaders = cell_loaders.find(cell); loaders != cell_loaders.end()) {
            for (const PlayerId candidate : loaders->second) {
                // The stalled simulator is normally still among the loaders, so it is ruled out by
                // name as well as by the eligibility test.
                if (candidate != previous && eligible_for_stall_takeover(candidate, now)) {
                    successor = candidate;
                    break;
                }
            }
        }
        if (!successor) {
            // The insert succeeds only when the cell was not yet stranded, so later sweeps do not
            // log it again. The cell keeps its stalled simulator, and while the stall lasts each
            // sweep looks for a successor anew.
            if (stranded_cells.insert(cell).second) ++newly_stranded[previous];
            continue;
        }

        const auto record_it = world_liveness.find(previous);
        const WorldLiveness* record = record_it == world_liveness.end() ? nullptr : &record_it->second;
        // Whether the old simulator had declared a pause that counts, whatever
        // the honour setting: the reason sent tells the players why.
        const bool declared = record && declared_pause_counts(*record, stall_seconds, now);
        const std::string declared_reason =
            record ? fmt::format("Some({})", protocol::to_string(record->pause_reason)) : std::string("None");
        // A missing record or a pause that was not declared shows as 0 seconds; like the reason
        // text above, this is for the log line only.
        const std::uint64_t declared_for_secs =
            record && record->declared_since ? secs_since(now, *record->declared_since) : 0;
        slog::warn(slog::authority, "cell authority world stopped, handing the cell to another simulator",
                   slog::field("previous_simulator", previous), slog::field("simulator", *successor),
                   slog::field("cell_id", cell), slog::field("declared", declared),
                   slog::field("declared_reason", declared_reason),
                   slog::field("declared_for_secs", declared_for_secs), slog::field("stall_secs", stall_seconds));
        const AuthorityReason reason =
            declared ? AuthorityReason::PreviousSimulatorDeclaredPause : AuthorityReason::PreviousSimulatorStalled;
        // The handover goes straight to a new generation without a release in between, so the cell
        // is never without a simulator and its roster is not cleared.
        const SharedMessage assigned = assign_cell_authority(cell, *successor, reason);
        // Both the old and the new simulator are named, so they hear of the change even if the
        // cell's sets do not list them.
        append(out, broadcast_authority_event(cell, assigned, PlayerSet{previous, *successor}));
    }

    // One line per simulator with a count: a player whose 12 cells become stranded in one sweep
    // causes one warning, not 12.
    for (const auto& [simulator, cells] : newly_stranded) {
        slog::warn(slog::authority,
                   "cell authority world stopped and nobody else can take its cells, leaving them where they are",
                   slog::field("simulator", simulator), slog::field("cells", cells));
    }
    return out;
}

std::expected<std::uint64_t, SessionError> Session::ensure_cell_authority(PlayerId player,
                                                                          const SyncCellId& sync_cell) {
    // Connection, then mapping, then holder: the first check that fails names the error, and
    // nothing is changed on any path.
    if (!is_connected(player)) return std::unexpected(SessionError{session_errors::PlayerNotConnected{player}});
    const auto mapped = sync_cells.find(sync_cell);
    if (mapped == sync_cells.end()) {
        slog::warn(slog::authority, "cell authority write rejected: portable cell id is not mapped to a known cell",
                   slog::field("player_id", player), slog::field("cell", sync_cell));
        return std::unexpected(SessionError{session_errors::UnknownCell{}});
    }
    const auto authority = cell_authorities.find(mapped->second);
    if (authority != cell_authorities.end() && authority->second.simulator == player) {
        // On success the caller learns the generation under which the player holds the cell at
        // this moment.
        return authority->second.generation;
    }
    // Stays empty when the cell is known but has no simulator; that case is refused with the same
    // error, and the log shows None.
    std::optional<PlayerId> simulator;
    if (authority != cell_authorities.end()) simulator = authority->second.simulator;
    slog::warn(slog::authority, "cell authority write rejected: reporter is not the cell authority",
               slog::field("player_id", player), slog::field("cell", sync_cell),
               slog::field("simulator", debug_optional_player(simulator)));
    return std::unexpected(SessionError{session_errors::NotCellAuthority{player, simulator}});
}

}  // namespace vyr::server
