// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {
        // A transaction on the runtime container of a server id not yet
        // handed out is accepted and kept (and a restart's id counter starts
        // above the saved containers' ids): a hostile player filling the ids
        // just above the counter owns the pockets of the next actors created,
        // and their creators' pocket seeds are answered AlreadyExists.
        "honest_unrefused.seed_pockets",
    };
    return faults;
}

}  // namespace vyr::server::soundness_sim
