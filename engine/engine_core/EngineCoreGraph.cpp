// EngineCore: the playback graph. The live and fresh processor instances and
// options a build needs, and publication to the block path; the graph itself is
// built by buildSnapshot (engine/snapshot). Everything here runs on the main
// thread with coreMutex held, except blocksStopped.
#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace quenlar::engine {

namespace {

constexpr int kMaxBlock = 8192;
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

// Applies every numeric member of a params object, in key order.
void applyAllParams(IDsp& dsp, const json& params) {
    if (!params.is_object())
        return;
    for (const auto& [name, value] : params.items())
        if (value.is_number())
            dsp.setParam(name, value.get<float>());
}

} // namespace

void EngineCore::blocksStopped() noexcept { graphHolder.withdrawMark(); }

std::shared_ptr<IDsp> EngineCore::createInstanceForRecord(const InsertRecord& record, std::string& error,
                                                         bool offline) const {
    std::shared_ptr<IDsp> dsp;
    if (record.type.rfind("plugin:", 0) == 0) {
        if (pluginHost == nullptr) {
            error = errors::msg::kPluginHostingUnavailable;
            return nullptr;
        }
        // Offline builds ask for instances of their own.
        dsp = pluginHost->instantiate(record.type.substr(7), error, offline);
        if (!dsp)
            return nullptr;
    } else {
        dsp = createDsp(record.type);
        if (!dsp) {
            error = errors::msg::kUnknownProcessorType + record.type;
            return nullptr;
        }
    }
    dsp->prepare(session.sampleRate, kMaxBlock);
    // Only hosted plugins keep a state; built-in processors ignore the blob.
    if (!record.stateBlob.empty())
        if (auto* hosted = dynamic_cast<HostedPluginDsp*>(dsp.get()))
            hosted->setStateBase64(record.stateBlob);
    return dsp;
}

std::shared_ptr<IDsp> EngineCore::liveInstance(const InsertRecord& record) {
    const std::string& key = record.id;
    auto it = liveInstances.find(key);
    if (it != liveInstances.end()) {
        // A key can outlive what its processor was made for: an undo may give an
        // instrument track another instrument type, and a rate change leaves the
        // processor prepared for the old rate. Either way it is made anew.
        const auto origin = liveInstanceOrigins.find(key);
        if (origin != liveInstanceOrigins.end() &&
            (origin->second.type != record.type || origin->second.sampleRate != session.sampleRate)) {
            liveInstances.erase(it);
            liveInstanceOrigins.erase(origin);
            appliedParams.erase(key);
            it = liveInstances.end();
        }
    }

    bool made = false;
    if (it == liveInstances.end()) {
        // Plugins load in the background and join a later graph; a record
        // whose load failed waits for a scan (or a new record).
        if (record.type.rfind("plugin:", 0) == 0 && asyncPluginLoadsEnabled()) {
            if (!record.missing && !pluginLoads.failedInstruments.contains(key))
                pluginLoads.enqueueLocked(key, record.type, record.stateBlob, session.sampleRate);
            return nullptr;
        }
        std::string error;
        std::shared_ptr<IDsp> dsp = createInstanceForRecord(record, error);
        if (!dsp)
            return nullptr;
        it = liveInstances.insert_or_assign(key, std::move(dsp)).first;
        liveInstanceOrigins[key] = LiveInstanceOrigin{record.type, session.sampleRate};
        appliedParams.erase(key);
        made = true;
    }
    IDsp& dsp = *it->second;

    dsp.bypassed.store(record.bypassed);
    json& applied = appliedParams[key];
    if (record.params.is_object() && record.params != applied) {
        for (const auto& [name, value] : record.params.items()) {
            if (!value.is_number())
                continue;
            if (applied.is_object()) {
                const auto previous = applied.find(name);
                if (previous != applied.end() && *previous == value)
                    continue;
            }
            dsp.setParam(name, value.get<float>());
        }
        applied = record.params;
    }
    // A new processor starts at its stored parameters, not gliding from its
    // defaults: nothing plays it yet, so its smoothing state can be reset here.
    if (made)
        dsp.reset();
    return it->second;
}

ProcessorFactory EngineCore::freshProcessorFactory() {
    return [this](const InsertRecord& record) -> std::shared_ptr<IDsp> {
        std::string error;
        std::shared_ptr<IDsp> dsp = createInstanceForRecord(record, error, true);
        if (!dsp)
            return nullptr;
        dsp->bypassed.store(record.bypassed);
        applyAllParams(*dsp, record.params);
        dsp->reset();
        return dsp;
    };
}

SnapshotOptions EngineCore::snapshotOptionsLocked(bool fresh) {
    SnapshotOptions options;
    options.automationModes = &automationModes;
    options.frozenAsset = [this](const std::string& path) -> std::shared_ptr<const AudioAsset> {
        // A render decoded at another rate would play at the wrong speed and pitch.
        return assets.cachedAt(path, session.sampleRate);
    };
    if (fresh)
        return options;
    options.live = &liveGraph;
    options.soloMode = soloMode == "sip" ? 0 : soloMode == "afl" ? 1 : 2;
    const std::int64_t ms = chainSuspendMs();
    options.chainSuspendSamples =
        ms < 1 ? 0 : static_cast<std::int64_t>(session.sampleRate * static_cast<double>(ms) / 1000.0);
    options.lowLatencyMonitor = lowLatencyMonitor.load();
    if (recorder.isActive())
        options.audioPunch = PunchRange{true, recorder.punchInSample(), recorder.punchOutSample()};
    if (midiRecording.load(std::memory_order_acquire) && midiMode != "overdub")
        options.midiPunch = PunchRange{true, midiPunchIn, midiPunchOut};
    return options;
}

std::shared_ptr<GraphSnapshot> EngineCore::buildSnapshotLocked(bool fresh) {
    if (fresh)
        return buildSnapshot(session, freshProcessorFactory(), snapshotOptionsLocked(true));
    // Which records the build asked for and whether a processor came back: an
    // insert without one is marked missing until a later build makes it,
    // unless its plugin is still loading (adoption decides then).
    std::map<std::string, bool> made;
    const ProcessorFactory live = [&](const InsertRecord& record) {
        std::shared_ptr<IDsp> dsp = liveInstance(record);
        made[record.id] = dsp != nullptr;
        return dsp;
    };
    std::shared_ptr<GraphSnapshot> snapshot = buildSnapshot(session, live, snapshotOptionsLocked(false));
    const auto mark = [&](std::vector<InsertRecord>& inserts) {
        for (InsertRecord& insert : inserts)
            if (const auto it = made.find(insert.id); it != made.end() && !pluginLoads.pending.contains(insert.id))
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
    std::set<std::string> keys;
    const auto collect = [&](const std::vector<InsertRecord>& inserts) {
        for (const InsertRecord& insert : inserts)
            keys.insert(insert.id);
    };
    std::set<std::string> owners{kMasterId};
    for (const TrackRecord& track : session.tracks) {
        collect(track.inserts);
        if (!track.instrument.empty())
            keys.insert(track.id + ":instrument");
        owners.insert(track.id);
    }
    for (const BusRecord& bus : session.buses) {
        collect(bus.inserts);
        owners.insert(bus.id);
    }
    collect(session.masterInserts);

    // Dropping the core's reference only: graphs still holding a processor keep it alive.
    // A processor prepared at another rate than the session's goes too, and so
    // does a cached asset decoded at another rate: both are made again on demand.
    std::erase_if(liveInstances, [&](const auto& entry) {
        const auto origin = liveInstanceOrigins.find(entry.first);
        return !keys.contains(entry.first) ||
               (origin != liveInstanceOrigins.end() && origin->second.sampleRate != session.sampleRate);
    });
    assets.dropOtherRates(session.sampleRate);
    std::erase_if(liveInstanceOrigins, [&](const auto& entry) { return !liveInstances.contains(entry.first); });
    std::erase_if(appliedParams, [&](const auto& entry) { return !liveInstances.contains(entry.first); });
    std::erase_if(liveGraph.faderRamps, [&](const auto& entry) { return !owners.contains(entry.first); });
    std::erase_if(liveGraph.suspendStates, [&](const auto& entry) { return !owners.contains(entry.first); });
}

void EngineCore::publishSnapshot() {
    if (batchDepth > 0)
        return;
    pruneDspLocked();
    std::shared_ptr<GraphSnapshot> snapshot = buildSnapshotLocked(false);
    if (pluginHost != nullptr)
        pluginHost->closeEditorsNotIn(liveInstances);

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
