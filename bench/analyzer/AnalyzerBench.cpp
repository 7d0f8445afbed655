// Speed of the mix measurement beside libebur128, both measuring the same
// 30 seconds of 48 kHz stereo pink noise held in memory as interleaved
// 32-bit floats (the form the mixer delivers). libebur128 runs twice: with
// integrated loudness alone, and with loudness range and true peak as well,
// which is nearer to what the measurement computes (it also keeps RMS,
// correlation, width and eight bands). Reported per second of audio measured.

#include "engine/analyzer/Measurer.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <random>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
constexpr std::size_t kFrames = 30 * kRate;

const std::vector<float>& testSignal() {
    static const std::vector<float> interleaved = [] {
        std::vector<float> out(2 * kFrames);
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> white(-1.0, 1.0);
        for (int channel = 0; channel < 2; ++channel) {
            double b0 = 0.0, b1 = 0.0, b2 = 0.0;
            for (std::size_t i = 0; i < kFrames; ++i) {
                const double w = white(rng);
                b0 = 0.99765 * b0 + w * 0.0990460;
                b1 = 0.96300 * b1 + w * 0.2965164;
                b2 = 0.57000 * b2 + w * 1.0526913;
                out[2 * i + channel] = static_cast<float>(0.05 * (b0 + b1 + b2 + w * 0.1848));
            }
        }
        return out;
    }();
    return interleaved;
}

void Measurer_AllMetrics(benchmark::State& state) {
    const std::vector<float>& signal = testSignal();
    for (auto _ : state) {
        quenlar::engine::Measurer measurer(kRate);
        for (std::size_t i = 0; i < kFrames; ++i)
            measurer.push(signal[2 * i], signal[2 * i + 1]);
        measurer.finish();
        benchmark::DoNotOptimize(measurer.metrics());
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Ebur128(benchmark::State& state, int mode) {
    const std::vector<float>& signal = testSignal();
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kRate, mode);
        ebur128_add_frames_float(st, signal.data(), kFrames);
        double value = 0.0;
        ebur128_loudness_global(st, &value);
        if (mode & EBUR128_MODE_LRA)
            ebur128_loudness_range(st, &value);
        if ((mode & EBUR128_MODE_TRUE_PEAK) == EBUR128_MODE_TRUE_PEAK)
            ebur128_true_peak(st, 0, &value);
        benchmark::DoNotOptimize(value);
        ebur128_destroy(&st);
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Ebur128_Integrated(benchmark::State& state) {
    Ebur128(state, EBUR128_MODE_I);
}

void Ebur128_IntegratedRangeTruePeak(benchmark::State& state) {
    Ebur128(state, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
}

} // namespace

BENCHMARK(Measurer_AllMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(Ebur128_Integrated)->Unit(benchmark::kMillisecond);
BENCHMARK(Ebur128_IntegratedRangeTruePeak)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
