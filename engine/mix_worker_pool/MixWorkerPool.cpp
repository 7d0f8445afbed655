// Real-time code: run() and workerLoop() take no lock and allocate nothing.
#include "engine/mix_worker_pool/MixWorkerPool.h"

#include "engine/platform/RealtimeScope.h"
#include "engine/platform/RealtimeThread.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace quenlar::engine {

namespace {

constexpr std::uint64_t kIndexMask = 0xFFFFu;
constexpr int kPriorityUnknown = -2;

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

} // namespace

int MixWorkerPool::workerCountFor(const char* envValue, int hardwareThreads) {
    if (envValue != nullptr) {
        // Text that is not a number reads as 0, which falls through to the hardware count.
        const long v = std::strtol(envValue, nullptr, 10);
        if (v >= 1)
            return static_cast<int>(std::min<long>(v - 1, kMaxWorkers));
    }
    if (hardwareThreads <= 0)
        return 0;
    return std::min(hardwareThreads, kMaxWorkers + 1) - 1;
}

int MixWorkerPool::defaultWorkerCount() {
    return workerCountFor(std::getenv("QUENLAR_MIX_THREADS"),
                          static_cast<int>(std::thread::hardware_concurrency()));
}

MixWorkerPool::MixWorkerPool(int workerCount, bool realtime) {
    const int wanted = std::clamp(workerCount, 0, kMaxWorkers);
    workers.reserve(static_cast<std::size_t>(wanted));
    for (int i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back([this, realtime] { workerMain(realtime); });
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
    wake.release(static_cast<std::ptrdiff_t>(workers.size()) + 1);
    for (auto& worker : workers)
        worker.join();
}

void MixWorkerPool::workerMain(bool realtime) {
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
    workerLoop();
}

bool MixWorkerPool::parallelAllowedForCaller() const {
    if (callerPriority == kPriorityUnknown)
        callerPriority = RealtimeThread::currentThreadPriority();
    if (callerPriority < 0)
        return true;
    return workerPriority >= callerPriority;
}

void MixWorkerPool::run(int count, Job jobFn, void* context) {
    RealtimeScope realtime;
    if (count < 1)
        return;
    if (count == 1 || count >= kMaxParallelJobs || workers.empty() || !parallelAllowedForCaller()) {
        for (int i = 0; i < count; ++i)
            jobFn(context, i);
        return;
    }

    job = jobFn;
    jobContext = context;
    jobsLeft.store(count, std::memory_order_relaxed);
    ++generation;
    jobCursor.store(cursorFor(generation, count), std::memory_order_release);

    wake.release(static_cast<std::ptrdiff_t>(std::min<int>(static_cast<int>(workers.size()), count - 1)));

    for (std::uint64_t claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel);
         generationOf(claimed) == generation && indexOf(claimed) < count;
         claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel)) {
        jobFn(context, indexOf(claimed));
        jobsLeft.fetch_sub(1, std::memory_order_release);
    }

    while (jobsLeft.load(std::memory_order_acquire) > 0)
        RealtimeThread::pauseHint();

    // A worker that wakes late now finds a set of zero jobs.
    jobCursor.store(cursorFor(generation, 0), std::memory_order_release);
}

void MixWorkerPool::workerLoop() {
    for (;;) {
        wake.acquire();
        if (stopping.load(std::memory_order_acquire)) {
            wake.release(); // pass the stop on to the next worker
            return;
        }
        RealtimeScope realtime;
        for (std::uint64_t claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel);
             indexOf(claimed) < countOf(claimed);
             claimed = jobCursor.fetch_add(1, std::memory_order_acq_rel)) {
            job(jobContext, indexOf(claimed));
            jobsLeft.fetch_sub(1, std::memory_order_release);
        }
    }
}

} // namespace quenlar::engine
