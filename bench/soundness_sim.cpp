// The soundness simulation over many seeds, honest players alone and beside
// hostile ones: `vyr-soundness-sim [seeds] [first seed]`. Prints the first
// failing seed's steps and exits 1; otherwise the seeds run per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tests/runtime/soundness_sim/sim_driver.hpp"

int main(int argc, char** argv) {
    using namespace vyr::server::soundness_sim;
    const std::uint64_t seeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5'000;
    const std::uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const auto start = std::chrono::steady_clock::now();
    for (const bool hostile : {false, true}) {
        for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
            const SimOptions options{.seed = seed, .hostile = hostile, .skipped = open_faults()};
            const SimResult result = run_simulation(options);
            if (!result.violations.empty()) {
                fmt::print("{}", describe(options, result));
                return 1;
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("soundness simulation: {} seeds honest-only and {} beside hostile players, all hold ({:.1f} s, {:.0f} "
               "runs/s)\n",
               seeds, seeds, secs, 2.0 * static_cast<double>(seeds) / secs);
    return 0;
}
