// Quantise and the note transforms on one MIDI clip of 100,000 notes: the
// command functions on a Session (as a command runs them under the core mutex,
// without the frame), the whole command through EngineCore (undo entry of the
// project document, snapshot, session-state reply), and beside them the bare
// work of a quantise written plainly: round every start to the grid and sort.
// No MIDI tool among the usual peers (sox, ffmpeg, ecasound, ...) quantises or
// transforms notes, so the plain loop is the yardstick.
#include "engine/dsp/IDsp.h"
#include "engine/midi/NoteTransforms.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace quenlar::engine;

namespace {

constexpr int kNotes = 100000;
constexpr std::int64_t kClipLength = 100'000'000;

// What a command may ask of the core, answered without one (no undo, no processors).
class BareServices final : public CommandServices {
public:
    std::string newId(const char* prefix) override { return std::string(prefix) + "-" + std::to_string(++serial); }
    std::shared_ptr<const AudioAsset> loadAsset(const std::string&, std::string&, std::string&) override {
        return nullptr;
    }
    void cacheAsset(const std::string&, std::shared_ptr<const AudioAsset>) override {}
    StretchedAssetCache& stretchedAssets() override { return stretched; }
    std::shared_ptr<const GraphSnapshot> buildFreshGraph() override { return nullptr; }
    void recordUndo(const std::string&) override {}
    void tempoChanged() override {}
    void capturePluginStates() override {}
    void sampleRateChanged() override {}
    bool asyncPluginLoads() override { return false; }
    bool pluginKnown(const std::string&) override { return false; }
    int pluginAudioOutputs(const std::string&) override { return 2; }
    std::shared_ptr<IDsp> makeProcessor(const InsertRecord&, std::string&) override { return nullptr; }
    void adoptProcessor(const std::string&, std::shared_ptr<IDsp>, const std::string&) override {}
    std::optional<std::int64_t> automationWriteTime(const std::string&) override { return std::nullopt; }
    std::shared_ptr<IDsp> liveProcessor(const InsertRecord&) override { return nullptr; }
    std::shared_ptr<IDsp> existingProcessor(const std::string&) override { return nullptr; }
    bool pluginState(const IDsp&, std::string&) override { return false; }
    json processorSettings(const InsertRecord&, const IDsp&) override { return json::object(); }
    bool laneHidesState(const InsertRecord&, const IDsp&) override { return false; }
    PluginStateGiven setPluginState(IDsp&, const std::string&) override { return PluginStateGiven::notPlugin; }
    bool pluginEnded(const IDsp&) override { return false; }
    bool insertMissing(const InsertRecord&) override { return false; }
    bool processorLoading(const std::string&) override { return false; }
    void dropProcessor(const std::string&) override {}
    void noteAppliedParam(const std::string&, const std::string&, const json&) override {}
    void notePluginState(const std::string&, const std::string&, const json&) override {}
    std::uint64_t sandboxMisses() override { return 0; }
    void warnSandboxMisses(std::uint64_t, const std::string&) override {}

private:
    int serial = 0;
    StretchedAssetCache stretched;
};

// One track with one clip "clip" of 100,000 notes at seeded random places, sorted by start.
Session sessionWithNotes() {
    std::mt19937 rng(7);
    ClipRecord clip;
    clip.id = "clip";
    clip.kind = "midi";
    clip.lengthSamples = kClipLength;
    for (int k = 0; k < kNotes; ++k) {
        NoteRecord note;
        note.id = "note-" + std::to_string(k);
        note.startSample = static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(kClipLength - 50000));
        note.lengthSamples = 1000 + static_cast<std::int64_t>(rng() % 40000);
        note.pitch = 24 + static_cast<int>(rng() % 80);
        note.velocity = 1 + static_cast<int>(rng() % 127);
        clip.notes.push_back(std::move(note));
    }
    std::sort(clip.notes.begin(), clip.notes.end(),
              [](const NoteRecord& a, const NoteRecord& b) { return a.startSample < b.startSample; });
    TrackRecord track;
    track.id = "track";
    track.clips.push_back(std::move(clip));
    Session session;
    session.tracks.push_back(std::move(track));
    return session;
}

const Session& prototype() {
    static const Session session = sessionWithNotes();
    return session;
}

const json& paramsOf(int op) {
    static const json table[] = {
        {{"clipId", "clip"}, {"gridSamples", 5512}, {"strength", 1.0}},
        {{"clipId", "clip"}, {"op", "transpose"}, {"semitones", 5}},
        {{"clipId", "clip"}, {"op", "scale"}, {"scale", "major"}, {"root", "D"}},
        {{"clipId", "clip"}, {"op", "humanize"}, {"timingSamples", 200}, {"velocityAmount", 10}},
        {{"clipId", "clip"}, {"op", "velocity"}, {"mode", "ramp"}, {"from", 20}, {"to", 120}},
        {{"clipId", "clip"}, {"op", "legato"}},
    };
    return table[op];
}

const char* const kOpNames[] = {"quantize", "transpose", "scale", "humanize", "velocityRamp", "legato"};

// The command function on a fresh copy of the session (the copy is not timed).
void BM_CommandFunction(benchmark::State& state) {
    const int op = static_cast<int>(state.range(0));
    const CommandRow row{"bench", nullptr};
    BareServices services;
    for (auto _ : state) {
        state.PauseTiming();
        Session session = prototype();
        state.ResumeTiming();
        CommandContext ctx(session, services, row, paramsOf(op));
        const bool ok = op == 0 ? quantizeClip(ctx) : transformNotes(ctx);
        if (!ok)
            state.SkipWithError(ctx.message.c_str());
        benchmark::DoNotOptimize(session);
    }
    state.SetLabel(kOpNames[op]);
    state.SetItemsProcessed(state.iterations() * kNotes);
}
BENCHMARK(BM_CommandFunction)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// The bare work of a quantise: every start to its nearest grid line, then a sort by start.
void BM_PlainQuantizeAndSort(benchmark::State& state) {
    struct Plain {
        std::int64_t start, length;
        int pitch, velocity;
    };
    std::vector<Plain> base;
    for (const NoteRecord& n : prototype().tracks[0].clips[0].notes)
        base.push_back({n.startSample, n.lengthSamples, n.pitch, n.velocity});
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Plain> notes = base;
        state.ResumeTiming();
        constexpr double grid = 5512.0;
        for (Plain& n : notes)
            n.start = static_cast<std::int64_t>(std::llround(static_cast<double>(n.start) / grid) * 5512);
        std::sort(notes.begin(), notes.end(), [](const Plain& a, const Plain& b) { return a.start < b.start; });
        benchmark::DoNotOptimize(notes.data());
    }
    state.SetItemsProcessed(state.iterations() * kNotes);
}
BENCHMARK(BM_PlainQuantizeAndSort)->Unit(benchmark::kMillisecond);

// The whole command as the front end gets it: lock, checks, undo entry (the
// project document before the change), the edit, a snapshot, the state reply.
void BM_WholeCommand(benchmark::State& state) {
    const int op = static_cast<int>(state.range(0));
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    access.session() = prototype();
    for (auto _ : state) {
        std::string code, message;
        const json reply = runMidiRow(core, op == 0 ? "quantizeClip" : "transformNotes", paramsOf(op), code, message);
        if (!code.empty())
            state.SkipWithError(message.c_str());
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel(kOpNames[op]);
    state.SetItemsProcessed(state.iterations() * kNotes);
}
BENCHMARK(BM_WholeCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
