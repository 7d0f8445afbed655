// 32 stereo tracks x 60 s at 44.1 kHz, already in memory: a plain summing loop
// (the floor of any mixer), the offline mixer on the same data in 512-sample
// blocks, and the mixer with an eq and a compressor on every track, serially
// and with 1..all mix threads.
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace quenlar::engine;

namespace {

// Times the mixing of 32 synthetic stereo tracks, one minute each, held in memory: a hand-written
// loop that sums them block by block, and the OfflineMixer rendering the same graph, with or
// without inserts, using a pool of threads minus one workers. Both read the one lazily built clip
// list. Each iteration renders the whole minute, so x_realtime, 60 s per iteration taken as a
// rate, says how many times faster than real time it ran.
constexpr int kTracks = 32;
constexpr double kRate = 44100.0;
// 2,646,000 frames: 5,168 blocks of 512, the last one short.
constexpr std::int64_t kFrames = 60 * 44100;
constexpr int kBlock = 512;

const std::vector<std::shared_ptr<const AudioAsset>>& assets() {
    // Built on the first call only (function-local static); later calls return the same list.
    // Track t plays 200 + 10t Hz (track 31: 510 Hz), sine left and cosine right, at 0.1 amplitude.
    static const auto made = [] {
        std::vector<std::shared_ptr<const AudioAsset>> list;
        for (int t = 0; t < kTracks; ++t) {
            auto asset = std::make_shared<AudioAsset>();
            asset->sampleRate = kRate;
            asset->channels.assign(2, std::vector<float>(static_cast<std::size_t>(kFrames)));
            const double w = 2.0 * 3.141592653589793 * (200.0 + 10.0 * t) / kRate;
            for (std::int64_t i = 0; i < kFrames; ++i) {
                asset->channels[0][static_cast<std::size_t>(i)] = static_cast<float>(0.1 * std::sin(w * i));
                asset->channels[1][static_cast<std::size_t>(i)] = static_cast<float>(0.1 * std::cos(w * i));
            }
            list.push_back(std::move(asset));
        }
        return list;
    }();
    return made;
}

// Each call makes a new graph. With effects, each track gets an eq, then a compressor, prepared
// for up to 8192 frames and reset. insertKeySources gets one -1 per insert, and keySlots one -1
// per track.
std::shared_ptr<const GraphSnapshot> graph(bool effects) {
    auto g = std::make_shared<GraphSnapshot>();
    g->masterRamp = std::make_shared<FaderRamp>();
    for (int t = 0; t < kTracks; ++t) {
        RenderTrack& track = g->tracks.emplace_back();
        track.id = "t" + std::to_string(t);
        track.ramp = std::make_shared<FaderRamp>();
        // With 1/32 per track, 32 tones of amplitude 0.1 sum to at most 0.1.
        track.gain = 1.0f / kTracks;
        RenderClip& clip = track.clips.emplace_back();
        clip.asset = assets()[static_cast<std::size_t>(t)];
        clip.lengthSamples = kFrames;
        if (effects)
            for (const char* type : {"eq", "compressor"}) {
                std::shared_ptr<IDsp> dsp = createDsp(type);
                dsp->prepare(kRate, 8192);
                dsp->reset();
                track.inserts.push_back(std::move(dsp));
                track.insertKeySources.push_back(-1);
            }
    }
    g->keySlots.assign(g->tracks.size(), -1);
    return g;
}

void PlainSumFloor(benchmark::State& state) {
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        for (std::int64_t at = 0; at < kFrames; at += kBlock) {
            // The last block takes what is left: 2,646,000 − 5,167 × 512 = 496 frames.
            const int n = static_cast<int>(std::min<std::int64_t>(kBlock, kFrames - at));
            std::fill(left.begin(), left.begin() + n, 0.0f);
            std::fill(right.begin(), right.begin() + n, 0.0f);
            for (const auto& asset : assets()) {
                const float* l = asset->channels[0].data() + at;
                const float* r = asset->channels[1].data() + at;
                for (int i = 0; i < n; ++i) {
                    left[static_cast<std::size_t>(i)] += l[i] * (1.0f / kTracks);
                    right[static_cast<std::size_t>(i)] += r[i] * (1.0f / kTracks);
                }
            }
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

// state.range(0): mix threads (1 = the calling thread alone); range(1): eq + compressor per track.
void OfflineMix(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool effects = state.range(1) != 0;
    // The calling thread counts as one of the threads, so threads = 1 makes a pool of zero
    // workers.
    auto pool = std::make_unique<MixWorkerPool>(threads - 1, false);
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        // The graph and mixer are rebuilt each iteration, untimed, so every render starts at frame
        // 0 with fresh inserts.
        state.PauseTiming();
        OfflineMixer mixer(graph(effects), kBlock, pool.get());
        state.ResumeTiming();
        mixer.startRange(0, kFrames);
        while (mixer.next(left.data(), right.data()) > 0)
            benchmark::DoNotOptimize(left.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    // The pool's count runs across all iterations; kAvgIterations turns it into sets per render.
    state.counters["spread_sets"] = benchmark::Counter(static_cast<double>(pool->parallelSets()),
                                                       benchmark::Counter::kAvgIterations);
}

void threadCounts(benchmark::internal::Benchmark* b) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    b->Args({1, 0});
    b->Args({cores, 0});
    // On 12 cores, this registers 1, 2, 4 and 8; 12 & 11 is 8, not 0, so 12 is added below.
    for (int t = 1; t <= cores; t *= 2)
        b->Args({t, 1});
    if ((cores & (cores - 1)) != 0)
        b->Args({cores, 1});
}

} // namespace

BENCHMARK(PlainSumFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
// Timed by wall clock, because the pool's workers do part of the mix on other threads.
BENCHMARK(OfflineMix)->Apply(threadCounts)->ArgNames({"threads", "effects"})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
