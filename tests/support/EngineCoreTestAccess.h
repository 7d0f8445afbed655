#pragma once
// The one way unit tests (and benchmarks) reach into an EngineCore: the session,
// the bookkeeping around it, and the entry points that expect the core mutex
// held. EngineCore befriends this name; every test program includes this one
// definition.

#include "engine/dispatcher/Dispatcher.h"
#include "engine/dsp/IDsp.h"
#include "engine/edit/EditCommands.h"
#include "engine/midi/MidiCommands.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/model/AudioAsset.h"
#include "engine/model/ClipCarve.h"
#include "engine/model/TakeLanes.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/snapshot/SnapshotBuilder.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlar::engine {

// Runs one method as a request would, through the dispatcher's routing (the
// hello handshake aside): the family rows in their frames, and the rest.
inline json runMethod(EngineCore& core, const std::string& method, const json& params, std::string& code,
                      std::string& message) {
    Dispatcher dispatcher(nullptr, &core);
    bridge::Request request;
    request.id = "test";
    request.method = method;
    request.params = params;
    return dispatcher.dispatchEngineCommand(request, code, message);
}

inline json runMethod(EngineCore& core, const std::string& method, const json& params = json::object()) {
    std::string code, message;
    return runMethod(core, method, params, code, message);
}

// The row of that name in a family's table (editCommands(), midiCommands(),
// ...); throws std::invalid_argument when the table has none, so a test that
// names a row its family lacks fails instead of testing nothing.
inline const CommandRow& tableRow(CommandTable table, const std::string& name) {
    const CommandRow* row = findCommand(table, name);
    if (row == nullptr)
        throw std::invalid_argument("no command row named " + name);
    return *row;
}

// One row of the edit or MIDI family run through the core's runRow, in the
// row's frame, as the dispatcher runs "session." + name (without the
// dispatcher's batch and alias handling).
inline json runEditRow(EngineCore& core, const std::string& name, const json& params, std::string& code,
                       std::string& message) {
    return core.runRow(tableRow(editCommands(), name), params, code, message);
}
inline json runMidiRow(EngineCore& core, const std::string& name, const json& params, std::string& code,
                       std::string& message) {
    return core.runRow(tableRow(midiCommands(), name), params, code, message);
}

struct EngineCoreTestAccess {
    explicit EngineCoreTestAccess(EngineCore& c) : core(c) {}

    using Factory = ProcessorFactory;

    // The session and its records.
    Session& session() { return core.session; }
    std::vector<TrackRecord>& tracks() { return core.session.tracks; }
    std::vector<BusRecord>& buses() { return core.session.buses; }
    std::vector<LaneRecord>& automationLanes() { return core.session.automationLanes; }
    std::vector<MarkerRecord>& markers() { return core.session.markers; }
    std::vector<InsertRecord>& masterInserts() { return core.session.masterInserts; }
    std::vector<InputPathRecord>& inputPaths() { return core.session.inputPaths; }
    std::vector<OutputPathRecord>& outputPaths() { return core.session.outputPaths; }
    float& masterGain() { return core.session.masterGain; }
    double& bpm() { return core.session.bpm; }
    std::vector<std::string>& tags() { return core.session.tags; }
    const std::string& projectId() const { return core.session.projectId; }
    double& sampleRate() { return core.session.sampleRate; }
    std::vector<TempoPoint>& tempoMap() { return core.session.tempoMap; }
    int& sigNumerator() { return core.session.sigNumerator; }
    int& sigDenominator() { return core.session.sigDenominator; }

    // Revision, dirty flags, history and batches.
    std::mutex& coreMutex() { return core.coreMutex; }
    std::uint64_t revision() const { return core.changes.revision.load(); }
    bool& dirty() { return core.changes.dirty; }
    bool& autosaveDirty() { return core.changes.autosaveDirty; }
    std::vector<HistoryEntry>& undoStack() { return core.history.undoStack; }
    std::vector<HistoryEntry>& redoStack() { return core.history.redoStack; }
    int& batchDepth() { return core.history.batchDepth; }
    std::vector<std::string> undoLabels() const { return core.history.undoLabels(); }
    json history() { return runMethod(core, "edit.getHistory"); }
    std::string newId(const char* prefix) {
        std::lock_guard lock(core.coreMutex);
        return core.ids.next(prefix);
    }
    void markDirty() {
        std::lock_guard lock(core.coreMutex);
        core.changes.markDirty();
    }
    json state() {
        std::lock_guard lock(core.coreMutex);
        return core.sessionState.buildLocked();
    }
    json document() {
        std::lock_guard lock(core.coreMutex);
        return core.files.serializeLocked();
    }
    // The state's text as an answer writes it, with `reply` merged in.
    std::string stateText(const json& reply = json::object()) {
        std::lock_guard lock(core.coreMutex);
        return core.sessionState.writeLocked(reply);
    }

    // Processors, assets and the settings a build reads.
    std::map<std::string, std::shared_ptr<IDsp>>& liveInstances() { return core.live.instances_; }
    std::map<std::string, HeldSettings>& heldSettings() { return core.live.held_; }
    std::set<std::string>& pendingPluginLoads() { return core.live.loads_.pending; }
    std::set<std::string>& failedInstrumentLoads() { return core.live.loads_.failedInstruments; }
    PluginLoadQueue& pluginLoads() { return core.live.loads_; }
    Assets& assets() { return core.assets; }
    std::map<std::string, std::shared_ptr<FaderRamp>>& faderRamps() { return core.live.graph_.faderRamps; }
    std::map<std::string, std::shared_ptr<ChainSuspendState>>& suspendStates() {
        return core.live.graph_.suspendStates;
    }
    auto& midiCarries() { return core.live.graph_.midiCarries; }
    std::map<std::string, int>& automationModes() { return core.transport.settings.automationModes; }
    std::string& soloMode() { return core.transport.settings.soloMode; }
    std::string& midiMode() { return core.recording.midi.take.mode; }
    std::atomic<bool>& lowLatencyMonitor() { return core.transport.lowLatencyMonitor; }
    const std::vector<std::string>& meterIds() const { return core.publisher.meterIds(); }
    std::shared_ptr<IDsp> createInstanceForRecord(const InsertRecord& record, std::string& error) {
        std::lock_guard lock(core.coreMutex);
        return core.live.create(record, error);
    }
    std::shared_ptr<IDsp> liveInstance(const InsertRecord& record) {
        std::lock_guard lock(core.coreMutex);
        return core.live.live(record);
    }

    // Graphs: a build as publication makes it (live) or as an offline job makes
    // it (fresh), with the core's own factory or one of the test's.
    std::shared_ptr<GraphSnapshot> build(bool fresh) {
        std::lock_guard lock(core.coreMutex);
        return core.publisher.buildLocked(fresh);
    }
    std::shared_ptr<GraphSnapshot> buildWith(const Factory& factory, bool fresh) {
        std::lock_guard lock(core.coreMutex);
        return buildSnapshot(core.session, factory, core.publisher.optionsLocked(fresh));
    }
    void publish() {
        std::lock_guard lock(core.coreMutex);
        core.publisher.publishLocked();
    }
    GraphHolder& graphHolder() { return core.blockPath.graph(); }
    static std::size_t retiredGraphs(const EngineCore& core) { return core.blockPath.graph().retiredCount(); }
    static const MixWorkerPool& pool(const EngineCore& core) { return core.blockPath.pool(); }
    // What the next block would play (valid until the next publication). The
    // block path's mark is withdrawn again at once, as after a test pump, so
    // later publications free what they replace.
    const GraphSnapshot& published() {
        const GraphSnapshot& snapshot = core.blockPath.graph().acquire();
        core.blocksStopped();
        return snapshot;
    }

    // Take lanes.
    std::string addTakeLane(TrackRecord& track, const std::string& name) {
        std::lock_guard lock(core.coreMutex);
        return quenlar::engine::appendTakeLane(track, name);
    }
    bool activateTakeLane(TrackRecord& track, const std::string& laneId) {
        std::lock_guard lock(core.coreMutex);
        return quenlar::engine::activateTakeLane(track, laneId);
    }
    void carveRange(TrackRecord& track, std::int64_t start, std::int64_t end) {
        std::lock_guard lock(core.coreMutex);
        track.clips = carvedClips(track.clips, start, end, [this] { return core.ids.next("clip"); });
    }

    // Transport, click timing and the count-in.
    TransportRunState& transportRun() { return core.transport.run; }
    std::atomic<std::int64_t>& transportPosition() { return core.transport.position; }
    std::atomic<std::int64_t>& loopStart() { return core.transport.loop.start; }
    std::atomic<std::int64_t>& loopEnd() { return core.transport.loop.end; }
    std::atomic<bool>& loopEnabled() { return core.transport.loop.enabled; }
    TempoGrid grid() { return core.transport.tempo.read(); }
    int tempoSegmentCount() const { return core.transport.tempo.read().count; }
    void updateClickTiming() {
        std::lock_guard lock(core.coreMutex);
        core.transport.updateClickTiming(core.session);
    }
    double countInSamplesPerBeat() const { return core.transport.countIn.samplesPerBeat.load(); }
    std::int64_t countInTotal() const { return core.transport.countIn.total.load(); }

    // Recording and MIDI input.
    Recorder& recorder() { return core.recording.recorder; }
    MidiCapture& midiCapture() { return core.recording.midi; }
    // Events arriving from the MIDI input during a recording that transport.record started.
    void captureMidi(const std::vector<CapturedMidiEvent>& events) {
        MidiCapture& midi = midiCapture();
        std::lock_guard lock(midi.captureMutex);
        midi.captured.insert(midi.captured.end(), events.begin(), events.end());
    }
    void startMidiCapture(std::int64_t punchIn, std::vector<CapturedMidiEvent> events) {
        MidiCapture& midi = midiCapture();
        std::lock_guard lock(midi.captureMutex);
        midi.captured = std::move(events);
        midi.take.punchIn = punchIn;
        midi.capturing.store(true);
    }
    // A MIDI recording whose capture covers [in, out).
    void startMidiCaptureRange(std::int64_t in, std::int64_t out) {
        MidiCapture& midi = midiCapture();
        midi.take.punchIn = in;
        midi.take.punchOut = out;
        midi.capturing.store(true, std::memory_order_release);
    }
    void stopMidiCapture() { midiCapture().capturing.store(false); }
    std::vector<CapturedMidiEvent> capturedMidi() { return midiCapture().eventsSoFar(); }
    MidiInputRing& midiInputRing() { return midiCapture().inputRing(); }
    void midiInEvent(bool on, int number, int value, bool isCc) { midiCapture().midiInEvent(on, number, value, isCc); }
    MidiDevices& midiDevices() { return midiCapture().devices(); }
    // As JUCE's MIDI input thread delivers a message of the open input.
    void deliverMidi(const juce::MidiMessage& message) { midiCapture().handleIncomingMidiMessage(nullptr, message); }

    EngineCore& core;
};

} // namespace quenlar::engine
