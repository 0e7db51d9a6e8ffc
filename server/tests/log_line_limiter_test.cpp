// The per-kind line budget: what is written, what is counted, and when the
// count is handed back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "log/line_limiter.hpp"

namespace vyr::server::log {
namespace {

using namespace std::chrono_literals;
using Limiter = LineLimiter<2>;
using Verdict = Limiter::Verdict;

// Times are computed from this fixed point and handed to admit, so no test sleeps; the hour keeps
// t0 apart from a default time_point.
constexpr auto t0 = std::chrono::steady_clock::time_point{} + 1h;

struct Step {
    std::size_t kind;
    std::chrono::milliseconds at;  // after t0
    bool write;
    std::uint64_t suppressed_before;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(LineLimiter, WritesUpToTheBudgetPerWindowAndKindThenCounts) {
    // Two lines per second per kind.
    const LineBudget budget{2, 1s};
    // The step times sit on the edge of the one-second window: 999 ms is still refused, 1000 ms is
    // written. Kind 1 first writes at 3 ms, so its window has passed at 1003 ms, and each kind
    // reports only its own count: 1 for kind 0, 2 for kind 1.
    const std::vector<Case> cases = {
        {"under budget", {{0, 0ms, true, 0}, {0, 500ms, true, 0}}},
        {"over budget", {{0, 0ms, true, 0}, {0, 1ms, true, 0}, {0, 2ms, false, 0}, {0, 999ms, false, 0}}},
        {"window over: the next line is written and reports the count",
         {{0, 0ms, true, 0},
          {0, 1ms, true, 0},
          {0, 2ms, false, 0},
          {0, 3ms, false, 0},
          {0, 1000ms, true, 2},
          {0, 1001ms, true, 0},
          {0, 1002ms, false, 0}}},
        {"a quiet window reports nothing", {{0, 0ms, true, 0}, {0, 5000ms, true, 0}}},
        {"kinds are independent",
         {{0, 0ms, true, 0},
          {0, 1ms, true, 0},
          {0, 2ms, false, 0},
          {1, 3ms, true, 0},
          {1, 4ms, true, 0},
          {1, 5ms, false, 0},
          {1, 6ms, false, 0},
          {0, 1000ms, true, 1},
          {1, 1003ms, true, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh limiter, since counts and windows carry over from step to step.
        Limiter limiter(budget);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            const Verdict verdict = limiter.admit(step.kind, t0 + step.at);
            EXPECT_EQ(verdict.write, step.write);
            EXPECT_EQ(verdict.suppressed_before, step.suppressed_before);
        }
    }
}

TEST(LineLimiter, TakeSuppressedHandsTheCountOverOnce) {
    Limiter limiter(LineBudget{1, 10s});
    EXPECT_TRUE(limiter.admit(0, t0).write);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit(0, t0 + 1ms).write);
    EXPECT_TRUE(limiter.admit(1, t0).write);
    // Taking the count also clears it, so the second call returns 0; kind 1 wrote its one line and
    // has nothing counted.
    EXPECT_EQ(limiter.take_suppressed(0), 5u);
    EXPECT_EQ(limiter.take_suppressed(0), 0u);
    EXPECT_EQ(limiter.take_suppressed(1), 0u);
    // The window goes on: still over budget, counted afresh, and the next
    // window reports only what followed the hand-over.
    EXPECT_FALSE(limiter.admit(0, t0 + 2ms).write);
    // Ten seconds exactly is the first moment of the new window. The one refusal plus the five
    // already taken would give 6, so a 1 here proves that taking them cleared the count.
    const auto next = limiter.admit(0, t0 + 10s);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.suppressed_before, 1u);
}

}  // namespace
}  // namespace vyr::server::log
