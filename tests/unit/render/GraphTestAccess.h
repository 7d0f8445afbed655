#pragma once
// Reaches the EngineCore members that the graph tests set up and read: the
// records, the settings a build reads, the live-processor bookkeeping and the
// build and publication entry points. The core befriends this name; each test
// program defines it once.

#include "engine/dsp/IDsp.h"
#include "engine/model/AudioAsset.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/render/GraphSnapshot.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenlar::engine {

struct EngineCoreTestAccess {
    explicit EngineCoreTestAccess(EngineCore& c) : core(c) {}

    using Factory = std::function<std::shared_ptr<IDsp>(InsertRecord&)>;

    std::vector<TrackRecord>& tracks() { return core.tracks; }
    std::vector<BusRecord>& buses() { return core.buses; }
    std::vector<InsertRecord>& masterInserts() { return core.masterInserts; }
    std::vector<LaneRecord>& automationLanes() { return core.automationLanes; }
    std::map<std::string, int>& automationModes() { return core.automationModes; }
    std::map<std::string, std::shared_ptr<const AudioAsset>>& assetCache() { return core.assetCache; }
    std::map<std::string, std::shared_ptr<IDsp>>& liveInstances() { return core.liveInstances; }
    std::map<std::string, json>& appliedParams() { return core.appliedParams; }
    std::map<std::string, std::shared_ptr<FaderRamp>>& faderRamps() { return core.faderRamps; }
    std::map<std::string, std::shared_ptr<ChainSuspendState>>& suspendStates() { return core.suspendStates; }
    const std::vector<std::string>& meterIds() const { return core.meterIds; }
    float& masterGain() { return core.masterGain; }
    double& sampleRate() { return core.sampleRate; }
    std::string& soloMode() { return core.soloMode; }
    std::string& midiMode() { return core.midiMode; }
    int& batchDepth() { return core.batchDepth; }
    std::atomic<bool>& lowLatencyMonitor() { return core.lowLatencyMonitor; }
    GraphHolder& graphHolder() { return core.graphHolder; }

    // Starts a MIDI recording whose capture covers [in, out).
    void startMidiCapture(std::int64_t in, std::int64_t out) {
        core.midiPunchIn = in;
        core.midiPunchOut = out;
        core.midiRecording.store(true, std::memory_order_release);
    }

    // A build as publication makes it (live) or as an offline job makes it (fresh),
    // with the core's own factory.
    std::shared_ptr<GraphSnapshot> build(bool fresh) {
        std::lock_guard lock(core.coreMutex);
        return core.buildSnapshotImpl(fresh);
    }
    // A build with a factory of the test's own, in either mode.
    std::shared_ptr<GraphSnapshot> buildWith(const Factory& factory, bool fresh) {
        std::lock_guard lock(core.coreMutex);
        core.freshBuild = fresh;
        return core.buildSnapshotWith(factory);
    }
    std::shared_ptr<IDsp> liveInstance(InsertRecord& record) {
        std::lock_guard lock(core.coreMutex);
        return core.liveInstance(record);
    }
    void publish() {
        std::lock_guard lock(core.coreMutex);
        core.publishSnapshot();
    }

    // What the next block would play. The block path's mark is withdrawn again at
    // once, as after a test pump, so later publications free what they replace.
    const GraphSnapshot& published() {
        const GraphSnapshot& snapshot = core.graphHolder.acquire();
        core.blocksStopped();
        return snapshot;
    }

    EngineCore& core;
};

} // namespace quenlar::engine
