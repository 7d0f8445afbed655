// valueAt is real-time code: no lock, no allocation.
#include "engine/render/AutomationCurve.h"

#include <algorithm>

namespace quenlar::engine {

AutomationCurve::AutomationCurve(std::vector<AutomationPoint> pts) : points(std::move(pts)) {
    // std::sort is not stable, so points that share a time may end up in any order among
    // themselves.
    std::sort(points.begin(), points.end(),
              [](const AutomationPoint& a, const AutomationPoint& b) { return a.time < b.time; });
}

float AutomationCurve::valueAt(std::int64_t t) const noexcept {
    const AutomationPoint& first = points.front();
    const AutomationPoint& last = points.back();
    if (t <= first.time)
        return first.value;
    if (t >= last.time)
        return last.value;
    // Here t lies strictly between the first and last times, so p1, the first point after t, is
    // neither begin nor end, and p0 exists.
    const auto p1 = std::upper_bound(points.begin(), points.end(), t,
                                     [](std::int64_t time, const AutomationPoint& p) { return time < p.time; });
    const auto p0 = p1 - 1;
    // In double: times far apart would overflow as a difference of int64.
    const double span = static_cast<double>(p1->time) - static_cast<double>(p0->time);
    // span is positive because p0->time <= t < p1->time. For example, points (0, 0) and (100, 1)
    // at t = 25 give 0.25.
    const double value = static_cast<double>(p0->value) +
                         (static_cast<double>(p1->value) - static_cast<double>(p0->value)) *
                             (static_cast<double>(t) - static_cast<double>(p0->time)) / span;
    return static_cast<float>(value);
}

} // namespace quenlar::engine
