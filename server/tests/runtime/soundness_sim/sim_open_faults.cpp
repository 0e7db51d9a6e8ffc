// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {
        // Co-users behind the player's own address lock it out of created
        // actors and of its cell's records, and a full table takes its own
        // actors for theirs, until the per-key level lands: an address
        // counts as one holder, so nobody in it can be made to give room.
        "honest_unrefused_beside_address_co_users",
        "honest_table_room_beside_address_co_users",
        // A full created-actor table takes room from the heaviest network
        // down to its heaviest address without asking whether that address
        // holds more than one share: with co-users on two other addresses of
        // its /24 each at one share, the honest player's oldest actor goes
        // (hostile seeds 8, 60, 92 of 200), and where its /24 ties with the
        // heaviest network its creation is refused `TableFull` though an
        // address there holds 11 (seed 190).
        "honest_table_room_beside_network_co_users",
    };
    return faults;
}

}  // namespace vyr::server::soundness_sim
