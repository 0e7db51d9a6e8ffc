// Runs the soundness simulation over many seeds: honest players alone must
// meet no refusal, and beside hostile players their data must stay as the
// model says. A failing seed prints its steps; rerun one seed with
// VYR_SIM_FIRST_SEED=<seed> VYR_SIM_SEEDS=1 (and VYR_SIM_SKIP=<check>,... to look
// past a known failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/runtime/soundness_sim/sim_driver.hpp"

namespace vyr::server::soundness_sim {
namespace {

std::uint64_t from_env(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value == nullptr ? fallback : std::strtoull(value, nullptr, 10);
}

// The open faults (unless VYR_SIM_RUN_OPEN_FAULTS is set) and the checks
// VYR_SIM_SKIP names (comma-separated).
std::set<std::string> skipped() {
    std::set<std::string> out =
        std::getenv("VYR_SIM_RUN_OPEN_FAULTS") == nullptr ? open_faults() : std::set<std::string>{};
    const char* extra = std::getenv("VYR_SIM_SKIP");
    for (std::string_view rest = extra == nullptr ? "" : extra; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (comma > 0) out.emplace(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return out;
}

// Seeds `first` to `first + count - 1`, unless VYR_SIM_FIRST_SEED and
// VYR_SIM_SEEDS say otherwise (and VYR_SIM_STEPS how many steps each). The
// reach of every run is added to `reach`.
void run_seeds(bool hostile, std::uint64_t first, std::uint64_t count,
               std::map<std::string, std::uint64_t>* reach = nullptr) {
    first = from_env("VYR_SIM_FIRST_SEED", first);
    count = from_env("VYR_SIM_SEEDS", count);
    const std::size_t steps = from_env("VYR_SIM_STEPS", SimOptions{}.steps);
    const bool keep_going = std::getenv("VYR_SIM_KEEP_GOING") != nullptr;
    std::map<std::string, std::vector<std::uint64_t>> failed;  // first check -> seeds
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const SimOptions options{.seed = seed, .steps = steps, .hostile = hostile, .skipped = skipped()};
        const SimResult result = run_simulation(options);
        if (reach != nullptr) {
            for (const auto& [path, n] : result.reach) (*reach)[path] += n;
        }
        if (result.violations.empty()) continue;
        if (!keep_going) {
            ADD_FAILURE() << describe(options, result);
            return;
        }
        if (failed.empty()) ADD_FAILURE() << describe(options, result);
        failed[result.violations.front().check].push_back(seed);
    }
    for (const auto& [check, seeds] : failed) {
        std::cout << fmt::format("{} seeds {}-{}: {} of {} failed {} (first {}; {})\n", hostile ? "hostile" : "honest",
                                 first, first + count - 1, seeds.size(), count, check, seeds.front(),
                                 fmt::join(seeds, " "));
    }
}

// Separate tests so that ctest runs them side by side. The hostile runs are
// the slow ones: under 1 s a seed alone under the sanitizers, up to 9 s when
// the machine runs twice as many tests as it has cores. Ten seeds a test
// keeps each far inside its 900 s limit even then (long_tests.cmake, which
// also starts them first).
TEST(SoundnessSimulation, HonestPlayersAloneMeetNoRefusal) { run_seeds(false, 1, 50); }
TEST(SoundnessSimulation, HonestPlayersAloneMeetNoRefusalMoreSeeds) { run_seeds(false, 51, 50); }

class HostileSeeds : public ::testing::TestWithParam<std::uint64_t> {};
constexpr std::uint64_t hostile_seeds_per_test = 10;
constexpr std::uint64_t hostile_seeds = 200;

TEST_P(HostileSeeds, HonestDataHoldsBesideHostilePlayers) { run_seeds(true, GetParam(), hostile_seeds_per_test); }

INSTANTIATE_TEST_SUITE_P(SoundnessSimulation, HostileSeeds,
                         ::testing::Range<std::uint64_t>(1, hostile_seeds + 1, hostile_seeds_per_test),
                         [](const auto& seeds) {
                             return fmt::format("Seeds{}To{}", seeds.param, seeds.param + hostile_seeds_per_test - 1);
                         });

// What the runs reached, printed, and a listed path no seed reached fails:
// the checks above prove nothing of a path the players never take. The
// co-user paths and a wait at the default grace come from hostile seeds
// alone, and 25 of them no longer reached all three; 60 do (some 100 s
// under the sanitizers on a busy machine, 175 s beside the other
// simulation tests).
TEST(SoundnessSimulation, ReachesEveryListedPath) {
    std::map<std::string, std::uint64_t> reach;
    run_seeds(false, 1001, 25, &reach);
    run_seeds(true, 1001, 60, &reach);
    std::cout << "reach over the seeds:\n" << describe_reach(reach);
    EXPECT_EQ(unreached(reach), std::vector<std::string>{}) << describe_reach(reach);
}

TEST(SoundnessSimulation, OpenFaultsNameChecks) {
    for (const std::string& name : open_faults()) {
        const auto& names = check_names();
        EXPECT_TRUE(name.starts_with("honest_unrefused") || std::find(names.begin(), names.end(), name) != names.end())
            << name;
    }
}

}  // namespace
}  // namespace vyr::server::soundness_sim
