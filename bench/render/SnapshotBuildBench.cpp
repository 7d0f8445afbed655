// Time to turn a session into a graph and hand it to the block path, against
// session size up to 256 tracks of 200 clips: publication (live build with the
// live processors, prune, meter list, publish and free of the replaced graph),
// the live build alone, and a fresh build as offline jobs make it (new
// processors for every insert).

#include "engine/model/AudioAsset.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/render/GraphSnapshot.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenlar::engine {

// Fills the core's records directly. `trackCount` tracks of `clipsPerTrack` audio clips (one shared asset), each
// with a gain and an eq insert, a send and a gain lane; every fourth track
// also plays a synth from one MIDI clip of 64 notes. Eight buses, half of
// them feeding the other half, each with a compressor.
void makeSession(EngineCoreTestAccess& access, int trackCount, int clipsPerTrack) {
    std::lock_guard lock(access.coreMutex());
    auto asset = std::make_shared<AudioAsset>();
    asset->sampleRate = access.session().sampleRate;
    asset->channels.assign(2, std::vector<float>(4410, 0.1f));
    for (int b = 0; b < 8; ++b) {
        BusRecord bus;
        bus.id = "bus" + std::to_string(b);
        bus.output = b < 4 ? "bus" + std::to_string(b + 4) : "";
        InsertRecord comp;
        comp.id = bus.id + "-comp";
        comp.type = "compressor";
        bus.inserts.push_back(comp);
        access.session().buses.push_back(bus);
    }
    for (int t = 0; t < trackCount; ++t) {
        TrackRecord track;
        track.id = "track" + std::to_string(t);
        track.output = "bus" + std::to_string(t % 4);
        track.sends.push_back(SendRecord{"bus" + std::to_string(4 + t % 4), 0.5f, false});
        for (const char* type : {"gain", "eq"}) {
            InsertRecord insert;
            insert.id = track.id + "-" + type;
            insert.type = type;
            insert.params = nlohmann::json::object();
            track.inserts.push_back(insert);
        }
        for (int c = 0; c < clipsPerTrack; ++c) {
            ClipRecord clip;
            clip.id = track.id + "-clip" + std::to_string(c);
            clip.timelineStartSample = static_cast<std::int64_t>(c) * 44100;
            clip.lengthSamples = 4410;
            clip.fadeInSamples = 64;
            clip.fadeOutShape = "equalPower";
            clip.asset = asset;
            track.clips.push_back(clip);
        }
        if (t % 4 == 0) {
            track.instrument = "synth";
            ClipRecord midi;
            midi.kind = "midi";
            midi.timelineStartSample = 0;
            midi.lengthSamples = 64 * 11025;
            for (int n = 0; n < 64; ++n)
                midi.notes.push_back(NoteRecord{"", n * 11025, 5000, 48 + n % 24, 100});
            track.clips.insert(track.clips.begin(), midi);
        }
        access.session().tracks.push_back(track);
        access.session().automationLanes.push_back(
            LaneRecord{"lane" + std::to_string(t), track.id, "gain", true, {{0, 1.0f}, {441000, 0.5f}}});
    }
}

namespace {

void sessionArgs(benchmark::internal::Benchmark* b) {
    for (auto [tracks, clips] : {std::pair{16, 20}, std::pair{64, 50}, std::pair{128, 100}, std::pair{256, 200}})
        b->Args({tracks, clips});
    b->ArgNames({"tracks", "clips"})->Unit(benchmark::kMicrosecond);
}

void BM_PublishSnapshot(benchmark::State& state) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    makeSession(access, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    access.publish(); // makes the live processors
    for (auto _ : state)
        access.publish();
}

void BM_LiveBuild(benchmark::State& state) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    makeSession(access, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    access.publish();
    for (auto _ : state)
        benchmark::DoNotOptimize(access.build(false));
}

void BM_FreshBuild(benchmark::State& state) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    makeSession(access, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(access.build(true));
}

} // namespace
} // namespace quenlar::engine

BENCHMARK(quenlar::engine::BM_PublishSnapshot)->Apply(quenlar::engine::sessionArgs);
BENCHMARK(quenlar::engine::BM_LiveBuild)->Apply(quenlar::engine::sessionArgs);
BENCHMARK(quenlar::engine::BM_FreshBuild)->Apply(quenlar::engine::sessionArgs);
BENCHMARK_MAIN();
