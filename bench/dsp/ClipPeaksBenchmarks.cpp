// Clip peaks of a 60 s stereo clip at 48 kHz in 4,096 slices: the engine's slice
// scan (slicePeaks, as "session.getClipPeaks" runs it) beside a plain C loop that
// computes the same minima and maxima one frame at a time.

#include "engine/offline/ClipPeaks.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// 60 s at 48 kHz is 2,880,000 frames per channel.
constexpr std::int64_t kFrames = 48000 * 60;
constexpr std::int64_t kBuckets = 4096;

struct Clip {
    std::vector<float> left, right;
    Clip() : left(kFrames), right(kFrames) {
        std::uint32_t u = 7;
        for (std::int64_t i = 0; i < kFrames; ++i) {
            u = u * 1664525u + 1013904223u;
            // u / 2^31 - 1 maps the generator into [-1, 1), scaled to ±0.05. The right channel
            // subtracts the noise, so the mono mean cancels it.
            const float noise = (static_cast<float>(u) / 2147483648.0f - 1.0f) * 0.05f;
            left[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 220 / 48000.0)) + noise;
            right[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 331 / 48000.0)) - noise;
        }
    }
};

// Built once and shared by both benches, so generating the clip is never timed.
const Clip& clip() {
    static const Clip c;
    return c;
}

// Floor of b * 703.125 frames, so slices hold 703 or 704 frames, and sliceStart(4096) equals
// kFrames, so the last slice ends exactly at the clip end.
std::int64_t sliceStart(std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<double>(kFrames) / kBuckets * static_cast<double>(b));
}

void benchSlicePeaks(benchmark::State& state) {
    const Clip& c = clip();
    const float* channels[2] = {c.left.data(), c.right.data()};
    for (auto _ : state) {
        float total = 0.0f;
        for (std::int64_t b = 0; b < kBuckets; ++b) {
            const quenlar::engine::SlicePeaks p =
                quenlar::engine::slicePeaks(channels, 2, sliceStart(b), sliceStart(b + 1));
            // Mixing several fields into total keeps them from being optimised away. The plain
            // loop uses the same formula, so the two benches do comparable work.
            total += p.monoHigh - p.monoLow + p.high[0] - p.low[1];
        }
        benchmark::DoNotOptimize(total);
    }
}

void benchPlainLoop(benchmark::State& state) {
    const Clip& c = clip();
    const float* l = c.left.data();
    const float* r = c.right.data();
    for (auto _ : state) {
        float total = 0.0f;
        for (std::int64_t b = 0; b < kBuckets; ++b) {
            // Extremes start at zero, so a slice whose samples are all positive still reports a
            // low of 0.
            float monoLow = 0, monoHigh = 0, lowL = 0, highL = 0, lowR = 0, highR = 0;
            for (std::int64_t i = sliceStart(b), end = sliceStart(b + 1); i < end; ++i) {
                const float m = (l[i] + r[i]) / 2.0f;
                monoLow = m < monoLow ? m : monoLow;
                monoHigh = m > monoHigh ? m : monoHigh;
                lowL = l[i] < lowL ? l[i] : lowL;
                highL = l[i] > highL ? l[i] : highL;
                lowR = r[i] < lowR ? r[i] : lowR;
                highR = r[i] > highR ? r[i] : highR;
            }
            total += monoHigh - monoLow + highL - lowR;
        }
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

BENCHMARK(benchSlicePeaks)->Unit(benchmark::kMillisecond);
BENCHMARK(benchPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
