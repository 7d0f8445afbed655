// Project documents at scale: save, load, undo and "session.getState" on a
// generated session of 64 tracks x 40 clips with 100,000 MIDI notes, beside a
// bare nlohmann parse + dump of the same file text (the floor: what any
// engine needs just to read and write that JSON).

#include "bridge/JsonText.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/operations/ProjectFile.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using quenlar::engine::EngineCore;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kTracks = 64;
constexpr int kClipsPerTrack = 40;
constexpr int kNotes = 100000;

// A mono 16-bit WAV of a short sine, the one audio file every audio clip plays.
void writeWav(const std::string& path) {
    const int frames = 4410;
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    put32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(44100);
    put32(88200);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(frames * 2);
    for (int n = 0; n < frames; ++n)
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000.0 * std::sin(n * 0.0627))));
}

// The document: every fourth clip of a track is audio, the rest MIDI clips
// sharing the 100,000 notes; each track has two inserts and a send.
json makeDocument(const std::string& wav) {
    json tracks = json::array();
    const int midiClips = kTracks * (kClipsPerTrack - kClipsPerTrack / 4);
    int notesLeft = kNotes;
    int midiLeft = midiClips;
    int serial = 0;
    for (int t = 0; t < kTracks; ++t) {
        json clips = json::array();
        for (int c = 0; c < kClipsPerTrack; ++c) {
            json clip = {{"id", "clip-" + std::to_string(++serial)}, {"timelineStartSample", c * 88200},
                         {"lengthSamples", 44100}};
            if (c % 4 == 0) {
                clip["kind"] = "audio";
                clip["filePath"] = wav;
                clip["lengthSamples"] = 4410;
            } else {
                clip["kind"] = "midi";
                const int count = notesLeft / midiLeft--;
                notesLeft -= count;
                json notes = json::array();
                for (int n = 0; n < count; ++n)
                    notes.push_back({{"id", "note-" + std::to_string(++serial)}, {"start", n * 1000},
                                     {"length", 900}, {"pitch", 36 + n % 48}, {"velocity", 64 + n % 64}});
                clip["notes"] = std::move(notes);
            }
            clips.push_back(std::move(clip));
        }
        tracks.push_back({{"id", "track-" + std::to_string(t)},
                          {"name", "Track " + std::to_string(t)},
                          {"gain", 0.8},
                          {"inserts", {{{"id", "ins-a" + std::to_string(t)}, {"type", "gain"}, {"params", {{"gainDb", -3.0}}}},
                                       {{"id", "ins-b" + std::to_string(t)}, {"type", "eq"}, {"params", json::object()}}}},
                          {"sends", {{{"busId", "bus-1"}, {"gain", 0.5}}}},
                          {"clips", std::move(clips)}});
    }
    return {{"schemaVersion", 24},
            {"buses", {{{"id", "bus-1"}, {"name", "Reverb"}}}},
            {"tracks", std::move(tracks)}};
}

struct Fixture {
    Fixture() {
        dir = fs::temp_directory_path() / ("qnl-project-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ::setenv("QUENLAR_CACHE_DIR", (dir / "cache").c_str(), 1);
        const std::string wav = (dir / "tone.wav").string();
        writeWav(wav);
        projectPath = (dir / "big.qnl").string();
        std::ofstream(projectPath, std::ios::binary) << quenlar::engine::ProjectFile::toText(makeDocument(wav));
        // The file as the engine itself writes it: the floor parses and dumps these bytes.
        load(core);
        std::string code, message;
        runMethod(core, "session.save", {{"path", projectPath}}, code, message);
        quenlar::engine::ProjectFile::read(projectPath, text);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void load(EngineCore& into) const {
        std::string code, message;
        runMethod(into, "session.load", {{"path", projectPath}}, code, message);
        if (!code.empty()) {
            std::fprintf(stderr, "load failed: %s\n", message.c_str());
            std::abort();
        }
    }

    fs::path dir;
    std::string projectPath;
    std::string text;
    EngineCore core{nullptr};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_NlohmannParseDumpFloor(benchmark::State& state) {
    const std::string& text = fixture().text;
    for (auto _ : state) {
        const json doc = json::parse(text);
        std::string out = doc.dump(2);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["fileBytes"] = static_cast<double>(text.size());
}

void BM_Save(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = (f.dir / "saved.qnl").string();
    for (auto _ : state) {
        std::string code, message;
        runMethod(f.core, "session.save", {{"path", out}}, code, message);
        if (!code.empty())
            state.SkipWithError(message.c_str());
    }
}

void BM_Load(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        f.load(f.core);
}

// One undo, timed; the redo that restores the session for the next round is not.
void BM_Undo(benchmark::State& state) {
    Fixture& f = fixture();
    f.load(f.core);
    std::string code, message;
    runEditRow(f.core, "addTrack", {{"name", "edit"}}, code, message);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        runMethod(f.core, "edit.undo", json::object(), code, message);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        runMethod(f.core, "edit.redo", json::object(), code, message);
        if (!code.empty())
            state.SkipWithError(message.c_str());
    }
}

// What the front end receives: the state built and written as compact text.
void BM_GetState(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::string out = quenlar::bridge::dumpCompact(runMethod(f.core, "session.getState"));
        benchmark::DoNotOptimize(out.data());
    }
}

// A simple edit (a clip's gain) and its undo, each answered with the whole
// session state as compact text, as the front end receives them.
void BM_ClipGainEditAndUndo(benchmark::State& state) {
    Fixture& f = fixture();
    f.load(f.core);
    const std::string clipId = "clip-1"; // the first track's first clip, an audio clip
    std::string code, message;
    for (auto _ : state) {
        std::string edited = quenlar::bridge::dumpCompact(
            runEditRow(f.core, "setClipGain", {{"clipId", clipId}, {"gain", 0.5}}, code, message));
        std::string undone = quenlar::bridge::dumpCompact(runMethod(f.core, "edit.undo", json::object(), code, message));
        if (!code.empty())
            state.SkipWithError(message.c_str());
        benchmark::DoNotOptimize(edited.data());
        benchmark::DoNotOptimize(undone.data());
    }
}

// The floor for the round trip above: two bare parses and compact dumps of the state text.
void BM_StateParseDumpFloorTwice(benchmark::State& state) {
    Fixture& f = fixture();
    f.load(f.core);
    const std::string text = quenlar::bridge::dumpCompact(runMethod(f.core, "session.getState"));
    for (auto _ : state)
        for (int i = 0; i < 2; ++i) {
            std::string out = json::parse(text).dump();
            benchmark::DoNotOptimize(out.data());
        }
    state.counters["stateBytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_NlohmannParseDumpFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Undo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipGainEditAndUndo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateParseDumpFloorTwice)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
