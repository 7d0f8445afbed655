#pragma once
// Real-time code (the serve workers): pure arithmetic, no lock, no allocation.

#include "engine/platform/PacedWatch.h"

#include <cstdint>

namespace quenlar::host {

// When an idle serve worker keeps watch for a paced caller's next block: the
// shared watch rule (PacedWatch), with blocks of several instances counted as
// one block of the caller, and the worker's next step.
struct ServeWatch {
    using Intervals = engine::PacedWatch::Intervals;
    static constexpr int kIntervals = engine::PacedWatch::kIntervals;
    static constexpr std::int64_t kMaxPeriodNs = engine::PacedWatch::kMaxPeriodNs;
    static constexpr std::int64_t kWakeLeadNs = engine::PacedWatch::kWakeLeadNs;
    static constexpr std::int64_t kMarginNs = engine::PacedWatch::kMarginNs;
    static constexpr std::int64_t kMinNapNs = engine::PacedWatch::kMinNapNs;
    // Blocks of several instances that arrive within this of the first are one
    // block of the caller: they start no new interval.
    static constexpr std::int64_t kSameBlockNs = 100'000;

    // What an idle worker does next.
    enum class Step { spin, nap, sleep };

    std::int64_t wakeAt = 0; // the nap ends here
    std::int64_t until = 0;  // the watch ends here; 0: no watch

    // Whether a block served at `now` starts a new block of the caller, the
    // previous one having started at `lastStart` (0: none yet).
    static bool startsBlock(std::int64_t lastStart, std::int64_t now) noexcept {
        return lastStart == 0 || now - lastStart >= kSameBlockNs;
    }

    static std::int64_t periodOf(const Intervals& intervals) noexcept {
        return engine::PacedWatch::periodOf(intervals);
    }

    static ServeWatch after(const Intervals& intervals, std::int64_t lastStart) noexcept {
        const engine::PacedWatch watch = engine::PacedWatch::after(intervals, lastStart);
        return {watch.wakeAt, watch.until};
    }

    // At `now`: asleep on the semaphore outside a watch, on a timer until
    // wakeAt while that is at least kMinNapNs away, spinning otherwise.
    Step stepAt(std::int64_t now) const noexcept {
        if (until == 0 || now >= until)
            return Step::sleep;
        return wakeAt - now >= kMinNapNs ? Step::nap : Step::spin;
    }
};

} // namespace quenlar::host
