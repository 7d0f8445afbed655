#pragma once
// Real-time code: run() and the workers' job loop take no lock and allocate nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quenlar::engine {

// Fork-join pool that spreads the independent jobs of one block (the mixer's
// per-track passes) over a few real-time worker threads, with the calling thread
// working along. One job set at a time: run() returns when every job is done.
// Owned by the EngineCore for the life of the process; only the live block path
// (audio thread, or the main thread during a test pump) calls run().
//
// A set is spread only when its measured cost pays for it: the pool keeps an
// estimate of the time per job of each kind of pass, of what signalling costs
// the caller and of how much later than the caller a helper starts taking jobs,
// runs a set on the caller when helpers would not make it faster, and otherwise
// hands it to as many workers as pay. The caller signals one of them; each
// signalled worker signals up to two more before it takes jobs, so the caller
// makes at most one wake-up call per set and the rest are made in parallel.
// The caller takes job 0 itself, so the same thread takes the same job block
// after block, then claims jobs from the same index as the helpers; a helper
// that starts late only takes fewer. After a set every worker spins a little
// (longer while the caller's sets keep being spread), so the next pass of a block,
// or the next block of a caller mixing back to back, finds it awake; sets that
// come close together wake sleeping helpers when awake ones would pay. A
// real-time worker woken onto the CPU of a caller of normal priority moves
// to another CPU before it takes jobs (the kernel would leave the two taking
// turns on one CPU).
// For a real-time caller whose sets come at a steady pace (a device's blocks),
// workers keep watch for its next set: they sleep on a timer until shortly
// before it is due and spin from then until it comes, so each block's first
// pass finds them awake and the caller makes no system call to start them;
// once sets stop coming or spreading they sleep until signalled. Only the
// helpers the last set used keep watch, and those on at most half the CPUs:
// spinning workers must not hold up the threads that deliver the next block
// (the audio server's and the caller), and on a virtual machine every busy
// CPU makes the host slower to run the others.
class MixWorkerPool {
public:
    using Job = void (*)(void* context, int index);
    // Nanoseconds on a monotonic clock; what the cost model times job sets with.
    using Clock = std::int64_t (*)() noexcept;
    static std::int64_t steadyClockNs() noexcept;

    // How run() chooses its helpers: from the measured cost (the engine), or
    // every worker for every set of two jobs or more (tests that need the
    // workers to take part, and fork-join measurements).
    enum class Spread { measured, everyWorker };

    // Job sets of this many jobs or more run serially on the caller: the job
    // index lives in 16 bits of the cursor, with room for every thread's claim past the end.
    static constexpr int kMaxParallelJobs = 65536 - 64;
    static constexpr int kMaxWorkers = 15;
    // Kinds of pass with an estimate of their own; run() clamps its kind to this range.
    static constexpr int kPassKinds = 6;

    // Number of worker threads to start, from QUENLAR_MIX_THREADS or the CPUs
    // this process may run on (usableCpuCount): one thread per CPU, the caller
    // included, at most kMaxWorkers + 1.
    static int defaultWorkerCount();
    // The rule behind defaultWorkerCount: `envValue` is the variable's text (null
    // when unset; a number of threads, the caller included), `usableCpus` the CPU count.
    static int workerCountFor(const char* envValue, int usableCpus);

    // The number of helpers that makes `count` jobs of `nsPerJob` each finish
    // soonest, at most `workers` and count - 1. With h helpers the caller is
    // predicted to take nsToSignal + (work + h x nsLatePerHelper) / (h + 1), where
    // nsLatePerHelper is the work each helper misses by starting late; 0 (run on
    // the caller) unless the best choice takes at most 90 % of the serial time.
    // With `nsEnough` > 0 the fewest helpers whose predicted time is within it
    // are taken instead (none when the serial time is): a set waits for every
    // thread that took a job, so each extra one is another that can be held up.
    static int helpersFor(int count, double nsPerJob, double nsToSignal, double nsLatePerHelper, int workers,
                          double nsEnough = 0.0) noexcept;

    // A real-time caller's block period, from its last eight set-to-set
    // intervals: the shortest block-to-block one (an interval under half the
    // third longest is between two passes of one block; the two longest may be
    // sets that came late); 0 while any of them is longer than 25 ms or not yet
    // known (0 or less).
    static std::int64_t periodOf(const std::array<std::int64_t, 8>& intervals) noexcept;

    // Starts workerCount (clamped to 0..15) workers, each asking for SCHED_FIFO
    // unless `realtime` is false (offline renders, which must not compete with
    // the audio thread), and returns once every worker has started. Main thread.
    explicit MixWorkerPool(int workerCount, bool realtime = true, Spread spread = Spread::measured);
    MixWorkerPool(int workerCount, Spread spread) : MixWorkerPool(workerCount, true, spread) {}
    // Stops and joins the workers. Main thread, while no run() is in progress.
    ~MixWorkerPool();

    MixWorkerPool(const MixWorkerPool&) = delete;
    MixWorkerPool& operator=(const MixWorkerPool&) = delete;

    // Block path: calls job(context, i) once for every i in 0..count-1 and returns
    // when all calls have returned; everything the jobs wrote is then visible.
    // Jobs run concurrently on the caller and the workers and must neither block nor
    // allocate. `passKind` (0..kPassKinds-1) names the kind of pass whose cost
    // estimate the set uses and refines. Serial, in index order, when count is 1
    // or >= kMaxParallelJobs, when there are no workers, when the estimate says
    // helpers do not pay (always for a kind's first set, which measures it), or
    // when the caller runs at a real-time priority that the workers do not match
    // (it would spin on threads that may not get a CPU). `callerJob`, when
    // given, runs once on the caller as callerJob(context, -1) before it takes
    // any job of the set, while helpers already take them: work that must not
    // wait behind a late helper (offline renders mix one run there while the
    // helpers render the next). Its time does not count as job cost.
    // A set whose estimated work is far below what any helper could pay for
    // (a couple of µs) runs as a plain loop that reads no clock; every 64th
    // such set of a kind is measured again. So does a set of a kind the cost
    // model has kept on the caller many times in a row, but for the end of
    // the set (and, for a real-time caller, its start), which the model's
    // timing of the next set needs.
    void run(int count, Job job, void* context, int passKind = 0, Job callerJob = nullptr);

    // Block path, for a set whose jobs cost more run one after another than
    // the caller's other way of doing the same work: true when run() would
    // spread `count` jobs of `passKind` now, when the kind is not measured
    // yet, and every 256th time it would not (so the kind's
    // estimate keeps following the session). The caller then runs the set.
    // Once it has said no many times in a row, it asks the cost model only
    // every 16th time and otherwise says no at once.
    bool wouldSpread(int count, int passKind);

    int workerCount() const { return static_cast<int>(workers.size()); }
    // Replaces the clock the cost model reads (tests drive it with a clock of
    // their own). Main thread, before the first run().
    void setCostClock(Clock clock) { costClock = clock; }
    // Replaces the clock that times the caller's sets for the paced watch (its
    // period and window) and that the workers keep watch by; the short spin
    // after a set and the timed nap still take steady-clock time. Tests drive
    // it to put the workers before, inside and after the watch at will. Main
    // thread, before the first run().
    void setWatchClock(Clock clock) { watchClock.store(clock, std::memory_order_relaxed); }
    // True when every worker runs under SCHED_FIFO at mixWorkerPriority() or lower granted priority.
    bool workersRealtime() const { return workerPriority >= 0; }

    // Counters for tests and diagnostics, read by any thread: job sets run on
    // more than one thread, helpers signalled (by the caller or by another
    // helper; at most once per helper per set, and not at all once the set's
    // jobs are all taken), and wake-up system calls made for workers that were asleep.
    std::uint64_t parallelSets() const { return parallelSetCount.load(std::memory_order_relaxed); }
    std::uint64_t helpersSignalled() const { return signalCount.load(std::memory_order_relaxed); }
    std::uint64_t wakeCalls() const { return wakeCallCount.load(std::memory_order_relaxed); }
    // Times a worker woken onto the CPU of a caller of normal priority moved off it.
    std::uint64_t cpuMoves() const { return cpuMoveCount.load(std::memory_order_relaxed); }
    // Workers waiting in the kernel right now (the rest run, spin or are being woken).
    std::uint64_t sleepingWorkers() const;
    // How many workers keep watch for a real-time caller's next set (the first ones).
    int watchingWorkers() const { return watchers; }

private:
    // One worker's wake word, on a cache line of its own. kIdle while it runs or
    // spins, kAsleep while it waits in the kernel, kWoken once signalled. The
    // caller swaps in kWoken (acq_rel) and makes a wake call only when it found
    // kAsleep; the worker swaps kIdle back in (acq_rel) before it looks for work.
    struct alignas(64) Sleeper {
        std::atomic<std::uint32_t> word{0};
    };

    // Per kind of pass: the last few readings of ns per job and their minimum,
    // which is the estimate; caller only. Being switched out or slowed by other
    // threads only ever adds time to a reading, so the smallest recent one is the
    // cost of the jobs themselves, and an old reading leaves the window soon
    // enough to follow a session that grew heavier.
    struct PassEstimate {
        static constexpr int kReadings = 16;
        std::array<double, kReadings> readings{};
        int next = 0;
        int filled = 0;
        double nsPerJob = 0.0;
        bool known = false;
        double lastNsPerJob = 0.0; // the latest reading
        // The kind's last set was spread: the helpers then hold what they
        // worked on in their caches, as they do while sets keep being spread.
        bool lastSpread = false;
        std::uint32_t declined = 0; // wouldSpread() answers of no
        std::uint32_t declinedInRow = 0; // of those in a row, as far as the cost model was asked
        std::uint32_t unmeasured = 0; // sets run without the cost model (tiny, or kept on the caller)
        std::uint32_t serialInRow = 0; // measured sets in a row that the cost model kept on the caller

    };

    void workerLoop(int index);
    void workerMain(int index, bool realtime);
    // `index`: the worker's; the first ones keep watch for a real-time caller's next set.
    // True when it waited in the kernel (asleep, or napping on the watch).
    bool waitForSignal(Sleeper& sleeper, int index);
    void signal(Sleeper& sleeper);
    bool parallelAllowedForCaller() const;
    // How many of the first workers spin after a set of a caller at that priority.
    int spinnersFor(int callerPriority) const;
    // `warm`: the set comes close behind the caller's previous one.
    int helpersWanted(int count, const PassEstimate& estimate, bool awake, bool warm) const;
    static void learnJobCost(PassEstimate& estimate, double nsPerJob) noexcept;
    void runSpread(int count, Job jobFn, void* context, int helpers, PassEstimate& estimate, Job callerJob,
                   bool awake, std::int64_t start);
    // The middle of the last few readings of a cost: a set whose caller or
    // helper was switched out reads far too dear, and now and then one does
    // on a busy machine; one such reading (or two) must not keep the pool from
    // spreading for long, nor a lucky one make it spread. Caller only.
    struct RecentMedian {
        static constexpr std::size_t kReadings = 9;
        std::array<double, kReadings> readings{};
        std::size_t next = 0;
        double value = 0.0;
        void reset(double prior) noexcept;
        void learn(double reading) noexcept;
    };
    void learnHelperCost(int count, int helpers, double nsPerJob, double signalNs, double wallNs,
                         RecentMedian& nsToSignalEstimate, RecentMedian& nsLatePerHelper) noexcept;
    void signalHelpersOf(int index);
    // Caller, once per set: records the interval since its previous set.
    void noteSetInterval(std::int64_t now) noexcept;
    // When workers watch for a real-time caller's next set: from `wakeAt` (they
    // sleep on a timer until then) to `until` (steady clock ns). All zero: no
    // watch (the caller is not real-time, or its sets come far apart or not yet
    // at a steady pace).
    struct Watch {
        std::int64_t wakeAt = 0;
        std::int64_t until = 0;
    };
    // The watch for the next set after one at `lastSet`, from the caller's recent
    // set-to-set intervals: from the block period (periodOf) less a lead for
    // the timer's wake-up, to the longest interval plus a margin.
    static Watch watchFor(const std::array<std::int64_t, 8>& intervals, std::int64_t lastSet) noexcept;

    // Sleeps until `wakeAt` unless signalled first, then spins again. Worker only.
    void napUntil(Sleeper& sleeper, std::int64_t wakeAt);

    const Spread spread;
    // The current job set; plain fields published by the release store of jobCursor.
    Job job = nullptr;
    void* jobContext = nullptr;
    // Jobs of the set not yet finished: set by run(), decremented (release) by
    // each thread once it finds no job left to claim, by the number it ran;
    // spun on (acquire) by run(). A line of its own, apart from the cursor
    // every claim writes and from the fields the workers only read.
    alignas(64) std::atomic<std::int32_t> jobsLeft{0};
    // Bits 32-63 generation, 16-31 job count, 0-15 next index. Written by run()
    // (release), claimed from by run() and every worker (acq_rel fetch_add).
    alignas(64) std::atomic<std::uint64_t> jobCursor{0};
    alignas(64) std::int32_t generation = 0; // caller only; starts a line past the cursor's
    // Workers signalled for the current set (sleepers 0..n-1): written by run()
    // before it signals, read by signalled workers, which pass the signal on.
    std::atomic<int> setHelpers{0};
    // How long a worker spins after its jobs before it sleeps, for the set just
    // published: written by run() before it signals, read by the workers it signals.
    std::atomic<std::int64_t> spinNs{0};
    // How many of the first workers spin that long (spinnersFor); the rest sleep at once.
    std::atomic<int> spinners{0};
    // The CPU a caller of normal priority published its set from (-1 for a
    // real-time caller, or workers that are not): a real-time worker woken
    // there moves off it. Written by run() before it signals, read by the workers.
    std::atomic<int> callerCpu{-1};
    // When the caller last began a spread set (steady clock ns): spinning
    // workers stay up kSpinNs past it. Written by run(), read by the workers.
    alignas(64) std::atomic<std::int64_t> callerSetNs{0};
    // How many of the first workers may keep watch (half the usable CPUs):
    // set by the constructor before any worker starts.
    int watchers = 0;
    // The watch for the caller's next set (Watch), so that the next block's
    // first set finds the workers awake, and the helpers of the last spread set
    // (only they keep watch): written by run() for every spread set, read by
    // workers waiting for a signal.
    std::atomic<int> watchHelpers{0};
    std::atomic<std::int64_t> watchWakeAtNs{0};
    std::atomic<std::int64_t> watchUntilNs{0};
    // The caller's recent intervals between sets (ns) and when the last one
    // started; caller only.
    std::array<std::int64_t, 8> setIntervals{};
    int nextInterval = 0;
    std::int64_t lastSetNs = 0;
    std::atomic<bool> stopping{false}; // set by the destructor, read by workers
    std::array<Sleeper, kMaxWorkers> sleepers;
    std::vector<std::thread> workers;
    // Cost model, caller only: per-kind job estimates, the caller's time to
    // signal a set and, per kind, the work a helper misses by starting late
    // (the kinds differ in how much of their data a helper must fetch from the
    // caller's CPU), each when the workers were asleep ([0]: the signal is a
    // system call) or still spinning from an earlier set ([1]).
    std::array<PassEstimate, kPassKinds> estimates;
    std::array<RecentMedian, 2> nsToSignal{};
    std::array<std::array<RecentMedian, 2>, kPassKinds> nsLate{};
    std::array<RecentMedian, 2>& lateOf(const PassEstimate& estimate) noexcept {
        return nsLate[static_cast<std::size_t>(&estimate - estimates.data())];
    }
    const std::array<RecentMedian, 2>& lateOf(const PassEstimate& estimate) const noexcept {
        return nsLate[static_cast<std::size_t>(&estimate - estimates.data())];
    }
    std::uint32_t serialSinceRelax = 0;
    // When the caller's last measured set ended (cost clock); caller only.
    std::int64_t lastSetEndNs = 0;
    Clock costClock = &steadyClockNs;
    std::atomic<Clock> watchClock{&steadyClockNs}; // read by the caller and the workers
    std::int64_t watchNow() const noexcept;
    std::atomic<std::uint64_t> parallelSetCount{0};
    std::atomic<std::uint64_t> signalCount{0};
    std::atomic<std::uint64_t> wakeCallCount{0};
    std::atomic<std::uint64_t> cpuMoveCount{0};
    // Lowest SCHED_FIFO priority any worker got, or -1 when one of them was refused.
    // Written before the constructor returns, read-only afterwards.
    int workerPriority = -1;
    // Counts workers that finished their start-up; the constructor waits for all.
    std::atomic<int> workersStarted{0};
    std::atomic<int> workersRefused{0};
    std::atomic<int> lowestGrantedPriority{1000};
};

} // namespace quenlar::engine
