// Mixer cost per track-block: N tracks, each playing a stereo clip through
// gain and pan into the main pair, 512 frames per block, mixed serially and on
// the mix worker pool, beside the memory-bandwidth floor (a copy of each clip's
// 512 stereo frames into its slot and a multiply-add of the slot into the main
// pair, over the same bytes).
//
// BM_MixerPoolAgainstOneThread/<frames>/<tracks> mixes the same session on one
// thread and on the pool (one thread per usable CPU: run it under
// `taskset -c 2,3` for two) in alternating rounds of blocks and reports the
// median µs per block of each and their ratio (pool / one thread). The plain
// variant mixes from the bench's own thread, of normal priority (as a test
// pump does), beside the pool's SCHED_FIFO workers: blocks come back to back,
// so it measures the pool keeping its workers awake between blocks and what a
// worker woken onto the caller's CPU costs (cpu_moves). The `RealtimeCaller`
// variants mix from a SCHED_FIFO 10 thread, as a device's audio thread does
// (below the workers' priority, so the kernel moves the caller, not the worker).
// The `EverySet` variants spread every set of two jobs or more, whatever the
// cost model would choose: what the hand-over itself costs or saves.
#include "engine/model/AudioAsset.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/platform/UsableCpus.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"
#include "engine/render/Mixer.h"
#include "engine/platform/RealtimeThread.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace quenlar::engine;

namespace {

constexpr std::int64_t kFrames = 512;
constexpr std::int64_t kClipFrames = 48000;

std::shared_ptr<GraphSnapshot> graphOf(int tracks) {
    auto g = std::make_shared<GraphSnapshot>();
    for (int t = 0; t < tracks; ++t) {
        auto asset = std::make_shared<AudioAsset>();
        asset->sampleRate = 48000.0;
        asset->channels.assign(2, std::vector<float>(kClipFrames));
        for (int c = 0; c < 2; ++c)
            for (std::int64_t f = 0; f < kClipFrames; ++f)
                asset->channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] =
                    0.1f * std::sin(0.001f * static_cast<float>((t + 1) * f + c));
        RenderTrack track;
        track.id = "t" + std::to_string(t);
        track.gain = 0.8f;
        track.pan = 0.1f;
        track.ramp = std::make_shared<FaderRamp>();
        RenderClip clip;
        clip.asset = asset;
        clip.lengthSamples = kClipFrames;
        track.clips.push_back(clip);
        g->tracks.push_back(std::move(track));
    }
    g->masterRamp = std::make_shared<FaderRamp>();
    g->keySlots.assign(static_cast<std::size_t>(tracks), -1);
    g->scratch = std::make_shared<MixScratch>(static_cast<std::size_t>(tracks) + 2);
    return g;
}

int mixingThreads() {
    return std::clamp(quenlar::engine::usableCpuCount(), 1, MixWorkerPool::kMaxWorkers + 1);
}

void runMixer(benchmark::State& state, MixWorkerPool* pool) {
    const int tracks = static_cast<int>(state.range(0));
    auto g = graphOf(tracks);
    std::vector<float> left(kFrames), right(kFrames);
    float* outs[2] = {left.data(), right.data()};
    std::vector<std::atomic<float>> meters(2 * static_cast<std::size_t>(tracks) + 2);
    std::int64_t position = 0;
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        mixBlock(*g, position, g->scratch->slotTable.data(), outs, 2, kFrames, meters.data(), nullptr, 0, false,
                 nullptr, pool, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(left.data());
        position = (position + kFrames) % (kClipFrames - kFrames);
    }
    state.counters["ns_per_track_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * tracks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["threads"] = pool != nullptr ? pool->workerCount() + 1 : 1;
}

void BM_MixerSerial(benchmark::State& state) { runMixer(state, nullptr); }

void BM_MixerPooled(benchmark::State& state) {
    MixWorkerPool pool(mixingThreads() - 1);
    runMixer(state, &pool);
}

// The floor: per track, copy 512 stereo frames of its clip into its slot, then
// add the slot, scaled, into the main pair.
void BM_BandwidthFloor(benchmark::State& state) {
    const int tracks = static_cast<int>(state.range(0));
    auto g = graphOf(tracks);
    std::vector<float> left(kFrames), right(kFrames);
    std::int64_t position = 0;
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (int t = 0; t < tracks; ++t) {
            const AudioAsset& a = *g->tracks[static_cast<std::size_t>(t)].clips[0].asset;
            float* const* slot = g->scratch->slotTable[static_cast<std::size_t>(t)];
            std::memcpy(slot[0], a.channel(0) + position, kFrames * sizeof(float));
            std::memcpy(slot[1], a.channel(1) + position, kFrames * sizeof(float));
            for (std::int64_t i = 0; i < kFrames; ++i) {
                left[static_cast<std::size_t>(i)] += 0.8f * slot[0][i];
                right[static_cast<std::size_t>(i)] += 0.8f * slot[1][i];
            }
        }
        benchmark::DoNotOptimize(left.data());
        position = (position + kFrames) % (kClipFrames - kFrames);
    }
    state.counters["ns_per_track_block"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * tracks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One session mixed block after block at `frames` per block: on one thread
// (pool null) or on the pool.
struct MixRun {
    MixRun(int tracks, std::int64_t frames)
        : g(graphOf(tracks)), frames(frames), left(static_cast<std::size_t>(frames)),
          right(static_cast<std::size_t>(frames)), meters(2 * static_cast<std::size_t>(tracks) + 2) {}

    // Mixes `blocks` blocks; returns the ns they took.
    std::int64_t mix(int blocks, MixWorkerPool* pool) {
        float* outs[2] = {left.data(), right.data()};
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b) {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            mixBlock(*g, position, g->scratch->slotTable.data(), outs, 2, frames, meters.data(), nullptr, 0, false,
                     nullptr, pool, nullptr, nullptr, 0);
            benchmark::DoNotOptimize(left.data());
            position = (position + frames) % (kClipFrames - frames);
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    std::shared_ptr<GraphSnapshot> g;
    std::int64_t frames;
    std::vector<float> left, right;
    std::vector<std::atomic<float>> meters;
    std::int64_t position = 0;
};

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

// Each iteration is one round: about 2 ms of blocks on one thread, then as
// many on the pool (the order alternating between rounds), each timed per block.
void poolAgainstOneThread(benchmark::State& state,
                          MixWorkerPool::Spread spread = MixWorkerPool::Spread::measured) {
    const std::int64_t frames = state.range(0);
    const int tracks = static_cast<int>(state.range(1));
    MixWorkerPool pool(mixingThreads() - 1, spread);
    // One session for both, so that both read the same memory.
    MixRun run(tracks, frames);
    MixRun& one = run;
    MixRun& pooled = run;
    // Warm both up (the pool measures its jobs first) and size a round.
    one.mix(200, nullptr);
    pooled.mix(200, &pool);
    const std::int64_t probe = one.mix(50, nullptr);
    const int blocks = static_cast<int>(std::clamp<std::int64_t>(2'000'000 * 50 / std::max<std::int64_t>(probe, 1), 5, 5000));
    std::vector<double> oneUs, poolUs;
    bool poolFirst = false;
    const std::uint64_t setsBefore = pool.parallelSets();
    const std::uint64_t wakesBefore = pool.wakeCalls();
    const std::uint64_t movesBefore = pool.cpuMoves();
    for (auto _ : state) {
        std::int64_t a = 0;
        std::int64_t b = 0;
        if (poolFirst) {
            b = pooled.mix(blocks, &pool);
            a = one.mix(blocks, nullptr);
        } else {
            a = one.mix(blocks, nullptr);
            b = pooled.mix(blocks, &pool);
        }
        poolFirst = !poolFirst;
        oneUs.push_back(1e-3 * static_cast<double>(a) / blocks);
        poolUs.push_back(1e-3 * static_cast<double>(b) / blocks);
    }
    // The two mixes must agree sample for sample.
    run.position = 0;
    run.mix(1, nullptr);
    const std::vector<float> left = run.left;
    const std::vector<float> right = run.right;
    run.position = 0;
    run.mix(1, &pool);
    if (left != run.left || right != run.right)
        state.SkipWithError("the pool's mix differs from one thread's");
    const double oneMedian = medianOf(oneUs);
    const double poolMedian = medianOf(poolUs);
    state.counters["one_thread_us"] = oneMedian;
    state.counters["pool_us"] = poolMedian;
    state.counters["ratio"] = oneMedian > 0.0 ? poolMedian / oneMedian : 0.0;
    state.counters["threads"] = pool.workerCount() + 1;
    const std::uint64_t spreadSets = pool.parallelSets() - setsBefore;
    state.counters["wake_calls_per_spread_set"] =
        static_cast<double>(pool.wakeCalls() - wakesBefore) / static_cast<double>(std::max<std::uint64_t>(1, spreadSets));
    state.counters["cpu_moves"] = static_cast<double>(pool.cpuMoves() - movesBefore);
    // Sets spread per block (a block has up to two: the tracks, then their sum).
    state.counters["spread_per_block"] =
        static_cast<double>(spreadSets) / static_cast<double>(std::max<std::size_t>(1, poolUs.size()) * blocks);
}

void BM_MixerPoolAgainstOneThread(benchmark::State& state) { poolAgainstOneThread(state); }

void BM_MixerPoolEverySetAgainstOneThread(benchmark::State& state) {
    poolAgainstOneThread(state, MixWorkerPool::Spread::everyWorker);
}

void BM_MixerPoolAgainstOneThreadRealtimeCaller(benchmark::State& state) {
    std::thread caller([&] {
        if (!RealtimeThread::promoteCurrentThread(10)) {
            state.SkipWithError("real-time scheduling refused");
            for (auto _ : state) {
            }
            return;
        }
        poolAgainstOneThread(state);
    });
    caller.join();
}

void frameAndTrackCounts(benchmark::internal::Benchmark* b) {
    for (std::int64_t frames : {64, 512, 4096})
        for (std::int64_t tracks : {2, 8, 32, 64})
            b->Args({frames, tracks});
}

} // namespace

BENCHMARK(BM_MixerPoolAgainstOneThread)->Apply(frameAndTrackCounts)->Iterations(21)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerPoolEverySetAgainstOneThread)
    ->Apply(frameAndTrackCounts)
    ->Iterations(21)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerPoolAgainstOneThreadRealtimeCaller)
    ->Apply(frameAndTrackCounts)
    ->Iterations(21)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerSerial)->RangeMultiplier(4)->Range(1, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerPooled)->RangeMultiplier(4)->Range(1, 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BandwidthFloor)->RangeMultiplier(4)->Range(1, 1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
