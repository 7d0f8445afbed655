// Real-time code: run() and workerLoop() take no lock and allocate nothing.
#include "engine/mix_worker_pool/MixWorkerPool.h"

#include "engine/platform/PacedWatch.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/platform/RealtimeThread.h"
#include "engine/platform/UsableCpus.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quenlar::engine {

namespace {

constexpr std::uint64_t kIndexMask = 0xFFFFu;
constexpr int kPriorityUnknown = -2;

// Wake word states (Sleeper::word).
constexpr std::uint32_t kIdle = 0;
constexpr std::uint32_t kAsleep = 1;
constexpr std::uint32_t kWoken = 2;

// A worker that finished a set spins this long before it sleeps, so the next
// pass of the same block finds it awake. Only when the caller is scheduled like
// the workers: a real-time worker spinning beside a caller of normal priority
// can take the very CPU the caller needs to go on.
constexpr std::int64_t kSpinNs = 20000;
// After a spread set of a real-time caller, workers keep watch for the
// caller's next set (watchFor, by the rule of PacedWatch), so the first pass of
// the next block finds them awake rather than paying a wake-up call on the
// caller's side; a caller whose sets come further apart (or stop) lets them
// sleep until signalled.
constexpr std::int64_t kWatchMaxNs = PacedWatch::kMaxPeriodNs;
constexpr std::int64_t kMinNapNs = PacedWatch::kMinNapNs;
// A real-time caller's set runs on the caller alone while that takes at most
// this share of its block period, and otherwise on as few helpers as bring it
// within it. Every CPU a set waits on is one more that a late wake-up or a
// stalled CPU can hold up: below this share a block is safer on one thread.
constexpr double kEnoughShareOfPeriod = 0.7;
// A spinning worker pauses for this long, then yields between looks, so a
// thread of its own priority on that CPU can run.
constexpr std::int64_t kPauseOnlyNs = 50000;
// The caller's time to signal a set and the work a helper misses by starting
// late, before anything is measured, and the ranges their readings are kept
// in: one wild reading (a preempted caller) neither keeps the pool from
// spreading large sets for long nor makes it spread tiny ones.
constexpr double kSignalPriorNs = 2000.0;
constexpr double kSignalMaxNs = 200000.0;
constexpr double kLatePriorNs = 5000.0;
constexpr double kLateMaxNs = 500000.0;
// After this many serial sets of kinds that would have been spread at the
// priors, the priors count as one more reading of those two: after bad
// readings the pool tries helpers again, but only every thousand sets or so.
constexpr std::uint32_t kHelperRelaxEvery = 256;
// Work below this (ns per set) never pays for a helper, whatever the machine:
// handing a set over moves a few cache lines between CPUs and back. Such sets
// skip the cost model and are measured again only every kRemeasureEvery-th time.
constexpr double kNeverPaysNs = 2000.0;
constexpr int kRemeasureEvery = 64;
// A kind whose sets the cost model kept on the caller this many times in a
// row runs them without it, but for every kRemeasureEvery-th: the model's
// readings and choice cost a few per cent of a set of a few µs.
constexpr std::uint32_t kSerialInRowUnmeasured = 16;
// A reading at most this many times the estimate agrees with it.
constexpr double kSettledReading = 1.5;
// A kind whose sets wouldSpread() declines runs them another way; every this
// many-th is still run on the pool, which measures it again.
constexpr std::uint32_t kRetryDeclinedEvery = 256;
// wouldSpread() answers no without the cost model once it has said no this
// many times in a row, but for every kReaskDeclinedEvery-th question.
constexpr std::uint32_t kDeclinedInRowUnasked = 16;
constexpr std::uint32_t kReaskDeclinedEvery = 16;
// A spread set must be predicted to take at most this share of the serial time.
constexpr double kRequiredGain = 0.9;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// The calling thread's real-time priority (-1 for none), looked up on its first
// run() and kept: a thread's scheduling class is settled before it mixes.
thread_local int callerPriority = kPriorityUnknown;

std::uint64_t cursorFor(std::int32_t generation, int count) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(generation)) << 32) |
           (static_cast<std::uint64_t>(count) << 16);
}

int indexOf(std::uint64_t cursor) { return static_cast<int>(cursor & kIndexMask); }
int countOf(std::uint64_t cursor) { return static_cast<int>((cursor >> 16) & kIndexMask); }
std::int32_t generationOf(std::uint64_t cursor) { return static_cast<std::int32_t>(cursor >> 32); }

std::int64_t nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps while `word` holds `expected` (returns at once when it does not, and
// may return early). Linux: a private futex wait; elsewhere the atomic's wait.
void waitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    word.wait(expected, std::memory_order_acquire);
#endif
}

// Sleeps while `word` holds `expected`, for at most `ns` (returns at once when
// it does not, and may return early). Linux only: elsewhere it returns at once
// and the caller spins instead.
void waitWhileFor(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t ns) noexcept {
#if defined(__linux__)
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
#else
    (void)word;
    (void)expected;
    (void)ns;
#endif
}

// Wakes the one thread sleeping on `word`.
void wakeOne(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    word.notify_one();
#endif
}

} // namespace

int MixWorkerPool::workerCountFor(const char* envValue, int usableCpus) {
    if (envValue != nullptr) {
        // Text that is not a number reads as 0, which falls through to the CPU count.
        const long v = std::strtol(envValue, nullptr, 10);
        if (v >= 1)
            return static_cast<int>(std::min<long>(v - 1, kMaxWorkers));
    }
    if (usableCpus <= 0)
        return 0;
    return std::min(usableCpus, kMaxWorkers + 1) - 1;
}

int MixWorkerPool::defaultWorkerCount() {
    return workerCountFor(std::getenv("QUENLAR_MIX_THREADS"), usableCpuCount());
}

int MixWorkerPool::helpersFor(int count, double nsPerJob, double nsToSignal, double nsLatePerHelper, int workers,
                              double nsEnough) noexcept {
    const int most = std::min(workers, count - 1);
    if (most < 1 || !(nsPerJob > 0.0) || !(nsToSignal >= 0.0) || !(nsLatePerHelper >= 0.0))
        return 0;
    const double work = static_cast<double>(count) * nsPerJob;
    if (work <= nsEnough)
        return 0;
    int best = 0;
    double bestTime = work;
    for (int h = 1; h <= most; ++h) {
        const double t = nsToSignal + (work + static_cast<double>(h) * nsLatePerHelper) / static_cast<double>(h + 1);
        if (t <= nsEnough && t <= kRequiredGain * work)
            return h;
        if (t < bestTime) {
            best = h;
            bestTime = t;
        }
    }
    return bestTime <= kRequiredGain * work ? best : 0;
}

MixWorkerPool::MixWorkerPool(int workerCount, bool realtime, Spread spread)
    : spread(spread) {
    for (RecentMedian& signalNs : nsToSignal)
        signalNs.reset(kSignalPriorNs);
    for (auto& kind : nsLate)
        for (RecentMedian& lateNs : kind)
            lateNs.reset(kLatePriorNs);
    const int wanted = std::clamp(workerCount, 0, kMaxWorkers);
    workers.reserve(static_cast<std::size_t>(wanted));
    watchers = std::clamp(usableCpuCount() / 2, 0, wanted);
    for (int i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back([this, i, realtime] { workerMain(i, realtime); });
        } catch (const std::system_error&) {
            break; // run with the workers that did start
        }
    }
    const int started = static_cast<int>(workers.size());
    for (int seen = workersStarted.load(std::memory_order_acquire); seen < started;
         seen = workersStarted.load(std::memory_order_acquire))
        workersStarted.wait(seen, std::memory_order_acquire);
    if (started > 0 && workersRefused.load(std::memory_order_relaxed) == 0)
        workerPriority = lowestGrantedPriority.load(std::memory_order_relaxed);
}

MixWorkerPool::~MixWorkerPool() {
    stopping.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < workers.size(); ++i)
        signal(sleepers[i]);
    for (auto& worker : workers)
        worker.join();
}

void MixWorkerPool::workerMain(int index, bool realtime) {
    // A refusal leaves the worker at normal priority; run() then keeps real-time
    // callers from waiting on it.
    if (realtime && RealtimeThread::promoteCurrentThread(RealtimeThread::mixWorkerPriority())) {
        const int granted = RealtimeThread::currentThreadPriority();
        int lowest = lowestGrantedPriority.load(std::memory_order_relaxed);
        while (granted < lowest &&
               !lowestGrantedPriority.compare_exchange_weak(lowest, granted, std::memory_order_relaxed)) {
        }
    } else {
        workersRefused.fetch_add(1, std::memory_order_relaxed);
    }
    workersStarted.fetch_add(1, std::memory_order_release);
    workersStarted.notify_all();
    workerLoop(index);
}

bool MixWorkerPool::parallelAllowedForCaller() const {
    if (callerPriority == kPriorityUnknown)
        callerPriority = RealtimeThread::currentThreadPriority();
    if (callerPriority < 0)
        return true;
    return workerPriority >= callerPriority;
}

int MixWorkerPool::spinnersFor(int priority) const {
    // Every worker spins a little after its set, whatever the caller's
    // priority: the next pass of the block, or the next block of a caller
    // that mixes back to back, then finds it awake. A real-time worker that
    // spins on its own CPU holds up nobody; one woken onto a caller's CPU
    // moves off it before it takes jobs (workerLoop).
    (void)priority;
    return workerCount();
}

void MixWorkerPool::signal(Sleeper& sleeper) {
    signalCount.fetch_add(1, std::memory_order_relaxed);
    if (sleeper.word.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) {
        wakeCallCount.fetch_add(1, std::memory_order_relaxed);
        wakeOne(sleeper.word);
    }
}

bool MixWorkerPool::waitForSignal(Sleeper& sleeper, int index) {
    bool slept = false;
    const std::int64_t entered = nowNs();
    const bool spins = index < spinners.load(std::memory_order_relaxed);
    const std::int64_t spinFor = spins ? spinNs.load(std::memory_order_relaxed) : 0;
    std::int64_t shortSpinUntil = entered + spinFor;
    std::int64_t spinningSince = entered;
    for (int k = 1; sleeper.word.load(std::memory_order_acquire) != kWoken; ++k) {
        if (k % 64 == 0) {
            // Read each time: a later set moves the watch on. The short spin
            // runs on the steady clock, the watch on the clock the caller's sets are timed with.
            const std::int64_t now = nowNs();
            // Every set the caller spreads keeps a spinning worker up a while
            // longer: while sets keep being spread, a worker that slept in
            // between would cost the next one a wake-up (on a virtual
            // machine, tens of µs while its CPU is brought back). Sets the
            // caller runs alone do not: a real-time worker spinning for
            // nothing holds a CPU that the caller's neighbours then take
            // from the caller's.
            if (spins && !slept)
                shortSpinUntil = std::max(shortSpinUntil, callerSetNs.load(std::memory_order_relaxed) + spinFor);
            const std::int64_t watchAt = watchNow();
            const bool watches = index < std::min(watchers, watchHelpers.load(std::memory_order_relaxed));
            const std::int64_t wakeAt = watches ? watchWakeAtNs.load(std::memory_order_relaxed) : 0;
            const std::int64_t watchUntil = watches ? watchUntilNs.load(std::memory_order_relaxed) : 0;
            if (now >= shortSpinUntil && watchAt >= watchUntil) {
                std::uint32_t seen = kIdle;
                if (sleeper.word.compare_exchange_strong(seen, kAsleep, std::memory_order_acq_rel) ||
                    seen == kAsleep) {
                    waitWhile(sleeper.word, kAsleep);
                    slept = true;
                }
                spinningSince = nowNs();
                continue;
            }
            if (now >= shortSpinUntil && wakeAt - watchAt >= kMinNapNs) {
                napUntil(sleeper, wakeAt);
                slept = true;
                spinningSince = nowNs();
                continue;
            }
            if (now - spinningSince >= kPauseOnlyNs) {
                std::this_thread::yield();
                continue;
            }
        }
        RealtimeThread::pauseHint();
    }
    // Taking the signal reads the last one given: a set published before it is seen.
    sleeper.word.exchange(kIdle, std::memory_order_acq_rel);
    return slept;
}

void MixWorkerPool::napUntil(Sleeper& sleeper, std::int64_t wakeAt) {
    std::uint32_t seen = kIdle;
    if (!sleeper.word.compare_exchange_strong(seen, kAsleep, std::memory_order_acq_rel))
        return; // signalled meanwhile
    const std::int64_t now = watchNow();
    if (wakeAt > now)
        waitWhileFor(sleeper.word, kAsleep, wakeAt - now);
    // Spinning again, unless a signal came (the word then holds kWoken).
    seen = kAsleep;
    sleeper.word.compare_exchange_strong(seen, kIdle, std::memory_order_acq_rel);
}

std::int64_t MixWorkerPool::steadyClockNs() noexcept { return nowNs(); }

std::int64_t MixWorkerPool::watchNow() const noexcept { return watchClock.load(std::memory_order_relaxed)(); }

void MixWorkerPool::learnJobCost(PassEstimate& estimate, double nsPerJob) noexcept {
    estimate.readings[static_cast<std::size_t>(estimate.next)] = nsPerJob;
    estimate.next = (estimate.next + 1) % PassEstimate::kReadings;
    estimate.filled = std::min(estimate.filled + 1, PassEstimate::kReadings);
    estimate.nsPerJob = *std::min_element(estimate.readings.begin(), estimate.readings.begin() + estimate.filled);
    estimate.lastNsPerJob = nsPerJob;
    estimate.known = true;
}

int MixWorkerPool::helpersWanted(int count, const PassEstimate& estimate, bool awake, bool warm) const {
    if (count < 2 || count >= kMaxParallelJobs || workers.empty() || !parallelAllowedForCaller())
        return 0;
    if (spread == Spread::everyWorker)
        return std::min(workerCount(), count - 1);
    if (!estimate.known)
        return 0;
    // A real-time caller's set needs to end well within its block, not as soon as it can.
    const double enough = callerPriority >= 0 ? kEnoughShareOfPeriod * static_cast<double>(periodOf(setIntervals))
                                              : 0.0;
    const std::size_t state = awake ? 1 : 0;
    const int helpers =
        helpersFor(count, estimate.nsPerJob, nsToSignal[state].value, lateOf(estimate)[state].value, workerCount(),
                   enough);
    if (helpers > 0 || awake || !warm)
        return helpers;
    // Sets that follow each other closely (the passes of one block, blocks
    // mixed back to back) wake sleeping helpers when helpers that are awake
    // would pay: a woken helper starts late for this set, but spins for the
    // next, and the caller loses no more than the signal and the one job a
    // late helper may still take (it takes its own share from the same index).
    return helpersFor(count, estimate.nsPerJob, nsToSignal[1].value, lateOf(estimate)[1].value, workerCount(),
                      enough);
}

bool MixWorkerPool::wouldSpread(int count, int passKind) {
    if (count < 2 || count >= kMaxParallelJobs || workers.empty())
        return false;
    if (spread == Spread::everyWorker)
        return true;
    PassEstimate& estimate = estimates[static_cast<std::size_t>(std::clamp(passKind, 0, kPassKinds - 1))];
    if (!estimate.known)
        return true;
    // Settled on no (declined many times in a row), the cost model is asked
    // only every kReaskDeclinedEvery-th time.
    if (estimate.declinedInRow < kDeclinedInRowUnasked || estimate.declined % kReaskDeclinedEvery == 0) {
        const bool awake = sleepers[0].word.load(std::memory_order_relaxed) == kIdle;
        const bool warm = lastSetEndNs != 0 && costClock() - lastSetEndNs < kSpinNs;
        if (helpersWanted(count, estimate, awake, warm) > 0) {
            estimate.declinedInRow = 0;
            return true;
        }
        estimate.declinedInRow += estimate.declinedInRow < kDeclinedInRowUnasked ? 1 : 0;
    }
    return ++estimate.declined % kRetryDeclinedEvery == 0;
}

void MixWorkerPool::run(int count, Job jobFn, void* context, int passKind, Job callerJob) {
    RealtimeScope realtime;
    if (count < 1) {
        if (callerJob != nullptr)
            callerJob(context, -1);
        return;
    }
    PassEstimate& estimate = estimates[static_cast<std::size_t>(std::clamp(passKind, 0, kPassKinds - 1))];
    // A set far too small for any helper to pay runs as a plain loop: no clock
    // is read and nothing learned, but for every kRemeasureEvery-th such set,
    // which keeps the estimate following a session that grew heavier: once
    // that reads dear, every set is measured until one reads cheap again.
    if (spread == Spread::measured && estimate.known &&
        static_cast<double>(count) * std::max(estimate.nsPerJob, estimate.lastNsPerJob) < kNeverPaysNs &&
        count < kMaxParallelJobs &&
        ++estimate.unmeasured % kRemeasureEvery != 0) {
        if (callerJob != nullptr)
            callerJob(context, -1);
        for (int i = 0; i < count; ++i)
            jobFn(context, i);
        return;
    }
    // A kind kept on the caller set after set stays there, unmeasured but
    // for every kRemeasureEvery-th set. The end of the set is still noted
    // (a set close behind it may wake sleeping helpers), and a real-time
    // caller's set intervals, which time its workers' watch.
    if (spread == Spread::measured && estimate.serialInRow >= kSerialInRowUnmeasured &&
        ++estimate.unmeasured % kRemeasureEvery != 0) {
        if (callerPriority >= 0)
            noteSetInterval(watchNow());
        if (callerJob != nullptr)
            callerJob(context, -1);
        for (int i = 0; i < count; ++i)
            jobFn(context, i);
        lastSetEndNs = costClock();
        return;
    }
    // Workers still spinning from an earlier set start at once; sleeping ones
    // pay a wake-up, so each case has its own late-start estimate. One clock
    // read serves both where the watch keeps the clock the cost model reads.
    const std::int64_t start = costClock();
    const std::int64_t now = watchClock.load(std::memory_order_relaxed) == costClock ? start : watchNow();
    // Read from the first worker's state: one that is spinning (after its last
    // set, or on watch) takes the signal without a wake-up call; one signalled
    // earlier that has not taken it yet may still be waiting for a CPU.
    const bool awake = !workers.empty() && sleepers[0].word.load(std::memory_order_relaxed) == kIdle;
    noteSetInterval(now);
    // Close behind the caller's previous set: a helper woken now is still
    // spinning when the next one comes.
    const bool warm = lastSetEndNs != 0 && start - lastSetEndNs < kSpinNs;
    const int helpers = helpersWanted(count, estimate, awake, warm);
    if (helpers > 0) {
        runSpread(count, jobFn, context, helpers, estimate, callerJob, awake, start);
        return;
    }
    if (callerJob != nullptr)
        callerJob(context, -1);
    const std::int64_t jobsStart = callerJob != nullptr ? costClock() : start;
    for (int i = 0; i < count; ++i)
        jobFn(context, i);
    lastSetEndNs = costClock();
    estimate.lastSpread = false;
    learnJobCost(estimate, static_cast<double>(lastSetEndNs - jobsStart) / static_cast<double>(count));
    // Only a kind whose latest reading agrees with its estimate counts as
    // settled: one that grew dearer is measured set after set until the
    // estimate (the least of the recent readings) has followed it.
    if (estimate.lastNsPerJob <= kSettledReading * estimate.nsPerJob)
        estimate.serialInRow += estimate.serialInRow < kSerialInRowUnmeasured ? 1 : 0;
    else
        estimate.serialInRow = 0;
    // After bad readings, drift back towards trying helpers, but only for sets
    // that the priors would spread (tiny sets never make it retry).
    if (spread == Spread::measured && count >= 2 &&
        helpersFor(count, estimate.nsPerJob, kSignalPriorNs, kLatePriorNs, workerCount()) > 0) {
        if (++serialSinceRelax % kHelperRelaxEvery == 0) {
            for (RecentMedian& signalNs : nsToSignal)
                signalNs.learn(kSignalPriorNs);
            for (RecentMedian& lateNs : lateOf(estimate))
                lateNs.learn(kLatePriorNs);
        }
    }
}

void MixWorkerPool::runSpread(int count, Job jobFn, void* context, int helpers, PassEstimate& estimate,
                              Job callerJob, bool awake, std::int64_t start) {
    estimate.serialInRow = 0;
    callerSetNs.store(nowNs(), std::memory_order_relaxed);
    spinNs.store(kSpinNs, std::memory_order_relaxed);
    spinners.store(spinnersFor(callerPriority), std::memory_order_relaxed);
    callerCpu.store(callerPriority < 0 && workerPriority >= 0 ? RealtimeThread::currentCpu() : -1,
                    std::memory_order_relaxed);
    // Workers keep watch for the next set, but nap only once this one is done:
    // one still waiting for its signal must not go to sleep just before it comes.
    const Watch watch = callerPriority >= 0 ? watchFor(setIntervals, lastSetNs) : Watch{};
    watchWakeAtNs.store(0, std::memory_order_relaxed);
    watchUntilNs.store(watch.until, std::memory_order_relaxed);
    watchHelpers.store(helpers, std::memory_order_relaxed);
    setHelpers.store(helpers, std::memory_order_relaxed);
    job = jobFn;
    jobContext = context;
    jobsLeft.store(count, std::memory_order_relaxed);
    ++generation;
    // Without a job of its own first, the caller keeps job 0 for itself: the
    // same thread then takes the same job block after block (the same
    // stretch of the block, the same track), and finds its samples in its cache.
    const int callerFirst = callerJob == nullptr ? 1 : 0;
    jobCursor.store(cursorFor(generation, count) | static_cast<std::uint64_t>(callerFirst), std::memory_order_release);
    parallelSetCount.fetch_add(1, std::memory_order_relaxed);
    // One signal from the caller; the helpers pass it on (signalHelpersOf).
    signal(sleepers[0]);

    const std::int64_t signalled = costClock();
    if (callerJob != nullptr)
        callerJob(context, -1);
    const std::int64_t ownStart = costClock();
    int own = 0;
    if (callerFirst != 0) {
        jobFn(context, 0);
        own = 1;
    }
    for (std::uint64_t claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel);
         generationOf(claimed) == generation && indexOf(claimed) < count;
         claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel)) {
        jobFn(context, indexOf(claimed));
        ++own;
    }
    const std::int64_t ownEnd = costClock();
    // One count for all of them: the line that holds it moves between threads once per thread and set.
    if (own > 0)
        jobsLeft.fetch_sub(own, std::memory_order_release);

    while (jobsLeft.load(std::memory_order_acquire) > 0)
        RealtimeThread::pauseHint();

    // A worker that wakes late now finds a set of zero jobs.
    jobCursor.store(cursorFor(generation, 0), std::memory_order_release);
    watchWakeAtNs.store(watch.wakeAt, std::memory_order_relaxed);

    // The caller's own jobs say what a job costs; the rest of the time is what
    // spreading cost it (signalling, and the helpers' late start), unless the
    // caller had a job of its own first: the helpers then worked alone for a
    // while, and the set's time says nothing clean about their late start.
    lastSetEndNs = costClock();
    if (own > 0)
        learnJobCost(estimate, static_cast<double>(ownEnd - ownStart) / static_cast<double>(own));
    // The first set spread after serial ones pays for moving the helpers'
    // share of the data to their CPUs, which sets spread one after another
    // do not: only those say what spreading costs.
    const bool steady = estimate.lastSpread;
    estimate.lastSpread = true;
    if (estimate.known && spread == Spread::measured && callerJob == nullptr && steady)
        learnHelperCost(count, helpers, estimate.nsPerJob, static_cast<double>(signalled - start),
                        static_cast<double>(lastSetEndNs - start), nsToSignal[awake ? 1 : 0],
                        lateOf(estimate)[awake ? 1 : 0]);
}

void MixWorkerPool::noteSetInterval(std::int64_t now) noexcept {
    const std::int64_t interval = lastSetNs == 0 ? kWatchMaxNs + 1 : now - lastSetNs;
    lastSetNs = now;
    setIntervals[static_cast<std::size_t>(nextInterval)] = interval;
    nextInterval = (nextInterval + 1) % static_cast<int>(setIntervals.size());
}

std::int64_t MixWorkerPool::periodOf(const std::array<std::int64_t, 8>& intervals) noexcept {
    return PacedWatch::periodOf(intervals);
}

MixWorkerPool::Watch MixWorkerPool::watchFor(const std::array<std::int64_t, 8>& intervals,
                                             std::int64_t lastSet) noexcept {
    const PacedWatch watch = PacedWatch::after(intervals, lastSet);
    return {watch.wakeAt, watch.until};
}

std::uint64_t MixWorkerPool::sleepingWorkers() const {
    std::uint64_t asleep = 0;
    for (std::size_t i = 0; i < workers.size(); ++i)
        asleep += sleepers[i].word.load(std::memory_order_relaxed) == kAsleep ? 1 : 0;
    return asleep;
}

void MixWorkerPool::RecentMedian::reset(double prior) noexcept {
    readings.fill(prior);
    value = prior;
}

void MixWorkerPool::RecentMedian::learn(double reading) noexcept {
    readings[next] = reading;
    next = (next + 1) % readings.size();
    std::array<double, kReadings> sorted = readings;
    std::nth_element(sorted.begin(), sorted.begin() + kReadings / 2, sorted.end());
    value = sorted[kReadings / 2];
}

void MixWorkerPool::learnHelperCost(int count, int helpers, double nsPerJob, double signalNs, double wallNs,
                                    RecentMedian& nsToSignalEstimate, RecentMedian& nsLatePerHelper) noexcept {
    // wall = signal + (work + helpers x late) / (helpers + 1), solved for late.
    const double work = static_cast<double>(count) * nsPerJob;
    const double h = static_cast<double>(helpers);
    const double late = std::clamp(((wallNs - signalNs) * (h + 1.0) - work) / h, 0.0, kLateMaxNs);
    nsToSignalEstimate.learn(std::clamp(signalNs, 0.0, kSignalMaxNs));
    nsLatePerHelper.learn(late);
}

void MixWorkerPool::signalHelpersOf(int index) {
    // Sleepers form a binary tree under sleeper 0, the one the caller signals.
    // Once every job is taken there is nobody left to help.
    const int helpers = setHelpers.load(std::memory_order_relaxed);
    for (int child = 2 * index + 1; child <= 2 * index + 2 && child < helpers; ++child) {
        const std::uint64_t cursor = jobCursor.load(std::memory_order_acquire);
        if (indexOf(cursor) >= countOf(cursor))
            return;
        signal(sleepers[static_cast<std::size_t>(child)]);
    }
}

void MixWorkerPool::workerLoop(int index) {
    Sleeper& sleeper = sleepers[static_cast<std::size_t>(index)];
    for (;;) {
        const bool slept = waitForSignal(sleeper, index);
        if (stopping.load(std::memory_order_acquire))
            return;
        RealtimeScope realtime;
        // The kernel wakes a real-time thread on the CPU it last ran on, even
        // when a thread of normal priority runs there; woken onto the CPU of
        // such a caller, this worker would hold it off for the whole set (the
        // kernel does not soon move it to a free CPU), and the two would take
        // turns on one CPU set after set. Off to another CPU first.
        const int callerCpuNow = callerCpu.load(std::memory_order_relaxed);
        if (slept && callerCpuNow >= 0 && RealtimeThread::moveOffCpu(callerCpuNow))
            cpuMoveCount.fetch_add(1, std::memory_order_relaxed);
        signalHelpersOf(index);
        std::int32_t done = 0;
        for (std::uint64_t claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel);
             indexOf(claimed) < countOf(claimed);
             claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel)) {
            job(jobContext, indexOf(claimed));
            ++done;
        }
        if (done > 0)
            jobsLeft.fetch_sub(done, std::memory_order_release);
    }
}

} // namespace quenlar::engine
