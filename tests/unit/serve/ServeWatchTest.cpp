// The rule by which an idle serve worker keeps watch for a paced caller's next block: pure arithmetic on
// block-to-block intervals, checked without a clock.
#include "host/serve/ServeWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quenlar::host {
namespace {

using Intervals = ServeWatch::Intervals;
constexpr std::int64_t kP64 = 64 * 1'000'000'000LL / 48000; // 64 samples at 48 kHz

Intervals filled(std::int64_t v) {
    Intervals a;
    a.fill(v);
    return a;
}

TEST(ServeWatch, ThePeriodIsTheMedianPacedInterval) {
    struct Case {
        const char* what;
        Intervals intervals;
        std::int64_t period; // expected periodOf
    };
    Intervals jitter = filled(kP64);
    jitter[2] = kP64 - 30'000;
    jitter[5] = kP64 + 40'000;
    Intervals withinBlock = filled(kP64);
    withinBlock[1] = 5'000; // a second pass in one block of the caller
    withinBlock[6] = 9'000;
    Intervals late = filled(kP64);
    late[3] = 3 * kP64; // blocks held up by a stalled caller: the period stays
    late[6] = 2 * kP64 + 1;
    Intervals lateThenCaughtUp = filled(kP64);
    lateThenCaughtUp[4] = kP64 + 400'000; // found late...
    lateThenCaughtUp[5] = kP64 - 400'000; // ...so the next came sooner
    Intervals notYet = filled(kP64);
    notYet[7] = 0;
    Intervals paused = filled(kP64);
    paused[3] = ServeWatch::kMaxPeriodNs + 1; // one pause: the pace holds on both sides
    Intervals stopped = filled(ServeWatch::kMaxPeriodNs + 1);
    stopped[0] = stopped[1] = stopped[2] = stopped[3] = kP64; // half the intervals paced: no pace
    const Case cases[] = {
        {"steady", filled(kP64), kP64},
        {"jitter", jitter, kP64},
        {"passes within a block", withinBlock, kP64},
        {"two late blocks", late, kP64},
        {"a late block and the one after it", lateThenCaughtUp, kP64},
        {"an interval not yet seen", notYet, 0},
        {"a pause in the stream", paused, kP64},
        {"a stream that stopped", stopped, 0},
        {"slowest paced stream", filled(ServeWatch::kMaxPeriodNs), ServeWatch::kMaxPeriodNs},
    };
    constexpr std::int64_t kLast = 7'000'000'000;
    for (const Case& c : cases) {
        EXPECT_EQ(ServeWatch::periodOf(c.intervals), c.period) << c.what;
        if (c.period == 0) {
            const ServeWatch watch = ServeWatch::after(c.intervals, kLast);
            EXPECT_EQ(watch.until, 0) << c.what;
            EXPECT_EQ(watch.stepAt(kLast + kP64), ServeWatch::Step::sleep) << c.what;
        }
    }
}

// The watch after the last block for intervals (oldest first) of a caller whose
// blocks fall due every kP64 and come that late or early behind the clock.
TEST(ServeWatch, TheNextBlockIsDueWhereTheEarliestRecentBlockPutsIt) {
    constexpr std::int64_t kLast = 3'000'000'000;
    constexpr std::int64_t kLead = ServeWatch::kWakeLeadNs;
    constexpr std::int64_t kMargin = ServeWatch::kMarginNs;
    struct Case {
        const char* what;
        std::vector<std::int64_t> newest; // the newest intervals, the last one last; the rest kP64
        std::int64_t due;                 // expected, after kLast
        std::int64_t latest;              // how far behind the clock the latest recent block came
    };
    const Case cases[] = {
        {"steady", {}, kP64, 0},
        // The last block came 300 us late: the next is due 300 us sooner.
        {"the last block late", {kP64 + 300'000}, kP64 - 300'000, 300'000},
        // A block three back came late; the blocks since were on time again.
        {"an earlier block late", {kP64 + 300'000, kP64 - 300'000, kP64, kP64}, kP64, 300'000},
        // The block before the last came early against the ones before it: they were all late.
        {"blocks late until the last", {kP64 - 200'000}, kP64, 200'000},
        // A block the caller skipped: two periods in one interval keep the clock.
        {"a skipped block", {2 * kP64}, kP64, 0},
        // Two blocks each 40 % of a period later than the one before: the next
        // is not looked for sooner than half a period after the last.
        {"late twice over", {kP64 + kP64 * 2 / 5, kP64 + kP64 * 2 / 5}, kP64 / 2, kP64 - kP64 / 2},
        // A pause: the blocks before it say nothing about the clock after it.
        {"after a pause", {kP64 + 300'000, ServeWatch::kMaxPeriodNs + 1, kP64, kP64}, kP64, 0},
    };
    for (const Case& c : cases) {
        Intervals intervals = filled(kP64);
        std::copy(c.newest.begin(), c.newest.end(), intervals.end() - static_cast<std::ptrdiff_t>(c.newest.size()));
        ASSERT_EQ(ServeWatch::periodOf(intervals), kP64) << c.what;
        const ServeWatch watch = ServeWatch::after(intervals, kLast);
        EXPECT_EQ(watch.wakeAt, kLast + c.due - kLead) << c.what;
        EXPECT_EQ(watch.until, kLast + c.due + c.latest + kMargin) << c.what;
    }
}

TEST(ServeWatch, ACallerTooFastToWatchWithoutSpinningMostOfTheTimeGetsNoWatch) {
    // The watch spins from kWakeLeadNs before the due block to kMarginNs after it.
    constexpr std::int64_t kSpin = ServeWatch::kWakeLeadNs + ServeWatch::kMarginNs;
    struct Case {
        const char* what;
        std::int64_t period;
        bool watched;
    };
    const Case cases[] = {
        {"back to back (blocks a worker's pass apart)", ServeWatch::kSameBlockNs, false},
        {"just under twice the spin", 2 * kSpin - 1, false},
        {"twice the spin: half of every period", 2 * kSpin, true},
        {"64 samples at 48 kHz", kP64, true},
    };
    constexpr std::int64_t kLast = 2'000'000'000;
    for (const Case& c : cases) {
        const Intervals steady = filled(c.period);
        EXPECT_EQ(ServeWatch::periodOf(steady), c.period) << c.what;
        for (const ServeWatch watch : {ServeWatch::after(steady, kLast)}) {
            EXPECT_EQ(watch.until != 0, c.watched) << c.what;
            if (!c.watched) {
                // Nothing to spin for at any time after the block: the worker sleeps.
                for (std::int64_t at = kLast; at <= kLast + 2 * c.period; at += c.period / 4)
                    EXPECT_EQ(watch.stepAt(at), ServeWatch::Step::sleep) << c.what;
                continue;
            }
            // The spin within a period never exceeds half of it.
            EXPECT_LE(2 * (watch.until - watch.wakeAt), c.period) << c.what;
        }
    }
}

TEST(ServeWatch, AWatchStretchedByLateBlocksSpinsNoLongerThanHalfAPeriod) {
    constexpr std::int64_t kLast = 4'000'000'000;
    struct Case {
        const char* what;
        std::int64_t late;   // one block this late behind the clock
        std::int64_t newest; // the interval before the last block
    };
    const Case cases[] = {
        {"steady", kP64, kP64},
        {"one late block", kP64 + kP64 * 2 / 5, kP64 - kP64 * 2 / 5},
        {"the last block late", kP64, kP64 + kP64 * 2 / 5},
    };
    for (const Case& c : cases) {
        Intervals intervals = filled(kP64);
        intervals[2] = c.late;
        intervals[7] = c.newest;
        const ServeWatch raw = ServeWatch::after(intervals, kLast);
        const ServeWatch held = ServeWatch::heldFor(raw, kP64);
        EXPECT_EQ(held.wakeAt, raw.wakeAt) << c.what;
        EXPECT_EQ(held.until, std::min(raw.until, raw.wakeAt + kP64 / 2)) << c.what;
        EXPECT_LE(held.until - held.wakeAt, kP64 / 2) << c.what;
        EXPECT_EQ(held.stepAt(held.wakeAt + kP64 / 2), ServeWatch::Step::sleep) << c.what;
    }
    // A steady caller's watch (the lead and the margin, 450 us) is within half of 64 samples' period: unchanged.
    const ServeWatch steady = ServeWatch::after(filled(kP64), kLast);
    EXPECT_EQ(ServeWatch::heldFor(steady, kP64).until, steady.until);
    EXPECT_EQ(ServeWatch::heldFor(ServeWatch{}, kP64).until, 0);
}

TEST(ServeWatch, IdleWorkerNapsThenSpinsAroundTheDueBlockThenSleeps) {
    constexpr std::int64_t kLast = 1'000'000'000;
    const ServeWatch watch = ServeWatch::after(filled(kP64), kLast);
    const std::int64_t wake = kLast + kP64 - ServeWatch::kWakeLeadNs;
    const std::int64_t until = kLast + kP64 + ServeWatch::kMarginNs;
    struct Case {
        std::int64_t now;
        ServeWatch::Step step;
    };
    const Case cases[] = {
        {kLast, ServeWatch::Step::nap},                                     // right after the block
        {wake - ServeWatch::kMinNapNs, ServeWatch::Step::nap},             // a nap just long enough
        {wake - ServeWatch::kMinNapNs + 1, ServeWatch::Step::spin},        // too short to nap
        {wake, ServeWatch::Step::spin},                                    // the watch begins
        {kLast + kP64, ServeWatch::Step::spin},                            // the block is due
        {until - 1, ServeWatch::Step::spin},
        {until, ServeWatch::Step::sleep},                                  // no block came: sleep
        {until + 60'000'000'000, ServeWatch::Step::sleep},
    };
    for (const Case& c : cases)
        EXPECT_EQ(watch.stepAt(c.now), c.step) << "at " << c.now - kLast << " ns after the block";
    EXPECT_EQ(ServeWatch{}.stepAt(kLast), ServeWatch::Step::sleep); // no watch at all
}

TEST(ServeWatch, HelpersAreWokenForTheCallersFurtherInstances) {
    struct Case {
        int instances;
        int helpers;
        int woken;
    };
    const Case cases[] = {{0, 2, 0}, {1, 2, 0}, {2, 2, 1}, {3, 2, 2}, {9, 2, 2}, {3, 0, 0}, {3, -1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ServeWatch::helpersFor(c.instances, c.helpers), c.woken) << c.instances << " " << c.helpers;
}

TEST(ServeWatch, BlocksCloserThanOneBlockStartNoInterval) {
    struct Case {
        std::int64_t lastStart;
        std::int64_t now;
        bool starts;
    };
    const Case cases[] = {
        {0, 123, true}, // the first block ever
        {5'000'000, 5'000'000 + ServeWatch::kSameBlockNs - 1, false},
        {5'000'000, 5'000'000 + ServeWatch::kSameBlockNs, true},
        {5'000'000, 5'000'000 + kP64, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServeWatch::startsBlock(c.lastStart, c.now), c.starts) << c.now - c.lastStart;
}

// A worker on the caller's CPU finds each block right after its quick passes
// ran out; one on another CPU finds it while looking, or long after.
TEST(QuickLook, AWorkerThatHoldsUpItsCallerStopsLookingForAWhileThenLooksAgain) {
    constexpr std::int64_t kRightAfter = QuickLook::kRightAfterNs;
    struct Case {
        const char* what;
        std::vector<std::int64_t> foundAfterRunOut; // per block: found this long after the quick passes ran out; -1: found while looking
        bool looks;                                  // after the last block
    };
    const Case cases[] = {
        {"found while looking", {-1, -1, -1}, true},
        {"a paced caller, a period later", {1'333'333, 1'333'333, 1'333'333}, true},
        {"once right after", {kRightAfter - 1}, true},
        {"twice right after: held up its caller", {kRightAfter - 1, kRightAfter - 1}, false},
        {"twice, but just not right after", {kRightAfter, kRightAfter}, true},
        {"right after, then long after, then right after", {kRightAfter - 1, 50'000, kRightAfter - 1}, true},
    };
    for (const Case& c : cases) {
        QuickLook look;
        std::int64_t now = 1'000'000'000;
        bool looks = look.afterWork(now); // the first block ever
        for (std::int64_t after : c.foundAfterRunOut) {
            if (after >= 0) {
                look.ranOut(now);
                now += after;
            } else {
                now += 1'000;
            }
            looks = look.afterWork(now);
        }
        EXPECT_EQ(looks, c.looks) << c.what;
    }
    // Held up twice: the next kSkippedBlocks works make no quick passes (none
    // runs out), then the worker looks again.
    QuickLook look;
    std::int64_t now = 5'000'000'000;
    for (int i = 0; i < QuickLook::kBlockedInRow; ++i) {
        look.ranOut(now);
        now += 1'000;
        look.afterWork(now);
    }
    for (int i = 1; i < QuickLook::kSkippedBlocks; ++i)
        EXPECT_FALSE(look.afterWork(now += 1'000)) << "work " << i;
    EXPECT_TRUE(look.afterWork(now += 1'000));
}

} // namespace
} // namespace quenlar::host
