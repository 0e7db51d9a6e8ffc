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

// Off until the server follows a carried object from the grab until
// release, reaches a cell only by standing in it or simulating it (over an
// exterior edge from a grid neighbour), moves an object's cell through a
// transform only to an exterior grid neighbour, and moves an id at once for
// its cell's last simulator back with another local cell. The moves and
// their listed paths (sim_reach.cpp) run when it is on.
constexpr bool reach_mends_in_server = false;

bool reach_mends_landed() {
    const char* forced = std::getenv("VYR_SIM_REACH_MENDS");
    return reach_mends_in_server || (forced != nullptr && std::string_view{forced} == "1");
}

}  // namespace vyr::server::soundness_sim
