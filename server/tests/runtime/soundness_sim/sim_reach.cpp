// The reach report: the paths of the session a simulation is meant to run,
// each counted by the step that took it. A path no seed reached is a path
// the checks never saw, so the suite fails on it.
#include <algorithm>

#include <fmt/format.h>

#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::vector<std::string>& listed_paths() {
    static const std::vector<std::string> paths = {
        "restart",
        "kill",
        // Globals and the environment (sim_progress.cpp), read back after a
        // restart or a kill.
        "global.set",
        "global.set_by_hostile",
        "environment.reported.global_time",
        "environment.reported.interior",
        "progress.read_after_restart",
        // Saves through the stand-in disk (sim_saves.cpp).
        "save_failed",
        "save_slow",
        "save_cut_before_rename",
        "told_after_failed_save",
        "kill_lost_untold_change",
        // Bounds made small (sim_bounds.cpp), reached by any player.
        "bound_reached.created_actors",
        "bound_reached.created_world_references",
        "bound_reached.moved_references",
        // Not `CellLoaders`: a full visitors' half makes room from the
        // network holding the most there (world_mutations_test.cpp) and
        // refuses only a network holding as many, so the hostile players
        // mostly meet their own quarter of the cell (`CellAddressBlock`)
        // first. The room made is listed below.
        "bound_reached.cell_records",
        "bound_reached.cell_records.CellAddressBlock",
        // A full table or visitors' half took a new entry by giving up one
        // of the network holding the most: a hostile network's, for another
        // hostile network or an honest player's creation.
        "bound.created_actors_room_made",
        "bound.created_actors_room_made.honest",
        "bound.cell_loaders_room_made",
        "bound.world_mutations_room_made",
        "bound.world_mutations_room_made.honest",
        // Full rosters took an honest simulator's actors in by giving up
        // entries of the network holding the most.
        "bound_reached.roster_entries",
        "bound.roster_room_made.honest",
        // An honest game sent a committed transaction again after its answer
        // was given up (sim_bounds.cpp).
        "answers.pushed_out_retry",
        // The co-users behind honest player 1's address filled their
        // network's answers, and its next committed answer went at once:
        // its game's retry is answered from the fact that it committed.
        "answers.co_user_network_full",
        "answers.co_user_pushed_out",
        // Co-users of honest player 1 (sim_co_users.cpp): behind its address
        // (odd seeds) they fill the address's created actors, its quarter
        // of the home's records and the address's answers; on two more
        // addresses of its /24 (even seeds) they fill the /24's, taking room
        // from each other past it. The honest player then creates, builds,
        // shuts a door and trades beside them.
        "co_users.address_created_actors_full",
        "co_users.address_cell_records_full",
        "co_users.honest_creates_beside_full_address",
        "co_users.honest_builds_beside_full_address",
        "co_users.address_answers_full",
        "co_users.honest_trades_beside_full_address",
        "co_users.network_created_actors_full",
        "co_users.network_cell_records_full",
        "co_users.honest_creates_beside_full_network",
        "co_users.honest_builds_beside_full_network",
        "co_users.network_answers_full",
        "co_users.honest_trades_beside_full_network",
        // Hostile players (sim_hostile.cpp).
        "hostile.name_waited",
        // ... after loading the home under four made-up ids in turn.
        "hostile.names_churned",
        "hostile.name_taken",
        "name.kept_through_grace",
        "name.handed_to_waiting_cell",
        "hostile.object_carried_into_made_up_cell",
        // A griefer took an empty home's id for a made-up cell, carried an
        // object into it and went; the home's player, back, had its id again.
        "hostile.carried_into_empty_home_name",
        "name.home_back_after_carry",
        "hostile.actor_adopted",
        // An actor its cell let walk into a cell no game has loaded, adopted
        // at once by a griefer reading the roster.
        "hostile.field_actor_let_go_adopted",
        // An interior's actor let out onto the porch nobody had loaded.
        "hostile.actor_let_go_adopted",
        "hostile.five_keys_per_address_fill",
        // Keys on 17 addresses of one /24 fill together.
        "hostile.rented_24_fill",
        "hostile.ipv6_56_fill",
        "hostile.hand_over_taken",
        // Honest players move: cells change hands by the rules and the model
        // follows what the games are told.
        "hand_over.leave",
        "hand_over.unload",
        "hand_over.stall",
        "authority_released",
        "door_reentered",
        "cell_changed",
        "left_cell",
        "reconnect",
        "reconnect_after_restart",
        "reconnect_after_restart.hostile_first",
        "build_repeated_after_restart",
        "neighbour_loaded",
        "neighbour_unloaded",
        "object_carried",
        // A thrown object caught over an exterior border by another game is
        // rare (the thrower must stand outdoors beside a field another game
        // simulates); the same transform is listed as object_rolled_over_border.
        // Actors two games share, in both orders, and one let go alive.
        "actor_walk.listed_first",
        "actor_walk.removed_first",
        "actor_walk.into_unloaded_cell",
        "actor_removed_alive_then_listed",
        // Races the model names: an honest trade on a revision another
        // player's commit moved past, and an honest report a hostile
        // player's report on the same reference won.
        "race.chest_moved_on_by_other",
        // A roster handed over with its cell, read back before the seed.
        "roster_read_before_seed",
        // Across borders, cells and absences (sim_crossings.cpp).
        "border_grab.from_neighbour",
        "object_rolled_over_border",
        "carried_object.grabbed_after_restart",
        "exterior_walk_unloaded.listed_first",
        "exterior_walk_unloaded.removed_first",
        "absence.disconnect_waited",
        "absence.long_waited",
        // ... just under the grace of a server run with its default file.
        "absence.long_waited_default_grace",
        "absence.restart_hostile_first",
        // An actor listed first by the cell it walked into, let go by its old
        // cell's release, seeded there after a restart.
        "actor_listed_then_cell_released",
        // ... walking through a door into an interior.
        "actor_listed_then_cell_released.through_door",
    };
    // Reach and carries across cells (sim_reach_moves.cpp), once the
    // server's mends have landed.
    static const std::vector<std::string> with_reach_moves = [] {
        std::vector<std::string> all = paths;
        for (const char* path : {"carry.two_doors_without_datagram", "reach.loader_grab", "reach.loader_move",
                                 "reach.loader_report", "reach.simulator_regrabbed", "load_order.changed",
                                 "load_order.back", "name.moved_by_returning_simulator", "kill_after_entry"}) {
            all.emplace_back(path);
        }
        return all;
    }();
    return reach_mends_landed() ? with_reach_moves : paths;
}

std::vector<std::string> unreached(const std::map<std::string, std::uint64_t>& reach) {
    std::vector<std::string> out;
    for (const std::string& path : listed_paths()) {
        const auto it = reach.find(path);
        if (it == reach.end() || it->second == 0) out.push_back(path);
    }
    return out;
}

std::string describe_reach(const std::map<std::string, std::uint64_t>& reach) {
    std::string out;
    for (const std::string& path : listed_paths()) {
        const auto it = reach.find(path);
        out += fmt::format("  {:<44} {}\n", path, it == reach.end() ? 0 : it->second);
    }
    for (const auto& [path, count] : reach) {
        const auto& listed = listed_paths();
        if (std::find(listed.begin(), listed.end(), path) == listed.end()) {
            out += fmt::format("  {:<44} {} (not listed)\n", path, count);
        }
    }
    return out;
}

}  // namespace vyr::server::soundness_sim
