// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include <cstdlib>
#include <string_view>

#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {};
    return faults;
}

// The moves of sim_reach_moves.cpp and their listed paths (sim_reach.cpp)
// run unless VYR_SIM_REACH_MENDS is set to something other than 1.
constexpr bool reach_mends_in_server = true;

bool reach_mends_landed() {
    const char* forced = std::getenv("VYR_SIM_REACH_MENDS");
    if (forced != nullptr) return std::string_view{forced} == "1";
    return reach_mends_in_server;
}

}  // namespace vyr::server::soundness_sim
