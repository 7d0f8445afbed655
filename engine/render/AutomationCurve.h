#pragma once
// valueAt is real-time code: no lock, no allocation.

#include "engine/model/SessionRecords.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

// The points of one automation lane, sorted by time, made by the snapshot
// builder and shared immutably by the snapshot fields that use that lane.
struct AutomationCurve {
    AutomationCurve() = default;
    // Copies the points and sorts them by ascending time.
    explicit AutomationCurve(std::vector<AutomationPoint> points);

    // The value at timeline sample t: held before the first point and after the
    // last, linear in between. Audio thread and mix workers; requires a point.
    float valueAt(std::int64_t t) const noexcept;

    std::vector<AutomationPoint> points;
};

} // namespace quenlar::engine
