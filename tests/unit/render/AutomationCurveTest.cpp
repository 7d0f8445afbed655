// Automation curves: points sorted by time, held before the first and after the
// last point, linear in between (computed in double, rounded to float).

#include "engine/render/AutomationCurve.h"

#include <gtest/gtest.h>

using quenlar::engine::AutomationCurve;
using quenlar::engine::AutomationPoint;

TEST(AutomationCurve, OnePointHoldsEverywhere) {
    const AutomationCurve curve({{500, 0.25f}});
    for (std::int64_t t : {std::int64_t{-1000}, std::int64_t{0}, std::int64_t{500}, std::int64_t{1} << 40})
        EXPECT_EQ(curve.valueAt(t), 0.25f) << t;
}

TEST(AutomationCurve, PointsAreSortedAndInterpolatedLinearly) {
    // Given out of order: (0, 0), (1000, 1), (3000, -1).
    const AutomationCurve curve({{3000, -1.0f}, {0, 0.0f}, {1000, 1.0f}});
    ASSERT_EQ(curve.points.size(), 3u);
    EXPECT_EQ(curve.points[0].time, 0);
    EXPECT_EQ(curve.points[1].time, 1000);
    EXPECT_EQ(curve.points[2].time, 3000);

    const struct {
        std::int64_t t;
        double value;
    } cases[] = {
        {-5, 0.0},   {0, 0.0},          {250, 0.25},       {999, 0.999},  {1000, 1.0},
        {1500, 0.5}, {2000, 0.0},       {2500, -0.5}, {3000, -1.0}, {90000, -1.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(curve.valueAt(c.t), static_cast<float>(c.value)) << "t = " << c.t;
}

TEST(AutomationCurve, InterpolationIsExactForLargeTimes) {
    // Two points far out on the timeline: a float time would lose the offset.
    const std::int64_t base = std::int64_t{1} << 40;
    const AutomationCurve curve({{base, 0.0f}, {base + 3, 0.75f}});
    EXPECT_EQ(curve.valueAt(base + 1), 0.25f);
    EXPECT_EQ(curve.valueAt(base + 2), 0.5f);
}
