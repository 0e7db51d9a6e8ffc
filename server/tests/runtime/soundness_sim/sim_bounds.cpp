// The tables' bounds made small for the simulation, so that a few hostile
// players fill them within a run and the honest players meet their own
// shares: one player's share is a sixteenth of a table (four actors, four
// moved references) and an address block's network
// holds four shares; a cell holds 64 records, a network's share of it is
// 16 and the cell's visitors may bring it to 32. A player remembers only
// its latest container answer, in at most 4 KiB (an answer of a chest costs
// about 600 bytes), an address block's network 16 KiB and the server 32 KiB,
// so an honest game's earlier transactions are answered from the fact that
// they committed, the hostile floods give up their own answers, and the 32
// co-users behind honest player 1's address fill its network so that its
// answers are not kept at all (sim_actions.cpp). The
// world-mutation records cost at most 512 KiB, so a player's share is 32 KiB
// (some 19 short records, 6 of the hostile visitors' long-named ones) and
// the hostile networks' fills meet the server-wide bound. World objects are
// bounded by their records. The rosters hold 512 entries, 32 a player (more
// than all the honest actors), so four hostile networks' 128 each fill them.
#include "tests/runtime/soundness_sim/sim_simulation.hpp"

namespace vyr::server::soundness_sim {

TableBounds small_bounds() {
    TableBounds b;
    b.objects.created_actors = 64;
    b.objects.moved_references = 64;
    b.cell_records.records = 64;
    b.world_mutation_cost = 512 << 10;
    b.containers.answers_per_player = 1;
    b.containers.answer_cost_per_player = 4 << 10;
    b.containers.answer_cost = 32 << 10;
    b.rosters.entries = 512;
    b.rosters.entries_per_player = 32;
    return b;
}

}  // namespace vyr::server::soundness_sim
