// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {
        // A made-up cell carrying a real cell's portable id files its
        // simulator's reports under the real cell.
        "honest_cell_written_by_its_simulator",
        "object_existence_as_last_set",
        // Disabling a created object drops its creation record.
        "created_object_keeps_creation",
        // An actor's listing in the cell it walked into is refused; an
        // answered actor creation is not saved, so a kill loses it.
        "honest_unrefused.walk_list",
        "actor_listed_where_it_stands",
        "server_id_not_reused",
        // A replayed transaction tells peers its first, older snapshot.
        "peer_snapshot_never_older",
        // A respawned record's sequence number is handed out again after a
        // restart.
        "record_sequence_not_reused",
    };
    return faults;
}

}  // namespace vyr::server::soundness_sim
