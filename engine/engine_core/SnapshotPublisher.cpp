// The playback graph's publication: build options, processor factories,
// pruning, the meter order and the output pair report. Main thread (meters:
// the meter thread), coreMutex held throughout.
#include "engine/engine_core/SnapshotPublisher.h"

#include "engine/assets/Assets.h"
#include "engine/command/History.h"
#include "engine/dsp/IDsp.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/model/AudioAsset.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/recorder/Recording.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"
#include "engine/render/Transport.h"

#include <cstdlib>
#include <map>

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

SnapshotPublisher::SnapshotPublisher(Session& session, Assets& assets, LiveProcessors& live, Transport& transport,
                                     const Recording& recording, const History& history, GraphHolder& graphHolder)
    : session(session), assets(assets), live(live), transport(transport), recording(recording), history(history),
      graphHolder(graphHolder) {}

SnapshotOptions SnapshotPublisher::optionsLocked(bool fresh) {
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
    options.transport = &transport;
    options.recording = recorder.isActive() || midi.recording();
    return options;
}

std::shared_ptr<GraphSnapshot> SnapshotPublisher::buildLocked(bool fresh) {
    if (fresh)
        return buildSnapshot(session, live.freshFactory(), optionsLocked(true));
    // Which records the build asked for and whether a processor came back: an
    // insert without one is marked missing until a later build makes it,
    // unless its plugin is still loading (adoption decides then).
    std::map<std::string, bool> made;
    const ProcessorFactory factory = [&](const InsertRecord& record) {
        std::shared_ptr<IDsp> dsp = live.live(record);
        made[record.id] = dsp != nullptr;
        return dsp;
    };
    std::shared_ptr<GraphSnapshot> snapshot = buildSnapshot(session, factory, optionsLocked(false));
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

void SnapshotPublisher::pruneLocked() {
    live.prune();
    // A cached asset decoded at another rate goes too; it is decoded again on demand.
    assets.dropOtherRates(session.sampleRate);
    // So does the audio the session no longer names, whatever edit made it.
    assets.holdOnlyReached(session);
}

void SnapshotPublisher::publishLocked() {
    if (history.batchOpen())
        return;
    pruneLocked();
    std::shared_ptr<GraphSnapshot> snapshot = buildLocked(false);
    if (PluginHost* host = live.pluginHost(); host != nullptr)
        host->closeEditorsNotIn(live.instances());
    rememberMeterOrder(*snapshot);
    latencyWatch_.remember(*snapshot);
    const std::uint32_t mask = outputPairMask(*snapshot);
    const std::shared_ptr<const GraphSnapshot> published = snapshot;
    graphHolder.publish(std::move(snapshot));
    // Settings a lane left go back to their records once no older graph can
    // play (publish waited for that; when it could not, a later turn does).
    live.automationPublished(*published, graphHolder.retiredCount() == 0);
    reportOutputPairs(mask);
}

void SnapshotPublisher::settleAutomationLocked() {
    if (live.automationOwed() && graphHolder.reclaimNow())
        live.settleAutomation();
}

void SnapshotPublisher::rememberMeterOrder(const GraphSnapshot& snapshot) {
    meterIds_.clear();
    meterIds_.reserve(snapshot.tracks.size() + snapshot.buses.size() + 1);
    for (const RenderTrack& track : snapshot.tracks)
        meterIds_.push_back(track.id);
    for (const RenderBus& bus : snapshot.buses)
        meterIds_.push_back(bus.id);
    meterIds_.push_back(kMasterId);
}

std::uint32_t SnapshotPublisher::outputPairMask(const GraphSnapshot& snapshot) {
    std::uint32_t mask = 0;
    for (const RenderTrack& track : snapshot.tracks)
        if (track.hwPair >= 0)
            mask |= 1u << track.hwPair;
    for (const RenderBus& bus : snapshot.buses)
        if (bus.hwPair >= 0)
            mask |= 1u << bus.hwPair;
    return mask;
}

void SnapshotPublisher::reportOutputPairs(std::uint32_t mask) {
    if (mask == lastReportedPairMask)
        return;
    lastReportedPairMask = mask;
    if (outputPairsListener)
        outputPairsListener(mask);
}

nlohmann::json SnapshotPublisher::metersLocked() const {
    nlohmann::json meters = nlohmann::json::object();
    const LiveGraphState& liveGraph = live.graphState();
    if (!liveGraph.mixScratch || meterIds_.empty())
        return meters;
    const auto& published = liveGraph.mixScratch->publishedMeters;
    auto value = [&](std::size_t i) {
        return i < published.size() ? static_cast<double>(published[i].load(std::memory_order_relaxed)) : 0.0;
    };
    for (std::size_t i = 0; i < meterIds_.size(); ++i)
        meters[meterIds_[i]] = nlohmann::json::array({value(2 * i), value(2 * i + 1)});
    return meters;
}

void SnapshotPublisher::setOutputPairsListenerLocked(std::function<void(unsigned)> listener) {
    outputPairsListener = std::move(listener);
}

} // namespace quenlar::engine
