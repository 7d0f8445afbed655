#pragma once
// The engine's central object and sole owner of the session: its records, the
// revision and dirty flags, the id generator, the undo history, the asset cache
// and the live processors. Implements every command operation (IEngineService)
// and the audio thread's block entry (IRealtimeProcessor). Members are guarded by
// coreMutex unless atomic or under their own mutex; functions ending in "Locked"
// expect coreMutex held and never take it. One source file per subsystem served:
// EngineCore.cpp (life cycle), EngineCoreIds.cpp,
// EngineCoreSessionState.cpp, and the files of later subsystems beside them.

#include "engine/analysis/MixAnalysis.h"
#include "engine/command/Command.h"
#include "engine/dispatcher/IEngineService.h"
#include "engine/model/CapturedMidiEvent.h"
#include "engine/engine_core/BatchSaved.h"
#include "engine/engine_core/PluginLoadQueue.h"
#include "engine/model/HistoryEntry.h"
#include "engine/midi_devices/MidiDevices.h"
#include "engine/model/IRealtimeProcessor.h"
#include "engine/model/MidiInputRing.h"
#include "engine/model/Session.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/offline/RenderProgress.h"
#include "engine/operations/ProjectFile.h"
#include "engine/recorder/Recorder.h"
#include "engine/render/BlockProcessor.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/TempoTable.h"
#include "engine/render/TransportRunState.h"
#include "engine/snapshot/SnapshotBuilder.h"
#include "engine/operations/TransportControls.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::engine {

// Undo entries kept; the oldest goes when a new one would exceed this.
inline constexpr std::size_t kUndoLimit = 100;

class PluginHost;
class IDsp;
struct GraphSnapshot;

class EngineCore : public IEngineService, public IRealtimeProcessor, private juce::MidiInputCallback {
public:
    using TrackRecord = engine::TrackRecord;
    using ClipRecord = engine::ClipRecord;
    using NoteRecord = engine::NoteRecord;
    using CcRecord = engine::CcRecord;
    using SendRecord = engine::SendRecord;
    using InsertRecord = engine::InsertRecord;
    using BusRecord = engine::BusRecord;
    using LaneRecord = engine::LaneRecord;
    using MarkerRecord = engine::MarkerRecord;
    using TempoPoint = engine::TempoPoint;
    using InputPathRecord = engine::InputPathRecord;
    using OutputPathRecord = engine::OutputPathRecord;

    // Main thread, once: registers the basic audio formats, makes the project id
    // (serial 1) and draws the random start of the revision. Opens no device and
    // starts no thread.
    explicit EngineCore(PluginHost* host);
    ~EngineCore() override;

    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    // IEngineService, in slot order.
    void autosaveTick() override;
    // One row of a family by name, for unit tests; requests run rows through runRow.
    json editCommand(const std::string& name, const json& params, std::string& code, std::string& message);
    json beginBatch(const std::string& label, bool transient) override;
    json endBatch() override;
    json rollbackBatch() override;
    json midiCommand(const std::string& name, const json& params, std::string& code, std::string& message);
    json rhythmCommand(const std::string& name, const json& params, std::string& code, std::string& message);
    json runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) override;

    // IRealtimeProcessor.
    void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) override;

    // Installed once by the engine's main.
    void setRenderProgressSink(std::function<void(const json&)> sink);
    void setOutputPairsListener(std::function<void(unsigned)> listener);

    // Main loop, before every wait for input: adopts finished background plugin loads.
    void drainPluginLoads();
    // Meter thread: the strip meters, under coreMutex.
    json mixerMeters();

    // Records one committed change: sets both dirty flags and increments the
    // revision. Main thread, with coreMutex held.
    void markDirty();

    // A new identifier: prefix, "-", 12 lower-case hex digits of random bits, "-",
    // the run's next serial. Callers hold coreMutex (or are the constructor).
    std::string newId(const char* prefix);

    // The session-state document, built afresh from the records and the
    // processor bookkeeping. Main thread, with coreMutex held.
    json sessionStateLocked() const;

    // The asset of an audio file at the session rate, from assetCache, an asset
    // cache file or a fresh decode; empty with "QNL-FILE-0001" or "QNL-FILE-0002"
    // set. Main thread, with coreMutex held (decoding included).
    std::shared_ptr<const AudioAsset> loadAsset(const std::string& path, std::string& code, std::string& message);
    // Pushes one undo entry (label and the project as it was) unless a batch is
    // open; keeps at most 100 and empties the redo stack. coreMutex held.
    void recordUndoLocked(const std::string& label);

    // The project document of the session as it is now (files, undo entries,
    // the snapshot of an open batch). coreMutex held; changes nothing.
    json serializeProjectLocked() const;
    // Replaces every record and project field by the document's content, leniently
    // (never refuses, never throws half-way). Clips whose media cannot be loaded
    // stay, marked missing, with a warning appended to warnings when given. Does
    // not publish, mark dirty or touch the history. coreMutex held.
    void rebuildFromDocLocked(const json& doc, json* warnings);
    // Reads one clip object into clip (which holds the record defaults); false
    // when the element is dropped. coreMutex held.
    bool parseClipDocLocked(const json& element, ClipRecord& clip, json* warnings);
    // "session.load": the session from a loaded document, with everything put
    // back when memory runs out (false). coreMutex held.
    bool replaceSessionLocked(const json& doc, json& warnings);
    // Writes the project document to path through a temporary sibling and one
    // atomic rename; false with "QNL-FILE-0003" set. coreMutex held.
    bool writeProjectFileLocked(const std::string& path, std::string& code, std::string& message);
    // Copies hosted plugins' current states into their records before a save.
    void capturePluginStatesLocked();
    // Forgets queued and pending background plugin loads; later results are discarded.
    void invalidatePluginLoadsLocked();
    // Installs one finished load into its record (EngineCorePluginLoads.cpp); processors not installed go to release.
    void adoptPluginLoadLocked(PluginLoadResult& result, std::vector<std::shared_ptr<IDsp>>& release);

    // Builds a live graph from the records and hands it to the block path;
    // reports a change of the used hardware output pairs. Does nothing while a
    // batch is open. Main thread, with coreMutex held.
    void publishSnapshot();
    // The device service (after the device stopped calling) and the test pump
    // (after its last block): no block is in flight, so the block path's hazard
    // mark is withdrawn and later publications free replaced graphs at once.
    // Any thread; coreMutex not needed.
    void blocksStopped() noexcept override;

    // Rebuilds the metronome's beat grid (tempoSegments) from the tempo map, the
    // time signature and the sample rate. Called after every change of those, by
    // "transport.setMetronome" and before a count-in is computed. coreMutex held.
    void updateClickTimingLocked();

    // Written by the audio thread in every block, read by the meter thread.
    std::atomic<bool> mixerActiveWhileStopped{false};

    // The transport-state object; the caller holds coreMutex (it reads the
    // automation-write switch and modes). transportGetState, for the meter
    // thread, takes the mutex itself.
    json transportStateLocked();
    json transportGetState();

private:
    friend struct EngineCoreTestAccess; // unit tests place records directly
    friend class CoreCommandServices;   // what commands may ask of the core
    friend class CoreEngineControl;     // what transport, history and file commands may ask

    // One command of a family's table (EngineCoreCommands.cpp): lock, look the
    // name up, run, epilogue. unknownPrefix leads the refusal of a name the
    // table lacks.
    json runCommand(CommandTable table, const char* unknownPrefix, const std::string& name, const json& params,
                    std::string& code, std::string& message);
    // The edit frame of one row: checks, one undo entry, the row's epilogue.
    json runEditFrameLocked(const CommandRow& row, const json& params, std::string& code, std::string& message);
    // The transport atomics and settings, as the transport commands see them.
    TransportControls transportControls();

    // A take is being recorded (audio or MIDI). Any thread.
    bool recordingActive() const;

    // MIDI device input (EngineCoreMidiInput.cpp).
    // JUCE's MIDI input thread, for the input opened by "midiin.open": notes and
    // controllers of every channel go to midiInEvent; other messages are ignored.
    void handleIncomingMidiMessage(juce::MidiInput* source, const juce::MidiMessage& message) override;
    // The MIDI input thread and the command thread: one event into midiInputRing
    // (clamped to MIDI's ranges; dropped when the ring is full) and, while a MIDI
    // take records past its count-in, into capturedMidi as received. The ring
    // path takes no lock and allocates nothing.
    void midiInEvent(bool on, int number, int value, bool isCc);

    // Latency of the live processor under a processor key; 0 when there is none.
    int liveLatencyLocked(const std::string& key) const;
    // Whether a track insert reports missing: its stored flag, or a hosted plugin
    // instance that can no longer process.
    bool trackInsertMissingLocked(const InsertRecord& insert) const;
    // Summed latency of a track's live non-bypassed inserts, its instrument and
    // the non-bypassed inserts of the buses on its output route.
    std::int64_t pathLatencyLocked(const TrackRecord& track) const;

    // Graph building (EngineCoreGraph.cpp), all with coreMutex held. Graphs are
    // built by buildSnapshot (engine/snapshot) from the session, a processor
    // factory and the options below.
    // A graph of the session as it is: live (the live processors and shared
    // state, as publication makes it; marks inserts without a processor missing)
    // or fresh (new processors and state, as offline jobs make it).
    std::shared_ptr<GraphSnapshot> buildSnapshotLocked(bool fresh);
    // The options of a live or fresh build (solo mode, suspension, monitoring,
    // punch ranges, automation modes, frozen renders).
    SnapshotOptions snapshotOptionsLocked(bool fresh);
    // Fresh: a new instance with the record's bypass and parameters applied,
    // then reset, kept by nobody but the graph.
    ProcessorFactory freshProcessorFactory();
    // The live processor of an insert (or instrument) record, made or re-made
    // when missing or no longer matching the record's type or the session rate;
    // bypass and changed parameters applied.
    std::shared_ptr<IDsp> liveInstance(const InsertRecord& record);
    // A prepared processor for an insert or instrument record: built-in types
    // from the factory, "plugin:" types from the plugin host (with the record's
    // stored state restored; an offline build asks for instances of its own),
    // prepared at the session rate for blocks of up to 8192. Empty with only the
    // message set in `error` when nothing can be made; each caller decides how
    // to report it. Bypass and parameters are left to the caller.
    std::shared_ptr<IDsp> createInstanceForRecord(const InsertRecord& record, std::string& error,
                                                  bool offline = false) const;
    // Drops processors, applied params, ramps, suspend states of gone records, and all made at another rate.
    void pruneDspLocked();
    // Constructor: the block path's io and processor, over the core's shared state.
    void makeBlockProcessor();

    // Members in this order: destruction runs backwards, so the devices close
    // before the recorder, the graph goes before the records, and the loader
    // threads (joined in the destructor body) end before the live processors go.
    std::mutex coreMutex; // guards everything below that is not atomic or has its own mutex
    PluginHost* pluginHost; // not owned
    juce::AudioFormatManager formatManager;
    std::map<std::string, std::shared_ptr<const AudioAsset>> assetCache; // by path as given
    Session session; // the records and project fields
    bool automationWrite = false;
    std::map<std::string, int> automationModes; // owner id -> 1 write, 2 off (absent: read)
    // Processor key (insert id, or track id + ":instrument") -> live processor.
    std::map<std::string, std::shared_ptr<IDsp>> liveInstances;
    std::map<std::string, json> appliedParams; // parameters last pushed into each live processor
    // What each live processor was made for: its type and the rate it was prepared
    // at. A record whose type or the session rate changed gets a new processor.
    struct LiveInstanceOrigin {
        std::string type;
        double sampleRate = 0.0;
    };
    std::map<std::string, LiveInstanceOrigin> liveInstanceOrigins;
    LiveGraphState liveGraph; // ramps, suspend states and scratch shared by live graphs
    // Background plugin loads: pending keys, held results and failed instruments
    // (coreMutex), the job queue and its loader threads (their own mutexes).
    PluginLoadQueue pluginLoads{pluginHost};
    std::function<void(unsigned)> outputPairsListener;
    std::uint32_t lastReportedPairMask = 0xFFFFFFFFu; // so the first publication reports
    std::atomic<bool> metronomeEnabled{false};
    std::atomic<float> metronomeGain{1.0f};
    std::atomic<int> metronomeSound{0};
    std::atomic<std::int64_t> clickPreviewPosition{-1};
    // Stored before transportRun.startCountIn(), read by the audio thread at the count-in.
    std::atomic<std::int64_t> countInTotal{0};
    std::atomic<double> countInSamplesPerBeat{0.0};
    std::atomic<bool> lowLatencyMonitor{false};
    std::string soloMode = "sip";
    std::string midiMode = "new";
    std::int64_t inputQuantizeSamples = 0;
    bool takeLanesPrepared = false;
    // The metronome's beat grid with the numerator and rate it was built for
    // (clickNumerator, clickSampleRate): written by updateClickTimingLocked,
    // read whole by the audio thread.
    TempoTable tempoSegments;
    int nextIdSerial = 1; // never reset
    std::unique_ptr<MixWorkerPool> mixWorkerPool; // created in the constructor body
    std::vector<std::string> meterIds; // meter owners in meter order

    bool dirty = false;         // unsaved changes for "session.save"
    bool autosaveDirty = false; // changes the autosave has not written yet
    // Session revision: starts at a random value in 1..2^30, only grows. Read
    // without coreMutex; increments need only atomicity.
    std::atomic<std::uint64_t> revision{0};

    std::vector<HistoryEntry> undoStack; // oldest first, at most kUndoLimit
    std::vector<HistoryEntry> redoStack; // the last is the next to redo
    int batchDepth = 0;      // 1 while "session.applyBatch" runs
    BatchSaved batchSaved;   // what a rollback of the open batch puts back

    bool autosaveEnabled = false;
    std::string autosavePath;
    std::int64_t autosaveIntervalMs = 30000;
    std::int64_t lastAutosaveMs = 0; // steady-clock ms of the last successful autosave

    // Transport, shared with the audio thread. The playing flag and the count-in
    // remaining live together in transportRun: commands change them only through
    // play(), stop() and startCountIn(), so the audio thread's count-down never
    // undoes a command. The audio thread advances transportPosition by
    // compare-and-swap, so a locate stored meanwhile wins.
    TransportRunState transportRun;
    std::atomic<std::int64_t> transportPosition{0};
    std::atomic<std::int64_t> loopStart{0};
    std::atomic<std::int64_t> loopEnd{0};
    std::atomic<bool> loopEnabled{false};

    GraphHolder graphHolder; // starts with the graph of an empty session
    Recorder recorder; // idle until transport.record starts it

    MidiInputRing midiInputRing; // MIDI input thread -> audio thread
    std::mutex midiCaptureMutex;
    std::vector<CapturedMidiEvent> capturedMidi; // under midiCaptureMutex
    std::atomic<bool> midiRecording{false};
    std::int64_t midiPunchIn = 0;
    std::int64_t midiPunchOut = 0;

    // The open MIDI input and output (main thread); the input's callback runs on
    // the backend's MIDI input thread, the output is sent to by the block path.
    MidiDevices midiDevices{makeMidiBackend(), *this};

    // The block path (EngineCoreBlock.cpp): its ways out to the recorder and the
    // MIDI output, and its own audio-thread state. Made in the constructor body,
    // after the pool.
    std::unique_ptr<BlockIo> blockIo;
    std::unique_ptr<BlockProcessor> blockProcessor;

    RenderProgress renderProgress; // main thread: sink, stem counters, throttle

    MixAnalysis mixAnalysis; // cached analysis graph and report history (coreMutex), render mutex
};

} // namespace quenlar::engine
