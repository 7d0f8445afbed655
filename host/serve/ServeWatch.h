#pragma once
// Real-time code (the serve workers): pure arithmetic, no lock, no allocation.

#include <algorithm>
#include <array>
#include <cstdint>

namespace quenlar::host {

// When an idle serve worker keeps watch for a paced caller's next block. A
// caller that sends a block every period (an audio device) finds a worker
// spinning if the worker sleeps on a timer until shortly before the block is
// due and then spins until shortly after the latest it came; a worker that
// slept on the semaphore instead costs the block a wake-up. The period is
// learned from the last block-to-block intervals (steady-clock ns); a caller
// whose blocks come far apart, or stop, gets no watch, so nothing spins while
// no audio flows.
struct ServeWatch {
    static constexpr int kIntervals = 8;
    using Intervals = std::array<std::int64_t, kIntervals>;

    // Blocks further apart than this are no paced stream to watch for.
    static constexpr std::int64_t kMaxPeriodNs = 25'000'000;
    // Blocks of several instances that arrive within this of the first are one
    // block of the caller: they start no new interval.
    static constexpr std::int64_t kSameBlockNs = 100'000;
    // The timer wakes this long before the earliest the next block may come...
    static constexpr std::int64_t kWakeLeadNs = 250'000;
    // ...and the worker spins until this long after the latest it came.
    static constexpr std::int64_t kMarginNs = 200'000;
    // A nap shorter than this is spun through.
    static constexpr std::int64_t kMinNapNs = 100'000;

    // What an idle worker does next.
    enum class Step { spin, nap, sleep };

    std::int64_t wakeAt = 0; // the nap ends here
    std::int64_t until = 0;  // the watch ends here; 0: no watch

    // Whether a block served at `now` starts a new block of the caller, the
    // previous one having started at `lastStart` (0: none yet).
    static bool startsBlock(std::int64_t lastStart, std::int64_t now) noexcept {
        return lastStart == 0 || now - lastStart >= kSameBlockNs;
    }

    // The caller's block period: the shortest interval of at least half the
    // longest (shorter ones are no block-to-block interval). 0 while an
    // interval is unknown (0 or below) or one exceeds kMaxPeriodNs.
    static std::int64_t periodOf(const Intervals& intervals) noexcept {
        const std::int64_t longest = *std::max_element(intervals.begin(), intervals.end());
        const std::int64_t unknown = *std::min_element(intervals.begin(), intervals.end());
        if (unknown <= 0 || longest > kMaxPeriodNs)
            return 0;
        std::int64_t shortest = longest;
        for (std::int64_t interval : intervals)
            if (2 * interval >= longest)
                shortest = std::min(shortest, interval);
        return shortest;
    }

    // The watch after a block that started at `lastStart`: from the period
    // less the timer's lead to the longest interval plus the margin. No watch
    // without a period.
    static ServeWatch after(const Intervals& intervals, std::int64_t lastStart) noexcept {
        const std::int64_t period = periodOf(intervals);
        if (period == 0)
            return {};
        const std::int64_t longest = *std::max_element(intervals.begin(), intervals.end());
        return {lastStart + period - kWakeLeadNs, lastStart + longest + kMarginNs};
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
