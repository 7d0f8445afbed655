// Voices per core of each built-in instrument: 256-frame stereo blocks at
// 48 kHz with default parameters, every voice of the run sounding all the time.
//
// Each benchmark plays `voices` notes and measures the block time; the
// "voices_per_core" counter is voices x (audio time rendered / CPU time spent),
// the number of such voices one core renders in real time. Every 16 blocks
// (85 ms) the instrument is reset and the notes struck again, so that decaying
// sounds (keys, pluck, drum hits) never fall silent or end; the reset is timed
// with the blocks. The bass is monophonic: one voice per instance.

#include "engine/dsp/DspFactory.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using quenlar::engine::IDsp;
using quenlar::engine::MidiEventCompact;

constexpr int kFrames = 256;
constexpr double kRate = 48000.0;
constexpr int kRestrikeBlocks = 16;

// Notes of a run: spread over the keyboard; drum notes with sounds longer than 85 ms.
std::vector<MidiEventCompact> strike(const std::string& type, int voices) {
    static constexpr std::uint8_t kDrumNotes[] = {36, 38, 39, 41, 46, 49, 43, 57};
    std::vector<MidiEventCompact> events;
    for (int v = 0; v < voices; ++v) {
        const std::uint8_t note =
            type == "drumkit" ? kDrumNotes[v % 8] : static_cast<std::uint8_t>(36 + (v * 5) % 48);
        events.push_back({0, 1, note, 100, 0});
    }
    return events;
}

void benchVoices(benchmark::State& state, const std::string& type) {
    const int voices = static_cast<int>(state.range(0));
    std::shared_ptr<IDsp> dsp = quenlar::engine::createDsp(type);
    dsp->prepare(kRate, 8192);
    dsp->reset();
    const std::vector<MidiEventCompact> notes = strike(type, voices);
    std::vector<float> l(kFrames), r(kFrames);
    float* channels[2] = {l.data(), r.data()};
    int block = 0;
    for (auto _ : state) {
        if (block == 0) {
            dsp->reset();
            dsp->processMidi(channels, 2, kFrames, notes.data(), static_cast<int>(notes.size()));
        } else {
            dsp->processMidi(channels, 2, kFrames, nullptr, 0);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::ClobberMemory();
        block = (block + 1) % kRestrikeBlocks;
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * kFrames / kRate;
    // kIsRate divides by the CPU time of the run: audio seconds per CPU second, times the voices.
    state.counters["voices_per_core"] = benchmark::Counter(audioSeconds * voices, benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char** argv) {
    struct Instrument {
        const char* type;
        std::vector<std::int64_t> voiceCounts;
    };
    const Instrument instruments[] = {
        {"synth", {1, 16}}, {"keys", {1, 16}}, {"pad", {1, 8}},
        {"bass", {1}},      {"pluck", {1, 8}}, {"drumkit", {1, 8}},
    };
    for (const Instrument& instrument : instruments) {
        const std::string type = instrument.type;
        auto* b = benchmark::RegisterBenchmark(type.c_str(),
                                               [type](benchmark::State& state) { benchVoices(state, type); });
        for (std::int64_t v : instrument.voiceCounts)
            b->Arg(v);
        b->ArgName("voices");
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
