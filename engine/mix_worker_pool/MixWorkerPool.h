#pragma once
// Real-time code: run() and the workers' job loop take no lock and allocate nothing.

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>
#include <vector>

namespace quenlar::engine {

// Fork-join pool that spreads the independent jobs of one block (the mixer's
// per-track passes) over a few real-time worker threads, with the calling thread
// working along. One job set at a time: run() returns when every job is done.
// Owned by the EngineCore for the life of the process; only the live block path
// (audio thread, or the main thread during a test pump) calls run().
class MixWorkerPool {
public:
    using Job = void (*)(void* context, int index);

    // Job sets of this many jobs or more run serially on the caller: the job
    // index lives in 16 bits of the cursor, with room for every thread's claim past the end.
    static constexpr int kMaxParallelJobs = 65536 - 64;
    static constexpr int kMaxWorkers = 15;

    // Number of worker threads to start, from QUENLAR_MIX_THREADS or the hardware.
    static int defaultWorkerCount();
    // The rule behind defaultWorkerCount: `envValue` is the variable's text (null
    // when unset), `hardwareThreads` the machine's count.
    static int workerCountFor(const char* envValue, int hardwareThreads);

    // Starts workerCount (clamped to 0..15) workers, each asking for SCHED_FIFO
    // unless `realtime` is false (offline renders, which must not compete with
    // the audio thread), and returns once every worker has started. Main thread.
    explicit MixWorkerPool(int workerCount, bool realtime = true);
    // Stops and joins the workers. Main thread, while no run() is in progress.
    ~MixWorkerPool();

    MixWorkerPool(const MixWorkerPool&) = delete;
    MixWorkerPool& operator=(const MixWorkerPool&) = delete;

    // Block path: calls job(context, i) once for every i in 0..count-1 and returns
    // when all calls have returned; everything the jobs wrote is then visible.
    // Jobs run concurrently on the caller and the workers and must neither block nor
    // allocate. Serial, in index order, when count is 1 or >= kMaxParallelJobs, when
    // there are no workers, or when the caller runs at a real-time priority that the
    // workers do not match (it would spin on threads that may not get a CPU).
    void run(int count, Job job, void* context);

    int workerCount() const { return static_cast<int>(workers.size()); }
    // True when every worker runs under SCHED_FIFO at mixWorkerPriority() or lower granted priority.
    bool workersRealtime() const { return workerPriority >= 0; }

private:
    void workerLoop();
    void workerMain(bool realtime);
    bool parallelAllowedForCaller() const;

    // The current job set; plain fields published by the release store of jobCursor.
    Job job = nullptr;
    void* jobContext = nullptr;
    // Jobs of the set not yet finished: set by run(), decremented (release) by
    // whoever finished a job, spun on (acquire) by run().
    std::atomic<std::int32_t> jobsLeft{0};
    // Bits 32-63 generation, 16-31 job count, 0-15 next index. Written by run()
    // (release), claimed from by run() and every worker (acq_rel fetch_add).
    std::atomic<std::uint64_t> jobCursor{0};
    std::int32_t generation = 0; // caller only
    std::atomic<bool> stopping{false}; // set by the destructor, read by workers
    std::counting_semaphore<> wake{0}; // one token lets one worker look for work
    std::vector<std::thread> workers;
    // Lowest SCHED_FIFO priority any worker got, or -1 when one of them was refused.
    // Written before the constructor returns, read-only afterwards.
    int workerPriority = -1;
    // Counts workers that finished their start-up; the constructor waits for all.
    std::atomic<int> workersStarted{0};
    std::atomic<int> workersRefused{0};
    std::atomic<int> lowestGrantedPriority{1000};
};

} // namespace quenlar::engine
