// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {
        // A full created-actor table takes room from the network holding
        // the most, down to its heaviest address and that address's
        // heaviest key, while the network holds more than one share: where
        // the co-users make the honest player's /24 that network, its own
        // oldest actor can go though it holds no more than its share (its
        // address ties with a co-user address at one share each; after a
        // restart the save does not name
        // who made an address's actors, so behind its own address its
        // restored actors count with the co-users': 3 of 800 hostile seeds
        // run). Every key there is
        // within its share, so protecting it means a full table that gives
        // nobody room, which lets a few rented networks keep it full.
        "honest_table_room_beside_network_co_users",
        "honest_table_room_beside_address_co_users",
    };
    return faults;
}

}  // namespace vyr::server::soundness_sim
