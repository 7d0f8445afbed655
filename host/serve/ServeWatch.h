#pragma once
// Real-time code (the serve workers): pure arithmetic, no lock, no allocation.

#include "engine/platform/PacedWatch.h"

#include <algorithm>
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
    // A caller whose period is shorter than this gets no watch: a watch spins
    // from the lead before the block to the margin after it, and below twice
    // that a worker would spin more than half of every period (back to back,
    // the whole time, on a real-time thread that the engine's own threads
    // cannot preempt). Such blocks are caught by a worker's quick passes after
    // the block before, or wake a sleeping one.
    static constexpr std::int64_t kMinWatchedPeriodNs = 2 * (kWakeLeadNs + kMarginNs);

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

    // PacedWatch's watch, none for a period below kMinWatchedPeriodNs.
    static ServeWatch after(const Intervals& intervals, std::int64_t lastStart) noexcept {
        if (periodOf(intervals) < kMinWatchedPeriodNs)
            return {};
        const engine::PacedWatch watch = engine::PacedWatch::after(intervals, lastStart);
        return {watch.wakeAt, watch.until};
    }

    // The watch after a block that started at `lastStart`, `newest` after the
    // one before it. A device's blocks fall due on a fixed clock: a block that
    // came late (newest beyond the period) leaves the next one due as much
    // sooner, so the watch begins that much earlier (never before lastStart).
    static ServeWatch after(const Intervals& intervals, std::int64_t newest, std::int64_t lastStart) noexcept {
        ServeWatch watch = after(intervals, lastStart);
        if (watch.until == 0)
            return watch;
        const std::int64_t late = std::max<std::int64_t>(newest - periodOf(intervals), 0);
        watch.wakeAt = std::max(watch.wakeAt - late, lastStart);
        return watch;
    }

    // The watch as a worker keeps it: spinning no longer than half the
    // caller's period, whatever late blocks stretched it to, so that a
    // real-time worker never holds a CPU for most of a period (a block that
    // comes after the spin wakes a sleeping worker instead).
    static ServeWatch heldFor(const ServeWatch& watch, std::int64_t period) noexcept {
        if (watch.until == 0)
            return watch;
        return {watch.wakeAt, std::min(watch.until, watch.wakeAt + period / 2)};
    }

    // How many workers that do not keep watch a watching worker wakes when the
    // caller's next block starts: one for each further instance the caller
    // posted in its previous block, as many as there are such workers.
    static int helpersFor(int instancesInLastBlock, int helpers) noexcept {
        return std::clamp(instancesInLastBlock - 1, 0, std::max(helpers, 0));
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
