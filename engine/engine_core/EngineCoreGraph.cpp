// EngineCore: the playback graph. The processor factories (from the live
// processors) and options a build needs, and publication to the block path;
// the graph itself is built by buildSnapshot (engine/snapshot). Everything
// here runs on the main thread with coreMutex held, except blocksStopped.
#include "engine/engine_core/EngineCore.h"

#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <cstdlib>

namespace quenlar::engine {

namespace {

const std::string kMasterId = "master";

// QUENLAR_CHAIN_SUSPEND_MS, read once per process at the first live build:
// 1000 when unset; text that does not begin with a number gives 0.
std::int64_t chainSuspendMs() {
    static const std::int64_t ms = [] {
        const char* text = std::getenv("QUENLAR_CHAIN_SUSPEND_MS");
        return text == nullptr ? std::int64_t{1000} : static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    }();
    return ms;
}

} // namespace

void EngineCore::blocksStopped() noexcept { graphHolder.withdrawMark(); }

SnapshotOptions EngineCore::snapshotOptionsLocked(bool fresh) {
    SnapshotOptions options;
    options.automationModes = &transport.settings.automationModes;
    options.frozenAsset = [this](const std::string& path) -> std::shared_ptr<const AudioAsset> {
        // A render decoded at another rate would play at the wrong speed and pitch.
        return assets.cachedAt(path, session.sampleRate);
    };
    if (fresh)
        return options;
    options.live = &live.graphState();
    const std::string& soloMode = transport.settings.soloMode;
    options.soloMode = soloMode == "sip" ? 0 : soloMode == "afl" ? 1 : 2;
    const std::int64_t ms = chainSuspendMs();
    options.chainSuspendSamples =
        ms < 1 ? 0 : static_cast<std::int64_t>(session.sampleRate * static_cast<double>(ms) / 1000.0);
    options.lowLatencyMonitor = transport.lowLatencyMonitor.load();
    const Recorder& recorder = recording.recorder;
    if (recorder.isActive())
        options.audioPunch = PunchRange{true, recorder.punchInSample(), recorder.punchOutSample()};
    const MidiCapture& midi = recording.midi;
    if (midi.recording() && midi.take.mode != "overdub")
        options.midiPunch = PunchRange{true, midi.take.punchIn, midi.take.punchOut};
    return options;
}

std::shared_ptr<GraphSnapshot> EngineCore::buildSnapshotLocked(bool fresh) {
    if (fresh)
        return buildSnapshot(session, live.freshFactory(), snapshotOptionsLocked(true));
    // Which records the build asked for and whether a processor came back: an
    // insert without one is marked missing until a later build makes it,
    // unless its plugin is still loading (adoption decides then).
    std::map<std::string, bool> made;
    const ProcessorFactory factory = [&](const InsertRecord& record) {
        std::shared_ptr<IDsp> dsp = live.live(record);
        made[record.id] = dsp != nullptr;
        return dsp;
    };
    std::shared_ptr<GraphSnapshot> snapshot = buildSnapshot(session, factory, snapshotOptionsLocked(false));
    const auto mark = [&](std::vector<InsertRecord>& inserts) {
        for (InsertRecord& insert : inserts)
            if (const auto it = made.find(insert.id); it != made.end() && !live.loading(insert.id))
                insert.missing = !it->second;
    };
    for (TrackRecord& track : session.tracks)
        mark(track.inserts);
    for (BusRecord& bus : session.buses)
        mark(bus.inserts);
    mark(session.masterInserts);
    return snapshot;
}

void EngineCore::pruneDspLocked() {
    live.prune();
    // A cached asset decoded at another rate goes too; it is decoded again on demand.
    assets.dropOtherRates(session.sampleRate);
}

void EngineCore::publishSnapshot() {
    if (history.batchOpen())
        return;
    pruneDspLocked();
    std::shared_ptr<GraphSnapshot> snapshot = buildSnapshotLocked(false);
    if (pluginHost != nullptr)
        pluginHost->closeEditorsNotIn(live.instances());

    meterIds.clear();
    meterIds.reserve(snapshot->tracks.size() + snapshot->buses.size() + 1);
    for (const RenderTrack& track : snapshot->tracks)
        meterIds.push_back(track.id);
    for (const RenderBus& bus : snapshot->buses)
        meterIds.push_back(bus.id);
    meterIds.push_back(kMasterId);

    std::uint32_t mask = 0;
    for (const RenderTrack& track : snapshot->tracks)
        if (track.hwPair >= 0)
            mask |= 1u << track.hwPair;
    for (const RenderBus& bus : snapshot->buses)
        if (bus.hwPair >= 0)
            mask |= 1u << bus.hwPair;

    graphHolder.publish(std::move(snapshot));

    if (mask != lastReportedPairMask) {
        lastReportedPairMask = mask;
        if (outputPairsListener)
            outputPairsListener(mask);
    }
}

} // namespace quenlar::engine
