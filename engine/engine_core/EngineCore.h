#pragma once
// The engine's central object and sole owner of the session: its records, the
// revision and dirty flags, and the services it constructs and wires (the id
// generator, the undo history, the live processors, the jobs, the transport,
// the recording, the asset cache). Runs the command families' rows
// (IEngineService) and is the audio thread's block entry (IRealtimeProcessor).
// Members are guarded by coreMutex unless atomic or under their own mutex;
// functions ending in "Locked" expect coreMutex held and never take it. One
// source file per subsystem served: EngineCore.cpp (life cycle),
// EngineCoreSessionState.cpp, and the files of later subsystems beside them.

#include "engine/assets/Assets.h"
#include "engine/command/Command.h"
#include "engine/command/History.h"
#include "engine/dispatcher/IEngineService.h"
#include "engine/engine_core/Jobs.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/model/IRealtimeProcessor.h"
#include "engine/model/IdGenerator.h"
#include "engine/model/Session.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/project/ProjectFile.h"
#include "engine/recorder/Recording.h"
#include "engine/render/BlockProcessor.h"
#include "engine/render/GraphHolder.h"
#include "engine/render/Transport.h"
#include "engine/snapshot/SnapshotBuilder.h"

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

class PluginHost;
class IDsp;
struct GraphSnapshot;

class EngineCore : public IEngineService, public IRealtimeProcessor {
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
    void openGuard() override;
    void keepGuard() override;
    void rollbackGuard() override;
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

    // The asset of an audio file at the session rate, from the asset cache, an
    // asset cache file or a fresh decode (Assets::load); empty with
    // "QNL-FILE-0001" or "QNL-FILE-0002" set. Main thread, with coreMutex held
    // (decoding included).
    std::shared_ptr<const AudioAsset> loadAsset(const std::string& path, std::string& code, std::string& message);

    // The project document of the session as it is now (files, undo entries,
    // the snapshot of an open batch). coreMutex held; changes nothing.
    json serializeProjectLocked() const;
    // Replaces every record and project field by the document's content, leniently
    // (never refuses, never throws half-way). Clips whose media cannot be loaded
    // stay, marked missing, with a warning appended to warnings when given. Does
    // not publish, mark dirty or touch the history. coreMutex held.
    void rebuildFromDocLocked(const json& doc, json* warnings);
    // Loads a clip's media as a document is read: the asset at the session
    // rate (a stretched clip's rendered again), or the missing mark and a
    // warning appended to warnings when given. MIDI clips have none. coreMutex held.
    void loadClipMediaLocked(ClipRecord& clip, json* warnings);
    // Take lanes (EngineCoreTakeLanes.cpp), coreMutex held. Appends a parked,
    // empty lane named `laneName` ("Take " and its number when empty) and
    // returns its id. No lane limit here.
    std::string addTakeLaneLocked(TrackRecord& track, const std::string& laneName);
    // Parks the track's clips in the active lane and makes laneId's clips the
    // track's clips; false when the track has no such lane.
    bool activateTakeLaneLocked(TrackRecord& track, const std::string& laneId);
    // Removes [start, end) from the track's active clips: clips inside go, clips
    // across an edge keep their outer parts (the part after end as a new clip).
    // Expects start < end. coreMutex held.
    void carveRangeLocked(TrackRecord& track, std::int64_t start, std::int64_t end);
    // Re-renders a stretched clip's audio; its stored offset and length stay. coreMutex held.
    void rebakeStretchLocked(ClipRecord& clip);
    // Puts back what a batch or a guard kept (the history already put its
    // stacks back), revision + 1, published. coreMutex held.
    void restoreSavedLocked(BatchSaved saved);
    // "session.load": the session from a loaded document, with everything put
    // back when memory runs out (false). coreMutex held.
    bool replaceSessionLocked(const json& doc, json& warnings);
    // Writes the project document to path through a temporary sibling and one
    // atomic rename; false with "QNL-FILE-0003" set. coreMutex held.
    bool writeProjectFileLocked(const std::string& path, std::string& code, std::string& message);

    // Builds a live graph from the records and hands it to the block path;
    // reports a change of the used hardware output pairs. Does nothing while a
    // batch is open. Main thread, with coreMutex held.
    void publishSnapshot();
    // The device service (after the device stopped calling) and the test pump
    // (after its last block): no block is in flight, so the block path's hazard
    // mark is withdrawn and later publications free replaced graphs at once.
    // Any thread; coreMutex not needed.
    void blocksStopped() noexcept override;

    // Meter thread: the transport-state object (takes coreMutex itself), and
    // whether the block path mixed while the transport was stopped (no lock).
    json transportGetState();
    bool mixerActiveWhileStopped() const noexcept;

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

    // Graph building (EngineCoreGraph.cpp), all with coreMutex held. Graphs are
    // built by buildSnapshot (engine/snapshot) from the session, a processor
    // factory (the live processors' or a fresh one) and the options below.
    // A graph of the session as it is: live (the live processors and shared
    // state, as publication makes it; marks inserts without a processor missing)
    // or fresh (new processors and state, as offline jobs make it).
    std::shared_ptr<GraphSnapshot> buildSnapshotLocked(bool fresh);
    // The options of a live or fresh build (solo mode, suspension, monitoring,
    // punch ranges, automation modes, frozen renders).
    SnapshotOptions snapshotOptionsLocked(bool fresh);
    // Drops the live processors (and ramps and suspend states) of gone records,
    // and the processors and cached assets made at another rate.
    void pruneDspLocked();
    // Constructor: the block path's io and processor, over the core's shared state.
    void makeBlockProcessor();

    // Members in this order: destruction runs backwards, so the block path goes
    // before the transport and the recording it reads, the MIDI devices close
    // before the recorder (inside the recording), the graph goes before the live
    // processors and the records, and the loader threads (joined in the destructor body) end
    // before the live processors go.
    std::mutex coreMutex; // guards everything below that is not atomic or has its own mutex
    PluginHost* pluginHost; // not owned
    Assets assets; // the asset cache and loading of audio files
    Session session; // the records and project fields
    // The live processors over the session, their shared graph state and the
    // background plugin loads.
    LiveProcessors live{pluginHost, session};
    std::function<void(unsigned)> outputPairsListener;
    std::uint32_t lastReportedPairMask = 0xFFFFFFFFu; // so the first publication reports
    IdGenerator ids; // record and file ids, serials never reset
    std::unique_ptr<MixWorkerPool> mixWorkerPool; // created in the constructor body
    std::vector<std::string> meterIds; // meter owners in meter order

    bool dirty = false;         // unsaved changes for "session.save"
    bool autosaveDirty = false; // changes the autosave has not written yet
    // Session revision: starts at a random value in 1..2^30, only grows. Read
    // without coreMutex; increments need only atomicity.
    std::atomic<std::uint64_t> revision{0};

    History history; // undo and redo entries, the open batch

    // Run state, playhead, loop, count-in, metronome and the settings graph
    // builds read (Transport.h says who writes and reads each).
    Transport transport;

    GraphHolder graphHolder; // starts with the graph of an empty session
    // The recorder, the MIDI capture with the MIDI devices, the take in progress.
    Recording recording{transport};

    // The block path (EngineCoreBlock.cpp): its ways out to the recorder and the
    // MIDI output, and its own audio-thread state. Made in the constructor body,
    // after the pool.
    std::unique_ptr<BlockIo> blockIo;
    std::unique_ptr<BlockProcessor> blockProcessor;

    Jobs jobs; // render progress, analysis cache and reports, autosave settings
};

} // namespace quenlar::engine
