/*
 * Hands unit tests a reference to an EngineCore's private records, counters, MIDI ring and capture
 * buffer, plus wrappers around its internal methods. The accessors that return references take no
 * lock, so a test uses them only while it alone touches the core. The wrappers around newId,
 * markDirty, sessionStateLocked, snapshot building and the take-lane methods hold coreMutex for
 * the call. The MIDI capture calls hold midiCaptureMutex instead, so capture can be driven apart
 * from the session lock.
 */
#pragma once
// Lets the unit tests place session records and processor bookkeeping in an
// EngineCore directly, before the commands that make them exist.

#include "engine/engine_core/EngineCore.h"

#include <mutex>

namespace quenlar::engine {

struct EngineCoreTestAccess {
    // Only a reference is kept, so the core must outlive this object.
    explicit EngineCoreTestAccess(EngineCore& c) : core(c) {}

    std::vector<TrackRecord>& tracks() { return core.tracks; }
    std::vector<BusRecord>& buses() { return core.buses; }
    std::vector<LaneRecord>& automationLanes() { return core.automationLanes; }
    std::vector<MarkerRecord>& markers() { return core.markers; }
    std::vector<InsertRecord>& masterInserts() { return core.masterInserts; }
    std::vector<InputPathRecord>& inputPaths() { return core.inputPaths; }
    std::vector<OutputPathRecord>& outputPaths() { return core.outputPaths; }
    std::map<std::string, std::shared_ptr<IDsp>>& liveInstances() { return core.liveInstances; }
    std::set<std::string>& pendingPluginLoads() { return core.pendingPluginLoads; }
    std::set<std::string>& failedInstrumentLoads() { return core.failedInstrumentLoads; }
    float& masterGain() { return core.masterGain; }
    double& bpm() { return core.bpm; }
    std::vector<std::string>& tags() { return core.tags; }
    const std::string& projectId() const { return core.projectId; }
    // revision and the count-in values are atomics read with load, so no lock is needed to read
    // them.
    std::uint64_t revision() const { return core.revision.load(); }
    bool dirty() const { return core.dirty; }
    bool autosaveDirty() const { return core.autosaveDirty; }

    // Each id comes from the core's generator under coreMutex; the identifier tests rely on
    // serials rising by one per call within a single core.
    std::string newId(const char* prefix) {
        std::lock_guard lock(core.coreMutex);
        return core.newId(prefix);
    }
    void markDirty() {
        std::lock_guard lock(core.coreMutex);
        core.markDirty();
    }
    json state() {
        std::lock_guard lock(core.coreMutex);
        return core.sessionStateLocked();
    }
    double& sampleRate() { return core.sampleRate; }
    std::vector<TempoPoint>& tempoMap() { return core.tempoMap; }
    int& sigNumerator() { return core.sigNumerator; }
    double countInSamplesPerBeat() const { return core.countInSamplesPerBeat.load(); }
    std::int64_t countInTotal() const { return core.countInTotal.load(); }
    // On failure it returns null and fills error with the reason; the creation tests compare both.
    std::shared_ptr<IDsp> createInstanceForRecord(const InsertRecord& record, std::string& error) {
        std::lock_guard lock(core.coreMutex);
        return core.createInstanceForRecord(record, error);
    }
    // A graph built from the records: live processors, or fresh ones for an offline job.
    std::shared_ptr<GraphSnapshot> buildSnapshot(bool fresh) {
        std::lock_guard lock(core.coreMutex);
        return core.buildSnapshotImpl(fresh);
    }

    // The take-lane calls change the TrackRecord passed in, normally one reached through tracks(),
    // while coreMutex is held.
    std::string addTakeLane(TrackRecord& track, const std::string& name) {
        std::lock_guard lock(core.coreMutex);
        return core.addTakeLaneLocked(track, name);
    }
    bool activateTakeLane(TrackRecord& track, const std::string& laneId) {
        std::lock_guard lock(core.coreMutex);
        return core.activateTakeLaneLocked(track, laneId);
    }
    void carveRange(TrackRecord& track, std::int64_t start, std::int64_t end) {
        std::lock_guard lock(core.coreMutex);
        core.carveRangeLocked(track, start, end);
    }

    Recorder& recorder() { return core.recorder; }
    std::atomic<std::int64_t>& transportPosition() { return core.transportPosition; }
    // Events arriving from the MIDI input during a recording that transport.record started.
    void captureMidi(const std::vector<CapturedMidiEvent>& events) {
        std::lock_guard lock(core.midiCaptureMutex);
        core.capturedMidi.insert(core.capturedMidi.end(), events.begin(), events.end());
    }
    json history() { return core.editGetHistory(); }
    // The buffer and punch-in are replaced, and the recording flag is set, all while the capture
    // lock is held.
    void startMidiCapture(std::int64_t punchIn, std::vector<CapturedMidiEvent> events) {
        std::lock_guard lock(core.midiCaptureMutex);
        core.capturedMidi = std::move(events);
        core.midiPunchIn = punchIn;
        core.midiRecording.store(true);
    }
    // Clears only the flag; events already captured stay and capturedMidi still returns them.
    void stopMidiCapture() { core.midiRecording.store(false); }
    // Returns a copy made under the capture lock, so a test can inspect it while producers keep
    // running.
    std::vector<CapturedMidiEvent> capturedMidi() {
        std::lock_guard lock(core.midiCaptureMutex);
        return core.capturedMidi;
    }
    TransportRunState& transportRun() { return core.transportRun; }
    MidiInputRing& midiInputRing() { return core.midiInputRing; }
    // Takes no lock here; the two-producer capture test calls it from two threads at once.
    void midiInEvent(bool on, int number, int value, bool isCc) { core.midiInEvent(on, number, value, isCc); }
    // As JUCE's MIDI input thread delivers a message of the open input.
    void deliverMidi(const juce::MidiMessage& message) { core.handleIncomingMidiMessage(nullptr, message); }

    EngineCore& core;
};

} // namespace quenlar::engine
