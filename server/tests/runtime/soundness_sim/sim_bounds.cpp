// The tables' bounds made small for the simulation, so that a few hostile
// players fill them within a run and the honest players meet their own
// shares: one player's share is a sixteenth of a table (four actors, eight
// world objects, four moved references) and an address block's network
// holds four shares; a cell holds 64 records, a network's share of it is
// 16 and the cell's visitors may bring it to 32.
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {

TableBounds small_bounds() {
    TableBounds b;
    b.objects.created_actors = 64;
    b.objects.created_world_references = 128;
    b.objects.moved_references = 64;
    b.cell_records.records = 64;
    return b;
}

}  // namespace vyr::server::soundness_sim
