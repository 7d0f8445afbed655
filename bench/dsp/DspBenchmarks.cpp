// Processing cost of every built-in processor: 512-frame stereo blocks at 48 kHz
// with default parameters, reported as time per frame (one stereo sample) in the
// "per_frame" counter.
// Each iteration refills the block from a fixed test signal (also timed alone as
// "copy_only") so that no processor runs on its own decaying output.

#include "engine/dsp/DspFactory.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quenlar::engine::IDsp;
using quenlar::engine::MidiEventCompact;

constexpr int kFrames = 512;
constexpr double kRate = 48000.0;
constexpr int kSourceBlocks = 64; // the signal cycles through 64 different blocks

// Music-like test signal: two tones plus quiet noise, about -6 dBFS peak.
struct Signal {
    std::vector<float> left, right;
    Signal() : left(kFrames * kSourceBlocks), right(kFrames * kSourceBlocks) {
        std::uint32_t u = 7;
        for (int i = 0; i < kFrames * kSourceBlocks; ++i) {
            u = u * 1664525u + 1013904223u;
            const float noise = (static_cast<float>(u) / 2147483648.0f - 1.0f) * 0.05f;
            left[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 220 / kRate)) + noise;
            right[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 331 / kRate)) - noise;
        }
    }
};

const Signal& signal() {
    static const Signal s;
    return s;
}

void setPerFrameCounter(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
    // Seconds per frame; the console prints it with an SI prefix ("4.8n" is 4.8 ns).
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void benchCopyOnly(benchmark::State& state) {
    const Signal& s = signal();
    std::vector<float> l(kFrames), r(kFrames);
    int block = 0;
    for (auto _ : state) {
        std::memcpy(l.data(), s.left.data() + block * kFrames, sizeof(float) * kFrames);
        std::memcpy(r.data(), s.right.data() + block * kFrames, sizeof(float) * kFrames);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
        block = (block + 1) % kSourceBlocks;
    }
    setPerFrameCounter(state);
}

void benchProcessor(benchmark::State& state, const std::string& type) {
    std::shared_ptr<IDsp> dsp = quenlar::engine::createDsp(type);
    dsp->prepare(kRate, 8192);
    dsp->reset();
    const Signal& s = signal();
    std::vector<float> l(kFrames), r(kFrames);
    float* channels[2] = {l.data(), r.data()};
    // Instruments get a chord at the start of every 8th block and its release 4 blocks later.
    MidiEventCompact chordOn[3], chordOff[3];
    const int notes[3] = {48, 55, 64};
    for (int n = 0; n < 3; ++n) {
        chordOn[n] = {0, 1, static_cast<std::uint8_t>(notes[n]), 100, 0};
        chordOff[n] = {0, 0, static_cast<std::uint8_t>(notes[n]), 0, 0};
    }
    const bool instrument = dsp->isInstrument();
    int block = 0;
    for (auto _ : state) {
        std::memcpy(l.data(), s.left.data() + block * kFrames, sizeof(float) * kFrames);
        std::memcpy(r.data(), s.right.data() + block * kFrames, sizeof(float) * kFrames);
        if (instrument) {
            const MidiEventCompact* events = block % 8 == 0 ? chordOn : block % 8 == 4 ? chordOff : nullptr;
            dsp->processMidi(channels, 2, kFrames, events, events != nullptr ? 3 : 0);
        } else {
            dsp->process(channels, 2, kFrames);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::ClobberMemory();
        block = (block + 1) % kSourceBlocks;
    }
    setPerFrameCounter(state);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("copy_only", benchCopyOnly);
    for (const char* type : quenlar::engine::kBuiltInDspTypes)
        benchmark::RegisterBenchmark(type, [type](benchmark::State& state) { benchProcessor(state, type); });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
