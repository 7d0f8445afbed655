// Built with QUENLAR_RT_CHECKS: proves that the pool and the block path's
// snapshot hand-over neither allocate nor wait on a lock, and that the checker
// catches jobs that do.
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace rtcheck = quenlar::engine::rtcheck;
using quenlar::engine::GraphHolder;
using quenlar::engine::GraphSnapshot;
using quenlar::engine::MixWorkerPool;
using quenlar::engine::RealtimeScope;

namespace {

constexpr int kJobs = 64;

struct Work {
    std::vector<float> out = std::vector<float>(kJobs, 0.0f);
    std::mutex mutex;
    std::atomic<int> done{0};
};

void cleanJob(void* context, int index) {
    auto* work = static_cast<Work*>(context);
    float acc = 0.0f;
    for (int k = 0; k < 256; ++k)
        acc += static_cast<float>(k * index) * 0.5f;
    work->out[static_cast<std::size_t>(index)] = acc;
    work->done.fetch_add(1, std::memory_order_relaxed);
}

// Deliberately breaks the rules: one heap buffer per job.
void allocatingJob(void* context, int index) {
    auto* work = static_cast<Work*>(context);
    std::vector<float> temp(512, static_cast<float>(index));
    work->out[static_cast<std::size_t>(index)] = temp[static_cast<std::size_t>(index)];
    work->done.fetch_add(1, std::memory_order_relaxed);
}

// Deliberately breaks the rules: a mutex per job.
void lockingJob(void* context, int index) {
    auto* work = static_cast<Work*>(context);
    std::lock_guard<std::mutex> lock(work->mutex);
    work->out[static_cast<std::size_t>(index)] = 1.0f;
    work->done.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

TEST(RealtimeRules, PoolJobSetsNeitherAllocateNorLock) {
    MixWorkerPool pool(7);
    Work work;
    rtcheck::reset();
    for (int round = 0; round < 200; ++round)
        pool.run(kJobs, cleanJob, &work);
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(work.done.load(), 200 * kJobs);
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
}

TEST(RealtimeRules, AllocatingJobsAreCaughtOnCallerAndWorkers) {
    for (int workers : {0, 7}) {
        MixWorkerPool pool(workers);
        Work work;
        rtcheck::reset();
        pool.run(kJobs, allocatingJob, &work);
        const rtcheck::Counts c = rtcheck::counts();
        EXPECT_EQ(work.done.load(), kJobs);
        EXPECT_GE(c.allocations, kJobs) << workers << " workers";
        EXPECT_GE(c.frees, kJobs) << workers << " workers";
    }
}

TEST(RealtimeRules, LockingJobsAreCaught) {
    MixWorkerPool pool(7);
    Work work;
    rtcheck::reset();
    pool.run(kJobs, lockingJob, &work);
    EXPECT_EQ(work.done.load(), kJobs);
    EXPECT_GE(rtcheck::counts().lockWaits, kJobs);
}

TEST(RealtimeRules, OnlyRealtimeStretchesAreCounted) {
    rtcheck::reset();
    auto outside = std::make_unique<std::vector<float>>(1024);
    std::mutex m;
    { std::lock_guard<std::mutex> lock(m); }
    outside.reset();
    EXPECT_EQ(rtcheck::counts().total(), 0);
}

TEST(RealtimeRules, SnapshotHandOverOnTheBlockPathIsClean) {
    GraphHolder holder;
    for (int i = 0; i < 100; ++i) {
        rtcheck::reset();
        float gain = 0.0f;
        {
            RealtimeScope block;
            gain = holder.acquire().masterGain;
            holder.withdrawMark(); // as at the end of a test pump
        }
        EXPECT_EQ(rtcheck::counts().total(), 0);
        EXPECT_EQ(gain, i == 0 ? 1.0f : static_cast<float>(i));
        // Publishing and freeing happen on the control thread, outside the block.
        auto next = std::make_shared<GraphSnapshot>();
        next->masterGain = static_cast<float>(i + 1);
        holder.publish(std::move(next));
        EXPECT_EQ(holder.retiredCount(), 0u);
    }
}
