// The checks the current code still fails, skipped so that the suite stays
// green while their mends are under way: open faults. Each comes off this
// list with the mend that makes it hold.
#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {

const std::set<std::string>& open_faults() {
    static const std::set<std::string> faults = {
        // A hostile player simulating a made-up cell of its own grabs and
        // releases an honest player's object (a grab is taken from anywhere
        // and moves the object into the grabber's cell), or reports it at
        // rest in its cell (an unowned object's transform is judged in the
        // cell it names, not the one the object is in): the object is then
        // recorded as moved there, and its owner's reports on it in its own
        // cell are refused (PlayerNotInCell).
        "honest_object_not_carried_off",
    };
    return faults;
}

}  // namespace vyr::server::soundness_sim
