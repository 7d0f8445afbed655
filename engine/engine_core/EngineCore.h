#pragma once
// The engine's central object and sole owner of the session: its records, the
// mutex guarding them, the revision and dirty flags, and the services it
// constructs and wires (the id generator, the undo history, the live
// processors, the jobs, the transport, the recording, the asset cache, the
// snapshot publisher, the project files, the meter feed). Runs the command
// families' rows (IEngineService) and is the audio thread's block entry
// (IRealtimeProcessor). Members are guarded by coreMutex unless atomic or
// under their own mutex; functions ending in "Locked" expect coreMutex held and
// never take it. One source file per subsystem served: EngineCore.cpp (life
// cycle, plugin loads), EngineCoreCommands.cpp, EngineCoreHistory.cpp, EngineCoreFiles.cpp,
// EngineCoreBlock.cpp, EngineCoreSessionState.cpp and those beside them.

#include "engine/assets/Assets.h"
#include "engine/command/Command.h"
#include "engine/command/History.h"
#include "engine/dispatcher/IEngineService.h"
#include "engine/engine_core/BlockPath.h"
#include "engine/engine_core/Jobs.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/engine_core/MeterFeed.h"
#include "engine/engine_core/ProjectFiles.h"
#include "engine/engine_core/SnapshotPublisher.h"
#include "engine/model/IRealtimeProcessor.h"
#include "engine/model/IdGenerator.h"
#include "engine/model/Session.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/operations/ProjectFile.h"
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
    json beginBatch(const std::string& label, bool transient) override;
    json endBatch() override;
    json rollbackBatch() override;
    void openGuard() override;
    void keepGuard() override;
    void rollbackGuard() override;
    json runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) override;

    // IRealtimeProcessor.
    void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) override;
    // The device service (after the device stopped calling) and the test pump
    // (after its last block): no block is in flight, so the block path's hazard
    // mark is withdrawn and later publications free replaced graphs at once.
    // Any thread; coreMutex not needed.
    void blocksStopped() noexcept override;

    // Main thread, installed once by the engine's main: where render and export
    // progress reports go.
    RenderProgress& renderProgress() { return jobs.renderProgress(); }
    // Main thread: told the used hardware output pairs at publications that
    // change them. Takes coreMutex.
    void setOutputPairsListener(std::function<void(unsigned)> listener);
    // Main loop, before every wait for input: adopts finished background plugin
    // loads. Takes coreMutex.
    void drainPluginLoads();
    // The meter thread's reads (each takes coreMutex itself where it needs it).
    MeterFeed& meters() { return meterFeed; }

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

private:
    friend struct EngineCoreTestAccess; // unit tests place records directly
    friend class CoreCommandServices;   // what commands may ask of the core
    friend class CoreEngineControl;     // what transport, history and file commands may ask

    // The edit frame of one row (EngineCoreCommands.cpp): checks, one undo
    // entry, the row's epilogue. coreMutex held.
    json runEditFrameLocked(const CommandRow& row, const json& params, std::string& code, std::string& message);
    // Puts back what a batch or a guard kept (the history already put its
    // stacks back), revision + 1, published. coreMutex held.
    void restoreSavedLocked(BatchSaved saved);

    // Members in this order: destruction runs backwards, so the block path goes
    // before the transport and the recording it reads, the MIDI devices close
    // before the recorder (inside the recording), the graph goes before the live
    // processors and the records, and the loader threads (joined in the destructor body) end
    // before the live processors go. The services last hold only references
    // to the members before them.
    std::mutex coreMutex; // guards everything below that is not atomic or has its own mutex
    PluginHost* pluginHost; // not owned
    Assets assets; // the asset cache and loading of audio files
    Session session; // the records and project fields
    // The live processors over the session, their shared graph state and the
    // background plugin loads.
    LiveProcessors live{pluginHost, session};
    IdGenerator ids; // record and file ids, serials never reset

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

    // The mix workers, the block processor and its ways out to the recorder and
    // the MIDI output.
    BlockPath blockPath{transport, graphHolder, recording};

    Jobs jobs; // render progress, analysis cache and reports, autosave settings

    // Graph builds and their publication, the meter order and the output pair report.
    SnapshotPublisher publisher{session, assets, live, transport, recording, history, graphHolder, pluginHost};
    // The session as a project document and back, and project file writes.
    ProjectFiles files{session, assets, ids, live, transport, publisher};
    // What the meter thread reads.
    MeterFeed meterFeed{coreMutex, transport, recording, publisher};
};

} // namespace quenlar::engine
