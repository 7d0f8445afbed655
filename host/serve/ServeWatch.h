#pragma once
// Real-time code (the serve workers): pure arithmetic, no lock, no allocation.

#include "engine/platform/PacedWatch.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quenlar::host {

// When an idle serve worker keeps watch for a paced caller's next block, and
// the worker's next step. A device's blocks fall due on a fixed clock; what
// the host sees is when a worker found each block, which is that clock plus
// the caller's own lateness (its thread woke late) plus the worker's (it was
// asleep and had to be woken). Both only ever add. So the period is the
// median block-to-block interval (a late block makes one long interval and
// one short one, which the median ignores), and the next block is due where
// the earliest of the recent blocks puts it on that clock (a block found late
// moves no later watch). Blocks of several instances count as one block of the caller.
struct ServeWatch {
    // The caller's last block-to-block intervals, steady-clock ns, oldest first; 0 while unknown.
    using Intervals = engine::PacedWatch::Intervals;
    static constexpr int kIntervals = engine::PacedWatch::kIntervals;
    // Blocks further apart than this are no paced stream to watch for.
    static constexpr std::int64_t kMaxPeriodNs = engine::PacedWatch::kMaxPeriodNs;
    // The timer wakes this long before the next block is due...
    static constexpr std::int64_t kWakeLeadNs = engine::PacedWatch::kWakeLeadNs;
    // ...and the worker spins until this long after the latest the recent
    // blocks came behind the clock.
    static constexpr std::int64_t kMarginNs = engine::PacedWatch::kMarginNs;
    // A nap shorter than this is spun through.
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

    // Whether an interval belongs to a paced stream: known, and no pause.
    static bool paced(std::int64_t interval) noexcept { return interval > 0 && interval <= kMaxPeriodNs; }

    // The caller's block period: the median of the paced intervals (the upper
    // one of an even count), when all are known and more than half of them are
    // paced; 0 otherwise (a stream that has not yet shown its pace, or stopped).
    static std::int64_t periodOf(const Intervals& intervals) noexcept {
        Intervals sorted = intervals;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.front() <= 0)
            return 0;
        const auto count = std::count_if(sorted.begin(), sorted.end(), paced);
        if (2 * count <= kIntervals)
            return 0;
        return sorted[static_cast<std::size_t>(count / 2)];
    }

    // The watch after a block that started at `lastStart`: from the lead before
    // the next block is due to the margin after the latest the recent blocks
    // came behind the clock. The due time walks back through the intervals
    // (newest first) until a pause, each block putting the next one a whole
    // number of periods later; the earliest wins, but never earlier than half
    // a period after the last block. No watch below kMinWatchedPeriodNs.
    static ServeWatch after(const Intervals& intervals, std::int64_t lastStart) noexcept {
        const std::int64_t period = periodOf(intervals);
        if (period < kMinWatchedPeriodNs)
            return {};
        std::int64_t due = lastStart + period;
        std::int64_t start = lastStart;
        std::int64_t periods = 1; // from the block at `start` to the next
        std::array<std::int64_t, kIntervals + 1> starts{lastStart};
        std::array<std::int64_t, kIntervals + 1> ahead{1};
        int blocks = 1;
        for (int k = kIntervals - 1; k >= 0 && paced(intervals[static_cast<std::size_t>(k)]); --k) {
            const std::int64_t interval = intervals[static_cast<std::size_t>(k)];
            start -= interval;
            periods += std::max<std::int64_t>(1, (interval + period / 2) / period);
            due = std::min(due, start + periods * period);
            starts[static_cast<std::size_t>(blocks)] = start;
            ahead[static_cast<std::size_t>(blocks)] = periods;
            ++blocks;
        }
        due = std::max(due, lastStart + period / 2);
        std::int64_t latest = 0; // how far behind the clock a recent block came
        for (int b = 0; b < blocks; ++b) {
            const std::size_t i = static_cast<std::size_t>(b);
            latest = std::max(latest, starts[i] - (due - ahead[i] * period));
        }
        return {due - kWakeLeadNs, due + latest + kMarginNs};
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

// Whether a serve worker looks again for a moment after its work (quick
// passes over the slots), where the caller's next block often follows at
// once. A worker that shares its CPU with the caller's thread, which runs
// below it, keeps that thread from posting for as long as it looks: its
// quick passes run out empty and the block comes right after. After
// kBlockedInRow such blocks in a row the worker makes no quick passes for
// kSkippedBlocks blocks (the caller's thread then runs as soon as the worker
// waits), then looks again, since the scheduler may have moved either thread.
struct QuickLook {
    static constexpr std::int64_t kRightAfterNs = 20'000;
    static constexpr int kBlockedInRow = 2;
    static constexpr int kSkippedBlocks = 256;

    std::int64_t ranOutAt = 0; // when the last quick passes ran out empty; 0: none since the last work
    int blockedInRow = 0;
    int skipping = 0; // works left without quick passes

    // The quick passes ran out at `now` with nothing found.
    void ranOut(std::int64_t now) noexcept { ranOutAt = now; }

    // After work whose first block was found at `found`: whether to make quick passes now.
    bool afterWork(std::int64_t found) noexcept {
        if (ranOutAt != 0) {
            blockedInRow = found - ranOutAt < kRightAfterNs ? blockedInRow + 1 : 0;
            ranOutAt = 0;
            if (blockedInRow >= kBlockedInRow) {
                blockedInRow = 0;
                skipping = kSkippedBlocks;
            }
        }
        if (skipping == 0)
            return true;
        --skipping;
        return false;
    }
};

} // namespace quenlar::host
