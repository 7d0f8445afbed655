// Fork-join overhead of the mix worker pool beside an OpenMP parallel for with
// the same number of threads, for job sets of 8 to 256 trivial jobs. The pool
// runs with every worker taking part in every set (what a fork-join costs) and
// as the engine runs it, choosing helpers from the measured cost (trivial jobs
// then stay on the caller). Compare with --benchmark_enable_random_interleaving=true.
// BM_PlainLoop / BM_PoolKeepsOnCaller: what the cost model adds to a set of a
// few µs that it keeps on the caller.
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/platform/UsableCpus.h"
#include "engine/platform/RealtimeThread.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <thread>
#include <vector>

using quenlar::engine::MixWorkerPool;
using quenlar::engine::RealtimeThread;

namespace {

int mixingThreads() {
    return std::clamp(quenlar::engine::usableCpuCount(), 1, MixWorkerPool::kMaxWorkers + 1);
}

struct Slots {
    std::vector<int> values = std::vector<int>(256 * 16, 0); // one cache line apart
};

void trivialJob(void* context, int index) {
    static_cast<Slots*>(context)->values[static_cast<std::size_t>(index) * 16] += index;
}

void runPool(benchmark::State& state, MixWorkerPool::Spread spread) {
    const int jobs = static_cast<int>(state.range(0));
    MixWorkerPool pool(mixingThreads() - 1, spread);
    Slots slots;
    for (auto _ : state) {
        pool.run(jobs, trivialJob, &slots);
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = pool.workerCount() + 1;
    state.counters["spread_share"] = static_cast<double>(pool.parallelSets()) / static_cast<double>(state.iterations());
}

void BM_PoolForkJoin(benchmark::State& state) { runPool(state, MixWorkerPool::Spread::everyWorker); }

void BM_PoolMeasured(benchmark::State& state) { runPool(state, MixWorkerPool::Spread::measured); }

// The same with the caller at a low SCHED_FIFO priority, as an audio server's
// client thread runs; skipped where real-time scheduling is refused.
void BM_PoolForkJoinRealtimeCaller(benchmark::State& state) {
    std::thread caller([&] {
        if (!RealtimeThread::promoteCurrentThread(10)) {
            state.SkipWithError("real-time scheduling refused");
            for (auto _ : state) {
            }
            return;
        }
        BM_PoolForkJoin(state);
    });
    caller.join();
}

void BM_OpenMpParallelFor(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int threads = mixingThreads();
    Slots slots;
    for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (int i = 0; i < jobs; ++i)
            trivialJob(&slots, i);
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
}

// The same with the caller at SCHED_FIFO 10 and OpenMP's threads at the mix
// workers' priority, as the pool's workers run: the fair comparison on a busy
// machine. Skipped where real-time scheduling is refused.
void BM_OpenMpParallelForRealtime(benchmark::State& state) {
    std::thread caller([&] {
        bool granted = RealtimeThread::promoteCurrentThread(10);
        const int threads = mixingThreads();
#pragma omp parallel num_threads(threads) reduction(&& : granted)
        granted = granted && (omp_get_thread_num() == 0 ||
                              RealtimeThread::promoteCurrentThread(RealtimeThread::mixWorkerPriority()));
        if (!granted) {
            state.SkipWithError("real-time scheduling refused");
            for (auto _ : state) {
            }
            return;
        }
        BM_OpenMpParallelFor(state);
    });
    caller.join();
}

} // namespace

BENCHMARK(BM_PoolForkJoin)->RangeMultiplier(2)->Range(8, 256)->UseRealTime();
BENCHMARK(BM_PoolMeasured)->RangeMultiplier(2)->Range(8, 256)->UseRealTime();
BENCHMARK(BM_PoolForkJoinRealtimeCaller)->RangeMultiplier(2)->Range(8, 256)->UseRealTime();
BENCHMARK(BM_OpenMpParallelFor)->RangeMultiplier(2)->Range(8, 256)->UseRealTime();
BENCHMARK(BM_OpenMpParallelForRealtime)->RangeMultiplier(2)->Range(8, 256)->UseRealTime();
// 32 jobs of about 180 ns, which helpers would not make faster: a plain loop
// beside the pool's run() of the same set, which keeps it on the caller. The
// difference is what the cost model costs such a set.
void workJob(void* context, int index) {
    auto& slots = *static_cast<Slots*>(context);
    int v = slots.values[static_cast<std::size_t>(index) * 16];
    for (int i = 0; i < 300; ++i) {
        v = v * 3 + i;
        benchmark::DoNotOptimize(v);
    }
    slots.values[static_cast<std::size_t>(index) * 16] = v;
}

void BM_PlainLoop(benchmark::State& state) {
    Slots slots;
    for (auto _ : state) {
        for (int i = 0; i < 32; ++i)
            workJob(&slots, i);
        benchmark::ClobberMemory();
    }
}

void BM_PoolKeepsOnCaller(benchmark::State& state) {
    MixWorkerPool pool(mixingThreads() - 1, MixWorkerPool::Spread::measured);
    Slots slots;
    for (auto _ : state) {
        pool.run(32, workJob, &slots);
        benchmark::ClobberMemory();
    }
    state.counters["spread_share"] = static_cast<double>(pool.parallelSets()) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PlainLoop);
BENCHMARK(BM_PoolKeepsOnCaller);
BENCHMARK_MAIN();
