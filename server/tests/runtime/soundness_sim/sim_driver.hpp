// A deterministic, seeded simulation of the session through the runtime's
// entry points, as the front end drives it: a few honest players build,
// toggle, trade with their chests, create actors and walk them, and report
// quests, while hostile players from a few addresses send random valid
// messages; the server is saved and restarted (or killed and restarted from
// its last write) in between. After every step the honest players' data is
// checked against a plain model (sim_model.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/soundness_sim/sim_model.hpp"

namespace vyr::server::soundness_sim {

// Whether the server holds the reach, carry and cell-name rules the moves
// of sim_reach_moves.cpp expect (sim_open_faults.cpp); VYR_SIM_REACH_MENDS=0
// or 1 says otherwise.
bool reach_mends_landed();

struct SimOptions {
    std::uint64_t seed = 1;
    std::size_t steps = 60;
    // Without hostile players honest play must meet no refusal at all; with
    // them, none but of new growth or of a lost race for a chest.
    bool hostile = true;
    // Checks not run (by name, or "honest_unrefused" for every honest action).
    std::set<std::string> skipped;
    // The moves of reach and carries across cells, and the model's rules
    // for them, as the server's mends have them (sim_reach_moves.cpp).
    bool reach_mends = reach_mends_landed();
};

struct SimResult {
    std::vector<std::string> steps;     // what each step did, compactly
    std::vector<Violation> violations;  // those of the first failing step
    // How often the run reached each path it counts (see `listed_paths`).
    std::map<std::string, std::uint64_t> reach;
};

SimResult run_simulation(const SimOptions& options);

// The seed, its steps and the violations, to reproduce a failing run.
std::string describe(const SimOptions& options, const SimResult& result);

// The names of every check, for the skip list.
const std::vector<std::string>& check_names();

// The paths a run of many seeds must reach, or the simulation proves
// nothing about them (sim_reach.cpp).
const std::vector<std::string>& listed_paths();

// The reach of many runs, one line per path counted, the listed ones first;
// and the listed paths never reached.
std::string describe_reach(const std::map<std::string, std::uint64_t>& reach);
std::vector<std::string> unreached(const std::map<std::string, std::uint64_t>& reach);

// The checks the current code still fails (sim_open_faults.cpp).
const std::set<std::string>& open_faults();

}  // namespace vyr::server::soundness_sim
