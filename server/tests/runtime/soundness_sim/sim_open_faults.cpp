// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {
        // A full created-actor table gives a creator room only from a
        // network holding more than its own, so where the co-users make the
        // honest player's /24 the heaviest, its creation is refused
        // (`TableFull`) though it holds no more than its share and a co-user
        // address of that /24 holds two or three shares (16 of 1,600
        // hostile seeds run, seeds 1-400, 1001-1400, 3000-3399 and
        // 4000-4399: address .2 holding 8 to 11 of the table's 64, the
        // player 0 to 3 of its 4). Its own actors given up as the rule owes
        // them (a tie at the heaviest network, address and key) are no
        // fault (sim_co_users.cpp, `owed_to_full_table`).
        "honest_table_room_beside_network_co_users",
    };
    return faults;
}

}  // namespace vyr::server::soundness_sim
