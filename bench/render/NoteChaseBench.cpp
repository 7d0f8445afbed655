// What an offline job that starts late works out before its first block:
// which notes of a track still sound at its start (noteReplayTo), 9:30 into
// ten minutes of chords of one to four notes every 40 to 160 ms, each note
// 20 ms to 1.5 s long (a fixed seed), for the built-in polyphonic instruments
// and the drum kit at their defaults and with their longest envelopes.
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/render/NoteReplay.h"
#include "engine/render/RenderTrack.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

using namespace quenlar::engine;

namespace {

constexpr double kRate = 44100.0;
constexpr std::int64_t kSong = 600 * 44100;
constexpr std::int64_t kLate = 570 * 44100;

std::vector<TimedMidiEvent> variedSong(bool drums) {
    std::mt19937 rng(81);
    const auto between = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    const int kit[] = {36, 37, 38, 42, 46, 49, 51, 60};
    std::vector<TimedMidiEvent> events;
    for (std::int64_t at = 0; at < kSong - 2 * 44100; at += between(1764, 7056)) {
        for (std::int64_t k = between(1, 4); k > 0; --k) {
            const auto pitch = static_cast<std::uint8_t>(drums ? kit[between(0, 7)] : between(36, 90));
            const std::int64_t length = between(882, 66150);
            events.push_back({at, true, pitch, static_cast<std::uint8_t>(between(30, 127)), false});
            events.push_back({at + length, false, pitch, 0, false});
        }
    }
    std::stable_sort(events.begin(), events.end(), TimedMidiEvent::before);
    return events;
}

// The pad's worst case: voices that often live to the end of their long
// releases (chords of four to eight notes every 5 to 12 s), each released at
// another level inside its attack, so that the note-ons often come where a
// release's bounds cannot tell whether it has ended.
std::vector<TimedMidiEvent> sparseChords() {
    std::mt19937 rng(81);
    const auto between = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    std::vector<TimedMidiEvent> events;
    for (std::int64_t at = 0; at < kSong - 2 * 44100; at += between(5 * 44100, 12 * 44100)) {
        for (std::int64_t k = between(4, 8); k > 0; --k) {
            const auto pitch = static_cast<std::uint8_t>(between(36, 90));
            const std::int64_t length = between(8820, 172000);
            events.push_back({at, true, pitch, 100, false});
            events.push_back({at + length, false, pitch, 0, false});
        }
    }
    std::stable_sort(events.begin(), events.end(), TimedMidiEvent::before);
    return events;
}

void chase(benchmark::State& state, const char* type, std::vector<std::pair<const char*, float>> params,
           bool sparse) {
    RenderTrack track;
    track.instrument = createDsp(type);
    track.instrument->prepare(kRate, 8192);
    for (const auto& [name, value] : params)
        track.instrument->setParam(name, value);
    track.instrument->reset();
    track.midiEvents = sparse ? sparseChords() : variedSong(std::string(type) == "drumkit");
    std::size_t replayed = 0;
    for (auto _ : state) {
        const NoteReplay replay = noteReplayTo(track, kLate, kRate);
        replayed = replay.events.size();
        benchmark::DoNotOptimize(replay.origin);
    }
    state.counters["events"] = static_cast<double>(track.midiEvents.size());
    state.counters["replayed"] = static_cast<double>(replayed);
}

} // namespace

BENCHMARK_CAPTURE(chase, synth, "synth", {}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, synth_long, "synth", {{"attackMs", 200.0f}, {"releaseMs", 2000.0f}}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, keys, "keys", {}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, keys_long, "keys", {{"decayMs", 4000.0f}, {"releaseMs", 2000.0f}}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, pad, "pad", {}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, pad_long, "pad", {{"attackMs", 4000.0f}, {"releaseMs", 8000.0f}}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, drumkit, "drumkit", {}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, drumkit_long, "drumkit", {{"decay", 2.0f}}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chase, pad_long_sparse, "pad", {{"attackMs", 4000.0f}, {"releaseMs", 8000.0f}}, true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
