#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/platform/PacedWatch.h"
#include "engine/platform/RealtimeThread.h"
#include "engine/platform/UsableCpus.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <set>
#include <thread>
#include <vector>

using quenlar::engine::MixWorkerPool;
using Spread = MixWorkerPool::Spread;

namespace {

// Counts the calls per index and notes the threads that made them.
struct CallLog {
    explicit CallLog(int n) : calls(static_cast<std::size_t>(n)), threads(static_cast<std::size_t>(n)) {}
    std::vector<std::atomic<int>> calls;
    std::vector<std::thread::id> threads;
    std::vector<int> order; // filled only by jobs known to run serially

    static void record(void* context, int index) {
        auto* log = static_cast<CallLog*>(context);
        log->calls[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
        log->threads[static_cast<std::size_t>(index)] = std::this_thread::get_id();
    }
    static void recordInOrder(void* context, int index) {
        record(context, index);
        static_cast<CallLog*>(context)->order.push_back(index);
    }
    int callsOf(int index) const { return calls[static_cast<std::size_t>(index)].load(); }
};

} // namespace

TEST(MixWorkerPool, WorkerCountRule) {
    struct Case {
        const char* env;
        int cpus;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 8, 7},  {nullptr, 32, 15}, {nullptr, 16, 15}, {nullptr, 1, 0}, {nullptr, 0, 0},
        {nullptr, -1, 0}, {"4", 8, 3},       {"100", 8, 15},    {"1", 8, 0},     {"16", 2, 15},
        {"0", 8, 7},      {"abc", 8, 7},     {"-5", 8, 7},      {"", 4, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MixWorkerPool::workerCountFor(c.env, c.cpus), c.expected)
            << "env=" << (c.env ? c.env : "(unset)") << " cpus=" << c.cpus;
}

TEST(MixWorkerPool, DefaultWorkerCountFollowsTheCpusThisProcessMayUse) {
    // One thread per CPU of the affinity mask (the caller one of them), at most
    // sixteen; a mask narrower than the machine (taskset, a cpuset) counts, not the machine.
    if (std::getenv("QUENLAR_MIX_THREADS") != nullptr)
        GTEST_SKIP() << "QUENLAR_MIX_THREADS is set";
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(quenlar::engine::usableCpuCount(), CPU_COUNT(&set));
    EXPECT_EQ(MixWorkerPool::defaultWorkerCount(), std::min(CPU_COUNT(&set), 16) - 1);

    // Under a mask of one CPU of the allowed ones, on a thread of its own.
    int narrowed = -1;
    int narrowedCount = -1;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            return;
        narrowed = quenlar::engine::usableCpuCount();
        narrowedCount = MixWorkerPool::defaultWorkerCount();
    }).join();
    EXPECT_EQ(narrowed, 1);
    EXPECT_EQ(narrowedCount, 0);
}

TEST(MixWorkerPool, WorkerCountIsClamped) {
    EXPECT_EQ(MixWorkerPool(-2).workerCount(), 0);
    EXPECT_EQ(MixWorkerPool(40).workerCount(), MixWorkerPool::kMaxWorkers);
}

TEST(MixWorkerPool, EmptyAndNegativeJobSetsCallNothing) {
    MixWorkerPool pool(3);
    CallLog log(1);
    pool.run(0, CallLog::record, &log);
    pool.run(-3, CallLog::record, &log);
    EXPECT_EQ(log.callsOf(0), 0);
}

TEST(MixWorkerPool, SingleJobRunsOnTheCaller) {
    MixWorkerPool pool(3);
    CallLog log(1);
    pool.run(1, CallLog::record, &log);
    EXPECT_EQ(log.callsOf(0), 1);
    EXPECT_EQ(log.threads[0], std::this_thread::get_id());
}

TEST(MixWorkerPool, EveryIndexRunsExactlyOnce) {
    MixWorkerPool pool(15, Spread::everyWorker);
    for (int count : {2, 3, 16, 17, 1000, MixWorkerPool::kMaxParallelJobs - 1}) {
        CallLog log(count);
        pool.run(count, CallLog::record, &log);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(log.callsOf(i), 1) << "count " << count << " index " << i;
    }
}

TEST(MixWorkerPool, HugeJobSetRunsSeriallyOnTheCallerInOrder) {
    MixWorkerPool pool(7);
    const int count = 70000;
    CallLog log(count);
    pool.run(count, CallLog::recordInOrder, &log);
    ASSERT_EQ(log.order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(log.order[static_cast<std::size_t>(i)], i);
        ASSERT_EQ(log.threads[static_cast<std::size_t>(i)], std::this_thread::get_id());
    }
}

TEST(MixWorkerPool, WithoutWorkersJobsRunSeriallyInOrder) {
    MixWorkerPool pool(0);
    CallLog log(50);
    pool.run(50, CallLog::recordInOrder, &log);
    ASSERT_EQ(log.order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(log.order[static_cast<std::size_t>(i)], i);
}

namespace {

// A job whose result depends only on its index, written to its own slot.
struct SeriesJob {
    std::vector<double> out;
    static void run(void* context, int index) {
        auto* self = static_cast<SeriesJob*>(context);
        double sum = 0.0;
        for (int k = 1; k <= 200 + index % 97; ++k)
            sum += std::sin(0.001 * k * (index + 1)) / k;
        self->out[static_cast<std::size_t>(index)] = sum;
    }
};

} // namespace

TEST(MixWorkerPool, ResultsMatchBetweenOneThreadAndMany) {
    const int count = 4096;
    SeriesJob serial{std::vector<double>(count, 0.0)};
    SeriesJob parallel{std::vector<double>(count, -1.0)};
    MixWorkerPool one(0);
    MixWorkerPool many(15, Spread::everyWorker);
    one.run(count, SeriesJob::run, &serial);
    many.run(count, SeriesJob::run, &parallel);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(serial.out[static_cast<std::size_t>(i)], parallel.out[static_cast<std::size_t>(i)]) << i;
}

namespace {

// Two job functions with their own contexts: a call that reaches a job with the
// other set's context, or an index beyond its own set, is counted as a stray.
struct TaggedContext {
    TaggedContext(int t, int n) : tag(t), count(n) {}
    int tag;
    int count;
    std::atomic<int> calls{0};
    std::atomic<int> strays{0};
};

void jobA(void* context, int index) {
    auto* c = static_cast<TaggedContext*>(context);
    if (c->tag != 'A' || index >= c->count)
        c->strays.fetch_add(1, std::memory_order_relaxed);
    c->calls.fetch_add(1, std::memory_order_relaxed);
}

void jobB(void* context, int index) {
    auto* c = static_cast<TaggedContext*>(context);
    if (c->tag != 'B' || index >= c->count)
        c->strays.fetch_add(1, std::memory_order_relaxed);
    c->calls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

TEST(MixWorkerPool, ConsecutiveJobSetsNeverMixFunctionsOrContexts) {
    MixWorkerPool pool(7, Spread::everyWorker);
    const int rounds = 5000;
    for (int r = 0; r < rounds; ++r) {
        // Sets of changing size, so late workers meet smaller sets than they woke for.
        auto a = std::make_unique<TaggedContext>('A', 2 + r % 9);
        auto b = std::make_unique<TaggedContext>('B', 2 + (r * 7) % 5);
        pool.run(a->count, jobA, a.get());
        pool.run(b->count, jobB, b.get());
        ASSERT_EQ(a->strays.load(), 0);
        ASSERT_EQ(b->strays.load(), 0);
        ASSERT_EQ(a->calls.load(), a->count);
        ASSERT_EQ(b->calls.load(), b->count);
    }
}

TEST(MixWorkerPool, CallerJobRunsOnceOnTheCallerWhileHelpersTakeTheSet) {
    // With workers, helpers take the set's jobs while the caller's job runs: it
    // waits (within a generous bound) until they have done them all. Without a
    // spread set (no workers, one job, no jobs), it runs first, then the jobs in order.
    struct Shared {
        CallLog log{64};
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> callerRuns{0};
        std::atomic<bool> sawAllJobsDone{false};
        int count = 0;
        bool waitForHelpers = false;
        static void job(void* context, int index) { CallLog::record(&static_cast<Shared*>(context)->log, index); }
        static void jobInOrder(void* context, int index) {
            CallLog::recordInOrder(&static_cast<Shared*>(context)->log, index);
        }
        static void callerJob(void* context, int index) {
            auto* self = static_cast<Shared*>(context);
            EXPECT_EQ(index, -1);
            EXPECT_EQ(std::this_thread::get_id(), self->caller);
            self->callerRuns.fetch_add(1);
            self->log.order.push_back(-1);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (self->waitForHelpers && std::chrono::steady_clock::now() < giveUp) {
                int done = 0;
                for (int i = 0; i < self->count; ++i)
                    done += self->log.callsOf(i);
                if (done == self->count) {
                    self->sawAllJobsDone = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
    };
    struct Case {
        int workers;
        int count;
    };
    for (const Case c : {Case{7, 64}, Case{0, 8}, Case{7, 1}, Case{7, 0}}) {
        MixWorkerPool pool(c.workers, Spread::everyWorker);
        Shared shared;
        shared.count = c.count;
        shared.waitForHelpers = c.workers > 0 && c.count > 1;
        pool.run(c.count, shared.waitForHelpers ? Shared::job : Shared::jobInOrder, &shared, 0, Shared::callerJob);
        EXPECT_EQ(shared.callerRuns.load(), 1);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(shared.log.callsOf(i), 1) << i;
        if (shared.waitForHelpers) {
            EXPECT_TRUE(shared.sawAllJobsDone.load());
        } else {
            std::vector<int> expected{-1};
            for (int i = 0; i < c.count; ++i)
                expected.push_back(i);
            EXPECT_EQ(shared.log.order, expected) << c.workers << " workers, " << c.count << " jobs";
        }
    }
}

TEST(MixWorkerPool, DestroysWhileIdleAndAfterWork) {
    for (int i = 0; i < 20; ++i) {
        auto pool = std::make_unique<MixWorkerPool>(15, Spread::everyWorker);
        ASSERT_EQ(pool->workerCount(), 15);
        if (i % 2 == 1) {
            CallLog log(64);
            pool->run(64, CallLog::record, &log);
            for (int j = 0; j < 64; ++j)
                ASSERT_EQ(log.callsOf(j), 1);
        }
        pool.reset(); // joins every worker; a worker left waiting would hang here
    }
}

TEST(MixWorkerPool, ARealtimeCallerAboveTheWorkersRunsTheJobsItself) {
    // The workers ask for mixWorkerPriority(); a caller scheduled above them could
    // spin on a worker that never gets a CPU, so its jobs run serially on it.
    MixWorkerPool pool(7, Spread::everyWorker);
    if (!pool.workersRealtime())
        GTEST_SKIP() << "real-time scheduling refused here; the workers run at normal priority";
    const int count = 64;
    CallLog log(count);
    bool promoted = false;
    std::thread::id callerId;
    std::thread caller([&] {
        promoted = quenlar::engine::RealtimeThread::promoteCurrentThread(
            quenlar::engine::RealtimeThread::mixWorkerPriority() + 5);
        if (!promoted || quenlar::engine::RealtimeThread::currentThreadPriority() <=
                             quenlar::engine::RealtimeThread::mixWorkerPriority())
            return;
        callerId = std::this_thread::get_id();
        pool.run(count, CallLog::recordInOrder, &log);
    });
    caller.join();
    if (callerId == std::thread::id())
        GTEST_SKIP() << "no priority above the workers' to be had";
    ASSERT_EQ(log.order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(log.order[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(log.threads[static_cast<std::size_t>(i)], callerId);
    }
}

TEST(MixWorkerPool, ARealtimeCallerAtAnAudioServersPriorityGetsEveryJobDone) {
    MixWorkerPool pool(7, Spread::everyWorker);
    const int count = 256;
    CallLog log(count);
    std::thread caller([&] {
        quenlar::engine::RealtimeThread::promoteCurrentThread(10); // as a JACK client thread; refusal is fine
        for (int round = 0; round < 100; ++round)
            pool.run(count, CallLog::record, &log);
    });
    caller.join();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(log.callsOf(i), 100) << i;
}

TEST(MixWorkerPool, WorkersGoBackToSleepWhenSetsStop) {
    // Between the blocks of a real-time caller the workers spin for its next set;
    // once sets stop coming every worker must end up waiting in the kernel, or an
    // idle engine keeps cores busy.
    MixWorkerPool pool(7, Spread::everyWorker);
    const int count = 64;
    CallLog log(count);
    std::thread caller([&] {
        quenlar::engine::RealtimeThread::promoteCurrentThread(10); // refusal is fine: the short spin then
        for (int round = 0; round < 50; ++round) {
            pool.run(count, CallLog::record, &log);
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // a block period apart
        }
    });
    caller.join();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(log.callsOf(i), 50) << i;
    // The spin lasts at most a few milliseconds; the deadline only bounds a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.sleepingWorkers() < 7 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.sleepingWorkers(), 7u);
}

TEST(MixWorkerPool, HelpersAreChosenByPredictedTime) {
    // With h helpers the caller takes about toSignal + (count x perJob + h x late) / (h + 1);
    // the pool takes the h that minimises it, and none unless that is at most
    // 90 % of the serial time.
    struct Case {
        int count;
        double nsPerJob;
        double nsToSignal;
        double nsLate;
        int workers;
        int expected;
        double nsEnough = 0.0;
    };
    const Case cases[] = {
        {1, 1e6, 10.0, 10.0, 7, 0},           // one job: nothing to share
        {8, 0.0, 10.0, 10.0, 7, 0},           // unmeasured or free jobs
        {64, 5.0, 2000.0, 5000.0, 7, 0},      // 320 ns of work against a 2 us signal
        {2, 1000.0, 0.0, 100.0, 7, 1},        // (2000 + 100) / 2 = 53 %
        {2, 1000.0, 0.0, 1700.0, 7, 0},       // (2000 + 1700) / 2 = 93 %
        {100, 1000.0, 5000.0, 2000.0, 7, 7},  // 5000 + (100000 + 14000) / 8 = 19 %: every worker
        {100, 1000.0, 0.0, 100.0, 3, 3},      // but no more than there are
        {4, 1e6, 1.0, 1.0, 15, 3},            // nor more than count - 1
        {10, 1000.0, 7500.0, 0.0, 7, 7},      // 7500 + 10000 / 8 = 88 %
        {10, 1000.0, 8000.0, 0.0, 7, 0},      // 8000 + 10000 / 8 = 93 %
        {16, 1000.0, 0.0, 16000.0, 7, 0},     // helpers that start when the work is done: 100 %
        // With a time that is enough, the fewest helpers that reach it:
        {100, 1000.0, 0.0, 0.0, 7, 3, 30000.0},      // 100000 / 4 = 25000 <= 30000 < 100000 / 3
        {100, 1000.0, 0.0, 0.0, 7, 0, 100000.0},     // the caller alone is within it
        {100, 1000.0, 0.0, 0.0, 7, 1, 99999.0},      // one helper: 50000
        {100, 1000.0, 5000.0, 2000.0, 7, 7, 1000.0}, // out of reach: the fastest choice
        {10, 1000.0, 8000.0, 0.0, 7, 0, 9000.0},     // within it, but not worth spreading (93 %)
    };
    for (const Case& c : cases)
        EXPECT_EQ(MixWorkerPool::helpersFor(c.count, c.nsPerJob, c.nsToSignal, c.nsLate, c.workers, c.nsEnough),
                  c.expected)
            << c.count << " jobs of " << c.nsPerJob << " ns, " << c.nsToSignal << " ns to signal, " << c.nsLate
            << " ns late per helper, " << c.workers << " workers, " << c.nsEnough << " ns enough";
}

TEST(MixWorkerPool, BlockPeriodIsTheShortestBlockToBlockInterval) {
    struct Case {
        std::array<std::int64_t, 8> intervals;
        std::int64_t expected;
    };
    constexpr std::int64_t ms = 1000000;
    const Case cases[] = {
        {{2900000, 2900000, 2900000, 2900000, 2900000, 2900000, 2900000, 2900000}, 2900000},
        {{2950000, 2850000, 2900000, 3100000, 2700000, 2900000, 2900000, 2900000}, 2700000}, // jitter
        // Two passes per block: the short intervals between them are not periods.
        {{2700000, 200000, 2750000, 150000, 2800000, 100000, 2700000, 200000}, 2700000},
        // A set held up by a stalled caller does not move the period.
        {{2700000, 200000, 9100000, 150000, 2800000, 100000, 2700000, 200000}, 2700000},
        {{25 * ms, 25 * ms, 25 * ms, 25 * ms, 25 * ms, 25 * ms, 25 * ms, 25 * ms}, 25 * ms},
        {{25 * ms + 1, 2900000, 2900000, 2900000, 2900000, 2900000, 2900000, 2900000}, 0}, // a pause in the sets
        {{0, 2900000, 2900000, 2900000, 2900000, 2900000, 2900000, 2900000}, 0},          // not yet eight sets
    };
    for (const Case& c : cases)
        EXPECT_EQ(MixWorkerPool::periodOf(c.intervals), c.expected) << c.intervals[0] << ", " << c.intervals[1];
}

namespace {

// Jobs that hold the first `threads` claims until that many calls are under
// way, so that a set is done only once that many threads have joined it.
struct GatheringJobs {
    explicit GatheringJobs(int count, int threads) : log(count), threads(threads) {}
    CallLog log;
    int threads;
    std::atomic<int> arrived{0};
    // The first `threads` jobs each wait until all of them have started: a
    // thread held in one cannot claim another, so they are taken by `threads`
    // different threads however late some of them start.
    static void run(void* context, int index) {
        auto* self = static_cast<GatheringJobs*>(context);
        if (index < self->threads) {
            self->arrived.fetch_add(1, std::memory_order_acq_rel);
            // Generous bound so that a helper that never comes fails the test instead of hanging it.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (self->arrived.load(std::memory_order_acquire) < self->threads &&
                   std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
        }
        CallLog::record(&self->log, index);
    }
};

} // namespace

namespace {

// The watch clock of the next test: it stands where the test puts it, so the
// workers' watch is judged by states reached, not by how soon a thread wakes.
std::atomic<std::int64_t> watchNs{0};
std::int64_t watchClock() noexcept { return watchNs.load(std::memory_order_relaxed); }

// Polls until pred() holds; the deadline only bounds a hang, it measures nothing.
template <typename Pred> bool eventually(Pred pred) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace

TEST(MixWorkerPool, WatchingWorkersNapBeforeAPacedSetIsDueSpinAroundItAndSleepAfter) {
    // A real-time caller's sets come a period P apart on the watch clock. After
    // the last one (at T) the workers that keep watch nap while the clock is
    // before T + P - lead, are up (not waiting in the kernel) from then until
    // T + P + margin, the longest interval plus the margin, and wait for a
    // signal once it is past; the others sleep as soon as their short spin is
    // over. A set that comes inside the window finds the first worker awake.
    using quenlar::engine::PacedWatch;
    MixWorkerPool pool(7, Spread::everyWorker);
    const int watchers = pool.watchingWorkers();
    if (!pool.workersRealtime() || watchers == 0)
        GTEST_SKIP() << "no worker keeps watch here (no real-time scheduling, or too few CPUs)";
    watchNs = 1'000'000'000;
    pool.setWatchClock(&watchClock);
    constexpr std::int64_t period = 3'000'000;
    const int count = 64;
    const int sets = 12;
    CallLog log(count);
    struct Outcome {
        bool realtime = false;
        bool napping = false, watching = false, asleepAfter = false;
        std::uint64_t sleepingWhileWatching = 0;
        std::uint64_t wakeCallsForSetInWindow = 0;
    } seen;
    std::thread caller([&] {
        seen.realtime = quenlar::engine::RealtimeThread::promoteCurrentThread(10);
        if (!seen.realtime)
            return;
        for (int set = 0; set < sets; ++set) {
            if (set > 0)
                watchNs += period;
            // As many threads take part as there are CPUs, the first worker
            // (a watcher) among them. Gathering more would leave real-time
            // threads spinning for a CPU that none of them gives up (the
            // caller, below the workers' priority, the last to get one).
            GatheringJobs jobs(count, std::min(8, quenlar::engine::usableCpuCount()));
            pool.run(count, GatheringJobs::run, &jobs);
            for (int i = 0; i < count; ++i)
                log.calls[static_cast<std::size_t>(i)] += jobs.log.callsOf(i);
        }
        const std::int64_t last = watchNs.load();
        // Early in the period: every worker waits in the kernel (the watchers on their timer).
        watchNs = last + period / 3;
        seen.napping = eventually([&] { return pool.sleepingWorkers() == 7u; });
        // Inside the window: the watchers come up and stay up; the others stay asleep.
        watchNs = last + period - PacedWatch::kWakeLeadNs / 2;
        const std::uint64_t others = static_cast<std::uint64_t>(7 - watchers);
        seen.watching = eventually([&] { return pool.sleepingWorkers() == others; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // longer than any nap the window leaves
        seen.sleepingWhileWatching = pool.sleepingWorkers();
        const std::uint64_t callsBefore = pool.wakeCalls();
        const std::uint64_t signalsBefore = pool.helpersSignalled();
        pool.run(2, CallLog::record, &log); // one helper: the first worker, a watcher
        seen.wakeCallsForSetInWindow = pool.wakeCalls() - callsBefore;
        EXPECT_EQ(pool.helpersSignalled() - signalsBefore, 1u);
        // Past the window of that set's successor: all asleep until signalled.
        watchNs = watchNs.load() + 2 * period + PacedWatch::kMarginNs;
        seen.asleepAfter = eventually([&] { return pool.sleepingWorkers() == 7u; });
    });
    caller.join();
    if (!seen.realtime)
        GTEST_SKIP() << "SCHED_FIFO refused here";
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(log.callsOf(i), sets + (i < 2 ? 1 : 0)) << i;
    EXPECT_TRUE(seen.napping) << "workers still up early in the period";
    EXPECT_TRUE(seen.watching) << "watchers not up inside the window";
    EXPECT_EQ(seen.sleepingWhileWatching, static_cast<std::uint64_t>(7 - watchers));
    EXPECT_EQ(seen.wakeCallsForSetInWindow, 0u);
    EXPECT_TRUE(seen.asleepAfter) << "workers still up after the window";
}

TEST(MixWorkerPool, EachHelperIsSignalledOncePerSet) {
    // A set of two jobs signals one helper, not all seven; a large set every
    // worker, each once, whether the caller or another helper passed the
    // signal on. Wake calls are made only for workers found asleep.
    MixWorkerPool pool(7, Spread::everyWorker);
    struct Case {
        int count;
        int helpers;
    };
    for (const Case& c : {Case{2, 1}, Case{3, 2}, Case{8, 7}, Case{200, 7}}) {
        const std::uint64_t before = pool.helpersSignalled();
        const std::uint64_t callsBefore = pool.wakeCalls();
        GatheringJobs jobs(c.count, c.helpers + 1);
        pool.run(c.count, GatheringJobs::run, &jobs);
        EXPECT_EQ(pool.helpersSignalled() - before, static_cast<std::uint64_t>(c.helpers)) << c.count << " jobs";
        EXPECT_LE(pool.wakeCalls() - callsBefore, static_cast<std::uint64_t>(c.helpers)) << c.count << " jobs";
        std::set<std::thread::id> threads;
        for (int i = 0; i < c.count; ++i) {
            ASSERT_EQ(jobs.log.callsOf(i), 1);
            threads.insert(jobs.log.threads[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(threads.size(), static_cast<std::size_t>(c.helpers + 1)) << c.count << " jobs";
    }
}

namespace {

// The cost model's clock in the next test: it moves only when a job says how
// long it took, so what the pool measures does not depend on the machine's load.
std::atomic<std::int64_t> drivenNs{0};
std::int64_t drivenClock() noexcept { return drivenNs.load(std::memory_order_relaxed); }

// Each job advances the driven clock by `nanoseconds`.
struct TimedJobs {
    std::int64_t nanoseconds;
    std::atomic<int> done{0};
    static void run(void* context, int) {
        auto* self = static_cast<TimedJobs*>(context);
        drivenNs.fetch_add(self->nanoseconds, std::memory_order_relaxed);
        self->done.fetch_add(1, std::memory_order_relaxed);
    }
};

} // namespace

TEST(MixWorkerPool, MeasuredCostDecidesWhetherASetIsSpread) {
    // Sets of 8 jobs of 10 ns stay on the caller: no helper is signalled and no
    // wake call made. Sets of 16 jobs of 100 us each are spread once the first
    // has measured them: 1.6 ms of work against at most 200 us to signal and
    // 500 us of late start per helper, the most the pool ever takes them to be.
    MixWorkerPool pool(7);
    pool.setCostClock(&drivenClock);
    TimedJobs tiny{10};
    for (int round = 0; round < 1000; ++round)
        pool.run(8, TimedJobs::run, &tiny);
    EXPECT_EQ(tiny.done.load(), 8000);
    EXPECT_EQ(pool.parallelSets(), 0u);
    EXPECT_EQ(pool.helpersSignalled(), 0u);
    EXPECT_EQ(pool.wakeCalls(), 0u);

    TimedJobs busy{100000};
    for (int round = 0; round < 4; ++round)
        pool.run(16, TimedJobs::run, &busy, 1);
    EXPECT_EQ(busy.done.load(), 64);
    EXPECT_EQ(pool.parallelSets(), 3u);
    EXPECT_GE(pool.helpersSignalled(), 3u);
}

TEST(MixWorkerPool, PreemptedSetsDoNotMakeCheapJobsLookDear) {
    // Every other set of 8 jobs of 200 ns has one job that takes 1 ms (its
    // thread was switched out). Helpers never pay for 1.6 us of work (at the
    // priors, a 2 us signal alone costs more), and however often such sets
    // come, the pool must not start spreading the cheap ones.
    MixWorkerPool pool(7);
    pool.setCostClock(&drivenClock);
    struct SometimesPreempted {
        std::int64_t preemptedNs = 0;
        static void run(void* context, int index) {
            auto* self = static_cast<SometimesPreempted*>(context);
            drivenNs.fetch_add(200 + (index == 3 ? self->preemptedNs : 0), std::memory_order_relaxed);
        }
    } jobs;
    for (int round = 0; round < 1000; ++round) {
        jobs.preemptedNs = round % 2 == 1 ? 1000000 : 0;
        pool.run(8, SometimesPreempted::run, &jobs);
    }
    EXPECT_EQ(pool.parallelSets(), 0u);
    EXPECT_EQ(pool.helpersSignalled(), 0u);
}

TEST(MixWorkerPool, SetsRunUnmeasuredThatGrowHeavyAreMeasuredAgainAndSpread) {
    // Sets of 16 jobs of 10 ns run as a plain loop without reading the clock,
    // and sets of 16 jobs of 300 ns, which helpers would not make faster, run
    // on the caller without the cost model once it has kept them there a
    // while; every 64th is still measured. Once the same kind of set costs
    // 100 us a job, that reading makes the pool measure every set again; the
    // estimate (the least of the last 16 readings) then leaves the cheap
    // readings behind within 16 sets, and every set after is spread.
    for (const std::int64_t cheapNs : {10, 300}) {
        SCOPED_TRACE(cheapNs);
        MixWorkerPool pool(3);
        pool.setCostClock(&drivenClock);
        TimedJobs cheap{cheapNs};
        for (int round = 0; round < 500; ++round)
            pool.run(16, TimedJobs::run, &cheap, 2);
        EXPECT_EQ(cheap.done.load(), 500 * 16);
        EXPECT_EQ(pool.parallelSets(), 0u);

        TimedJobs busy{100000};
        const int heavySets = 64 + 16 + 8;
        for (int round = 0; round < heavySets; ++round)
            pool.run(16, TimedJobs::run, &busy, 2);
        EXPECT_EQ(busy.done.load(), heavySets * 16);
        EXPECT_GE(pool.parallelSets(), 8u);
        const std::uint64_t spreadBefore = pool.parallelSets();
        for (int round = 0; round < 8; ++round)
            pool.run(16, TimedJobs::run, &busy, 2);
        EXPECT_EQ(pool.parallelSets() - spreadBefore, 8u);
    }
}
