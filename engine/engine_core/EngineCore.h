#pragma once
// The engine's central object and sole owner of the session: its records, the
// mutex guarding them, and the services it constructs and wires (the asset
// cache, the live processors, the id generator, the revision and dirty flags,
// the undo history, the transport, the recording, the block path, the jobs,
// the snapshot publisher, the project files, the session-state document, the
// batches). Runs the command families' rows (IEngineService) and is the audio
// thread's block entry (IRealtimeProcessor). Members are guarded by coreMutex
// unless atomic or under their own mutex; functions ending in "Locked" expect
// coreMutex held and never take it. Its own sources: EngineCore.cpp (life
// cycle, plugin loads), EngineCoreCommands.cpp (rows in their frames),
// EngineCoreFiles.cpp (the autosave pass), EngineCoreBlock.cpp (the block
// entry); each service has its own files beside them.

#include "engine/assets/Assets.h"
#include "engine/command/Command.h"
#include "engine/command/History.h"
#include "engine/dispatcher/IEngineService.h"
#include "engine/engine_core/Batches.h"
#include "engine/engine_core/BlockPath.h"
#include "engine/engine_core/ChangeCount.h"
#include "engine/engine_core/ClipShelf.h"
#include "engine/engine_core/Jobs.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/engine_core/MeterFeed.h"
#include "engine/engine_core/ProjectFiles.h"
#include "engine/engine_core/SessionStateDocument.h"
#include "engine/engine_core/SnapshotPublisher.h"
#include "engine/model/IRealtimeProcessor.h"
#include "engine/model/IdGenerator.h"
#include "engine/model/Session.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/operations/ProjectFile.h"
#include "engine/recorder/Recording.h"
#include "engine/render/BlockProcessor.h"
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
    // Main thread, once: registers the basic audio formats, makes the project id
    // (serial 1); the revision starts at a random value (ChangeCount). Opens no
    // device and starts no thread but the mix workers.
    explicit EngineCore(PluginHost* host);
    ~EngineCore() override;

    // IEngineService. Main thread (the dispatcher): a row takes coreMutex as its
    // frame says; the batch service takes it in each operation.
    json runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) override;
    std::string runRowText(const CommandRow& row, const json& params, std::string& code,
                           std::string& message) override;
    IBatchService& batches() override { return batchService; }

    // IRealtimeProcessor.
    void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) override;
    // The device service (after the device stopped calling) and the test pump
    // (after its last block): no block is in flight, so the block path's hazard
    // mark is withdrawn and later publications free replaced graphs at once.
    // Any thread; coreMutex not needed.
    void blocksStopped() noexcept override;

    // Autosave thread: writes the project file when the session changed since
    // the last pass and the interval has passed. Takes coreMutex for its whole
    // run, file output included. A failed write's {path, code, message} the
    // first time it fails (until a write succeeds or the settings change), else null.
    json autosaveTick();
    // Main thread, installed once by the engine's main: where render and export
    // progress reports go.
    RenderProgress& renderProgress() { return jobs.renderProgress(); }
    // Main thread: told the used hardware output pairs at publications that
    // change them. Takes coreMutex.
    void setOutputPairsListener(std::function<void(unsigned)> listener);
    // Main loop, before every wait for input: adopts finished background plugin
    // loads, and follows a processor whose latency changed. Takes coreMutex.
    void followPlugins();
    // The meter thread's reads (each takes coreMutex itself where it needs it).
    MeterFeed meters() { return MeterFeed{coreMutex, transport, recording, publisher}; }

private:
    friend struct EngineCoreTestAccess; // unit tests place records directly
    friend class CoreCommandServices;   // what commands may ask of the core
    friend class CoreEngineControl;     // what transport, history and file commands may ask

    // What a row answers: its reply keys, alone or merged into the session state.
    struct RowAnswer {
        json reply;
        bool withState = false;
    };
    // One row in its frame (EngineCoreCommands.cpp); `lock` (over coreMutex,
    // not owned on entry) is held on return when the frame takes it.
    RowAnswer runFramed(const CommandRow& row, const json& params, std::string& code, std::string& message,
                        std::unique_lock<std::mutex>& lock);
    // The edit frame of one row: checks, one undo entry, the row's epilogue.
    // coreMutex held.
    RowAnswer runEditFrameLocked(const CommandRow& row, const json& params, std::string& code,
                                 std::string& message);

    // Members in this order: destruction runs backwards, so the block path
    // (with the published graph) goes before the transport and the recording
    // it reads, the MIDI devices close before the recorder (inside the
    // recording), the graph goes before the live processors and the records,
    // and the loader threads (joined in the destructor body) end before the
    // live processors go. The services last hold only references to the
    // members before them.
    std::mutex coreMutex; // guards everything below that is not atomic or has its own mutex
    Assets assets;        // the asset cache and loading of audio files
    Session session;      // the records and project fields
    // The live processors over the session, their shared graph state, the
    // background plugin loads and the plugin host (not owned, may be null).
    LiveProcessors live;
    IdGenerator ids;     // record and file ids, serials never reset
    ChangeCount changes; // the revision and the dirty flags
    History history;     // undo and redo entries, the open batch

    // Run state, playhead, loop, count-in, metronome and the settings graph
    // builds read (Transport.h says who writes and reads each).
    Transport transport;
    // The recorder, the MIDI capture with the MIDI devices, the take in progress.
    Recording recording{transport};
    // The published graph, the mix workers, the block processor and its ways
    // out to the recorder and the MIDI output.
    BlockPath blockPath{transport, recording};

    Jobs jobs; // render progress, analysis cache and reports, autosave settings

    // Graph builds and their publication, the meter order and the output pair report.
    SnapshotPublisher publisher{session, assets, live, transport, recording, history, blockPath.graph()};
    // Shared copies of the clips with their state texts, for answers and undo entries.
    ClipShelf clipShelf;
    // The session as a project document and back, and project file writes.
    ProjectFiles files{session, assets, ids, live, transport, publisher, clipShelf};
    // The session-state document.
    SessionStateDocument sessionState{session, live, changes, clipShelf};
    // Batches and request guards, and what their rollbacks put back.
    Batches batchService{
        {coreMutex, session, changes, history, assets, live, transport, publisher, files, sessionState}};
};

} // namespace quenlar::engine
