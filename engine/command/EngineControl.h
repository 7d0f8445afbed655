#pragma once
// What the commands that are no undoable edit (transport, history, files) may
// ask of the session's owner: its transport, publication and the like. The
// owner hands it to rows of the plain and unlocked frames only; every call
// happens with the core mutex held unless it says otherwise.


#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

class Autosave;
class History;
struct SessionSnapshot;
class MixAnalysis;
class RenderProgress;
class Recording;
class Transport;
class PluginHost;

class EngineControl {
public:
    virtual ~EngineControl() = default;
    // The transport service: what the block path reads, and the settings graph
    // builds read (its contract says which field needs what).
    virtual Transport& transport() = 0;
    // The recording service: the recorder, the MIDI capture and the MIDI
    // devices (neither needs the core mutex), the take in progress.
    virtual Recording& recording() = 0;
    // Builds a live graph from the session and hands it to the block path.
    virtual void publish() = 0;

    // The project document of the session as it is now.
    virtual json projectDocument() = 0;
    // The project as it is now as an undo entry keeps it.
    virtual SessionSnapshot snapshot() = 0;
    // The session revision. Any thread, no lock needed.
    virtual std::uint64_t revision() = 0;
    // Forgets background plugin loads (pending and failed) and every cached
    // asset, as a new empty session starts without them, and gives the memory
    // the old session held back to the system.
    virtual void dropLoadsAndAssets() = 0;
    // "session.probeAudioFiles" of the asset decoders: what each listed file
    // holds, from its headers. Any thread, no lock needed: reads only the files.
    virtual json probeAudioFiles(const json& params, std::string& code, std::string& message) = 0;
    // The undo history; its operations expect the core mutex held.
    virtual History& history() = 0;
    // Replaces every record by the document's content: no history, no
    // publication, no dirty flags.
    virtual void rebuildFromDocument(const json& document) = 0;
    // Replaces every record by the snapshot's, as reading its document would
    // (undo, redo): no history, no publication, no dirty flags. A clip whose
    // audio is gone comes back missing, with a warning appended to warnings.
    virtual void restoreSnapshot(const SessionSnapshot& snapshot, json& warnings) = 0;
    // One committed change: both dirty flags set, the revision counted up.
    virtual void markDirty() = 0;

    // Plugins. The host, null in a build without plugin hosting; it guards
    // itself with its own mutex, which may be taken under the core mutex,
    // never the other way round.
    virtual PluginHost* pluginHost() = 0;
    // The core mutex, for an unlocked row that needs it for part of its run.
    virtual std::unique_lock<std::mutex> lockCore() = 0;
    // Forgets which instruments failed to load, so the next graph tries them
    // again; whether any had. Core mutex held.
    virtual bool forgetFailedInstrumentLoads() = 0;
    // Drops the hosted plugin processors whose host ended, so the next graph
    // makes fresh instances from their records; whether any had. Core mutex held.
    virtual bool replaceEndedPlugins() = 0;

    // Files. The session was saved or replaced: both dirty flags cleared, the revision counted up.
    virtual void markSaved() = 0;
    // Forgets the cached analysis of the mix (its graph is of the old session).
    virtual void dropAnalysisCache() = 0;
    // Replaces the session by a loaded document: records, processors and a
    // published graph. Missing media are appended to warnings. False when memory
    // ran out on the way: everything it touched is back as it was and the old
    // graph kept playing.
    virtual bool replaceSession(const json& document, json& warnings) = 0;
    // The autosave settings, read by the autosave thread under the core mutex.
    virtual Autosave& autosave() = 0;

    // Offline jobs (renders, exports, analyses); they take the core mutex
    // (lockCore) only while they read the session or build a graph. Safe to ask
    // without the core mutex. The progress reports go out on the main thread;
    // the analysis keeps its cache and reports under the core mutex.
    virtual RenderProgress& renderProgress() = 0;
    virtual MixAnalysis& mixAnalysis() = 0;
    // The version written into analysis reports.
    virtual const char* engineVersion() = 0;
};

} // namespace quenlar::engine
