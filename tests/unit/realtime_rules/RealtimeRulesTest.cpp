// Built with QUENLAR_RT_CHECKS: proves that the pool, the block path's
// snapshot hand-over and the built-in processors played from a snapshot neither
// allocate nor wait on a lock, and that the checker catches code that does.
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

namespace rtcheck = quenlar::engine::rtcheck;
using quenlar::engine::GraphHolder;
using quenlar::engine::GraphSnapshot;
using quenlar::engine::MixWorkerPool;
using quenlar::engine::RealtimeScope;
using Spread = quenlar::engine::MixWorkerPool::Spread;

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
    // Both ways of choosing helpers: by measured cost (clock readings, serial
    // sets, counted wakes) and every worker for every set.
    for (const Spread spread : {Spread::measured, Spread::everyWorker}) {
        MixWorkerPool pool(7, spread);
        Work work;
        rtcheck::reset();
        for (int round = 0; round < 200; ++round)
            pool.run(kJobs, cleanJob, &work, round % 2);
        const rtcheck::Counts c = rtcheck::counts();
        EXPECT_EQ(work.done.load(), 200 * kJobs);
        EXPECT_EQ(c.allocations, 0);
        EXPECT_EQ(c.frees, 0);
        EXPECT_EQ(c.lockWaits, 0);
    }
}

TEST(RealtimeRules, AllocatingJobsAreCaughtOnCallerAndWorkers) {
    for (int workers : {0, 7}) {
        MixWorkerPool pool(workers, Spread::everyWorker);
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
    MixWorkerPool pool(7, Spread::everyWorker);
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

namespace {

using quenlar::engine::IDsp;
using quenlar::engine::json;

// Breaks the rules on purpose: a heap buffer in every process call.
class AllocatingDsp final : public IDsp {
public:
    const char* type() const override { return "allocating"; }
    void prepare(double, int) override {}
    void process(float* const* channels, int numChannels, int numSamples) override {
        std::vector<float> copy(channels[0], channels[0] + numSamples);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                channels[c][i] = copy[static_cast<std::size_t>(i)] * 0.5f;
    }
    void reset() override {}
    bool setParam(const std::string&, float) override { return false; }
    json params() const override { return json::object(); }
};

constexpr int kBlock = 256;

// One track's work in a block: its own stereo buffer and its snapshot chain.
struct ChainJobs {
    const GraphSnapshot* graph = nullptr;
    std::vector<std::array<std::vector<float>, 2>> buffers;

    static void run(void* context, int index) {
        auto* self = static_cast<ChainJobs*>(context);
        auto& buffer = self->buffers[static_cast<std::size_t>(index)];
        float* channels[2] = {buffer[0].data(), buffer[1].data()};
        for (int i = 0; i < kBlock; ++i)
            channels[0][i] = channels[1][i] = static_cast<float>(std::sin(0.05 * i));
        for (const auto& dsp : self->graph->tracks[static_cast<std::size_t>(index)].inserts)
            dsp->process(channels, 2, kBlock);
    }
};

// A graph of one track per built-in type, each playing that processor, and
// optionally one more track whose chain holds `extra`.
std::shared_ptr<GraphSnapshot> graphOfBuiltIns(const std::shared_ptr<IDsp>& extra) {
    auto graph = std::make_shared<GraphSnapshot>();
    for (const char* type : quenlar::engine::kBuiltInDspTypes) {
        std::shared_ptr<IDsp> dsp = quenlar::engine::createDsp(type);
        dsp->prepare(48000.0, 8192);
        dsp->reset();
        graph->tracks.emplace_back().inserts.push_back(std::move(dsp));
    }
    if (extra)
        graph->tracks.emplace_back().inserts.push_back(extra);
    return graph;
}

// Plays `blocks` blocks of the holder's graph on the pool, as the block path
// does, and returns what the checker counted.
rtcheck::Counts playBlocks(GraphHolder& holder, MixWorkerPool& pool, int blocks) {
    ChainJobs jobs;
    jobs.buffers.resize(64);
    for (auto& buffer : jobs.buffers)
        for (auto& channel : buffer)
            channel.assign(kBlock, 0.0f);
    rtcheck::reset();
    for (int b = 0; b < blocks; ++b) {
        RealtimeScope block;
        jobs.graph = &holder.acquire();
        pool.run(static_cast<int>(jobs.graph->tracks.size()), ChainJobs::run, &jobs);
    }
    const rtcheck::Counts c = rtcheck::counts();
    holder.withdrawMark();
    return c;
}

} // namespace

TEST(RealtimeRules, BuiltInProcessorsPlayedFromASnapshotAreClean) {
    MixWorkerPool pool(3, Spread::everyWorker);
    GraphHolder holder(graphOfBuiltIns(nullptr));
    const rtcheck::Counts c = playBlocks(holder, pool, 50);
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
}

TEST(RealtimeRules, AnAllocatingProcessorIsCaughtOnTheBlockPath) {
    for (int workers : {0, 3}) {
        MixWorkerPool pool(workers, Spread::everyWorker);
        GraphHolder holder(graphOfBuiltIns(std::make_shared<AllocatingDsp>()));
        const rtcheck::Counts c = playBlocks(holder, pool, 10);
        EXPECT_GE(c.allocations, 10) << workers << " workers";
        EXPECT_GE(c.frees, 10) << workers << " workers";
    }
}
