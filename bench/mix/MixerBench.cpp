// Mixer cost per track-block: N tracks, each playing a stereo clip through
// gain and pan into the main pair, 512 frames per block, mixed serially and on
// the mix worker pool, beside the memory-bandwidth floor (a copy of each clip's
// 512 stereo frames into its slot and a multiply-add of the slot into the main
// pair, over the same bytes).
#include "engine/model/AudioAsset.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/platform/UsableCpus.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"
#include "engine/render/Mixer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

} // namespace

BENCHMARK(BM_MixerSerial)->RangeMultiplier(4)->Range(1, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerPooled)->RangeMultiplier(4)->Range(1, 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BandwidthFloor)->RangeMultiplier(4)->Range(1, 1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
