#pragma once
// Real-time code: pure arithmetic, no lock, no allocation; any thread.

#include <algorithm>
#include <array>
#include <cstdint>

namespace quenlar::engine {

// When idle workers keep watch for a paced caller's next block (the mix pool's
// workers for the audio thread's next set, the plugin host's serve workers for
// the engine's next block). A worker that sleeps on a timer until shortly
// before the block is due and then spins until shortly after the latest it
// came is found awake; one asleep on a semaphore or futex costs the block a
// wake-up. The period is learned from the caller's last eight
// block-to-block intervals (steady-clock ns); a caller whose blocks come far
// apart, or stop, gets no watch, so nothing spins while no audio flows.
struct PacedWatch {
    static constexpr int kIntervals = 8;
    using Intervals = std::array<std::int64_t, kIntervals>;

    // Blocks further apart than this are no paced stream to watch for.
    static constexpr std::int64_t kMaxPeriodNs = 25'000'000;
    // The timer wakes this long before the earliest the next block may come...
    static constexpr std::int64_t kWakeLeadNs = 250'000;
    // ...and the worker spins until this long after the latest it came.
    static constexpr std::int64_t kMarginNs = 200'000;
    // A nap shorter than this is spun through.
    static constexpr std::int64_t kMinNapNs = 100'000;
    // Late blocks among the intervals that do not move the period.
    static constexpr int kLateBlocks = 2;

    std::int64_t wakeAt = 0; // the nap ends here
    std::int64_t until = 0;  // the watch ends here; 0: no watch

    // The caller's block period: the shortest interval of at least half the
    // third longest. Shorter ones are passes within one block; the longest two
    // may be blocks that came late (a stalled caller or CPU), which would
    // otherwise put the next watch after the block it is for. 0 while an
    // interval is unknown (0 or below) or one exceeds kMaxPeriodNs.
    static std::int64_t periodOf(const Intervals& intervals) noexcept {
        Intervals sorted = intervals;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.front() <= 0 || sorted.back() > kMaxPeriodNs)
            return 0;
        const std::int64_t reference = sorted[kIntervals - 1 - kLateBlocks];
        return *std::find_if(sorted.begin(), sorted.end(),
                             [reference](std::int64_t interval) { return 2 * interval >= reference; });
    }

    // The watch after a block that started at `lastStart`: from the period
    // less the timer's lead to the longest interval plus the margin. No watch
    // without a period.
    static PacedWatch after(const Intervals& intervals, std::int64_t lastStart) noexcept {
        const std::int64_t period = periodOf(intervals);
        if (period == 0)
            return {};
        const std::int64_t longest = *std::max_element(intervals.begin(), intervals.end());
        return {lastStart + period - kWakeLeadNs, lastStart + longest + kMarginNs};
    }
};

} // namespace quenlar::engine
