/*
 * Counts slots per second: with a budget of 2, a third take within one second is refused.
 */
#include "session/relay/relay_budget_store.hpp"

namespace vyr::server {

bool take_budget_slot(BudgetWindow& window, std::uint64_t now, std::uint32_t budget) {
    if (window.second != now) window = BudgetWindow{now, 0};
    if (window.taken >= budget) return false;
    ++window.taken;
    return true;
}

}  // namespace vyr::server
