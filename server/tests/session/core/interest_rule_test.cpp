/*
 * Tests in_interest, the verdict on whether two places, each a cell and an optional position, are
 * close enough to matter to each other. A table of pairs is run in both directions against the
 * limit of a 250 metre radius, and a second test covers a limit that overflows to infinity. No
 * session is involved, so nothing carries over between cases.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "session/core/interest_rules.hpp"

namespace vyr::server {
namespace {

using protocol::CellId;
using protocol::FormId;
using protocol::Vec3;

// The interior and exterior case reuses 0x3C as an interior's form, so only the kind of cell can
// tell the two places apart.
constexpr FormId worldspace{0x3C};
constexpr FormId other_worldspace{0x3D};

InterestPlace exterior(std::int16_t x, std::int16_t y, std::optional<Vec3> position = std::nullopt) {
    return {CellId::exterior(worldspace, x, y), position};
}

const float limit = interest_limit_squared(250.0f);  // 17,500 units

struct Case {
    const char* name;
    InterestPlace a;
    InterestPlace b;
    bool expected;
};

TEST(InterestRule, DecidesByCellDistanceAndGrid) {
    // Squared, r is 306,250,000 and r + 1 is 306,285,001; floats of that size are 32 apart, so
    // rounding cannot hide the extra unit.
    const float r = 250.0f * 70.0f;
    // Positions on both sides make distance decide, even ten cells apart; if either is missing, up
    // to three cells on each axis counts as in. In 16 bits, 32767 - (-32768) would wrap from 65535
    // to -1 and pass for a neighbour.
    const Case cases[] = {
        {"no cell on one side", {std::nullopt, Vec3{}}, exterior(0, 0, Vec3{}), false},
        {"same interior, far apart",
         {CellId::interior(FormId{7}), Vec3{0, 0, 0}},
         {CellId::interior(FormId{7}), Vec3{1e6f, 0, 0}},
         true},
        {"different interiors", {CellId::interior(FormId{7}), Vec3{}}, {CellId::interior(FormId{8}), Vec3{}}, false},
        {"interior and exterior", {CellId::interior(FormId{0x3C}), Vec3{}}, exterior(0, 0, Vec3{}), false},
        {"other worldspace at equal coordinates",
         exterior(0, 0, Vec3{}),
         {CellId::exterior(other_worldspace, 0, 0), Vec3{}},
         false},
        {"exactly at the radius", exterior(0, 0, Vec3{0, 0, 0}), exterior(0, 0, Vec3{r, 0, 0}), true},
        {"one unit beyond the radius", exterior(0, 0, Vec3{0, 0, 0}), exterior(0, 0, Vec3{r + 1, 0, 0}), false},
        {"ten cells apart but within the radius", exterior(0, 0, Vec3{0, 0, 0}), exterior(10, 0, Vec3{100, 0, 0}),
         true},
        {"neighbouring cells beyond the radius", exterior(0, 0, Vec3{0, 0, 0}), exterior(1, 0, Vec3{0, r + 10, 0}),
         false},
        {"grid (3, 3) without a snapshot", exterior(0, 0), exterior(3, 3, Vec3{}), true},
        {"grid (-3, 3) without a snapshot", exterior(0, 0, Vec3{}), exterior(-3, 3), true},
        {"grid (4, 0) without a snapshot", exterior(0, 0), exterior(4, 0), false},
        {"grid (0, -4) without a snapshot", exterior(0, 0), exterior(0, -4), false},
        {"grid extremes do not overflow", exterior(-32768, 0), exterior(32767, 0), false},
        {"grid extremes in y do not wrap", exterior(0, 32767), exterior(0, -32768), false},
        {"NaN position", exterior(0, 0, Vec3{std::nanf(""), 0, 0}), exterior(0, 0, Vec3{}), false},
        {"both infinite", exterior(0, 0, Vec3{std::numeric_limits<float>::infinity(), 0, 0}),
         exterior(0, 0, Vec3{std::numeric_limits<float>::infinity(), 0, 0}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in_interest(c.a, c.b, limit), c.expected) << c.name;
        EXPECT_EQ(in_interest(c.b, c.a, limit), c.expected) << c.name << " (reversed)";
    }
}

TEST(InterestRule, InfinitePositionNeverMatchesEvenUnderAHugeRadius) {
    const float unbounded = interest_limit_squared(std::numeric_limits<float>::max());
    ASSERT_TRUE(std::isinf(unbounded));
    const InterestPlace far = exterior(0, 0, Vec3{std::numeric_limits<float>::infinity(), 0, 0});
    // Infinity <= infinity holds, so the infinite position has to be turned down before the
    // comparison. The finite 1e30 also squares to infinity as a float, yet must still match.
    EXPECT_FALSE(in_interest(far, exterior(0, 0, Vec3{}), unbounded));
    EXPECT_TRUE(in_interest(exterior(0, 0, Vec3{1e30f, 0, 0}), exterior(0, 0, Vec3{}), unbounded));
}

}  // namespace
}  // namespace vyr::server
