/*
 * Gives control requests (transport, recording, saving, session replacement, jobs) their way into
 * the core by forwarding each call to one member: the publisher, project files, change count, live
 * processors, assets, clip shelf, history or job hub. lockCore is the only method that touches
 * coreMutex: it returns the lock held, so the caller keeps it across several calls. The other
 * methods take no lock themselves.
 */
#include "engine/engine_core/CoreEngineControl.h"

#include "engine/engine_core/EngineCore.h"
#include "engine/platform/FreedMemory.h"

namespace quenlar::engine {

Transport& CoreEngineControl::transport() { return core.transport; }

Recording& CoreEngineControl::recording() { return core.recording; }

void CoreEngineControl::publish() { core.publisher.publishLocked(); }

json CoreEngineControl::projectDocument() { return core.files.serializeLocked(); }

SessionSnapshot CoreEngineControl::snapshot() { return core.files.snapshotLocked(); }

std::uint64_t CoreEngineControl::revision() { return core.changes.current(); }

void CoreEngineControl::dropLoadsAndAssets() {
    core.live.invalidateLoads();
    // The result is dropped here; forgetFailedInstrumentLoads is the call that reports it.
    core.live.forgetFailedInstruments();
    core.assets.clear();
    // The records the shelf kept for the old session go now, not at the next
    // state answer, and with them the last holders of its audio; then what the
    // allocator kept of it goes back to the system.
    core.clipShelf.refreshLocked(core.session);
    returnFreedMemory();
}

json CoreEngineControl::probeAudioFiles(const json& params, std::string& code, std::string& message) {
    // A static call: probing reads the files named in params and uses no core state.
    return Assets::probe(params, code, message);
}

History& CoreEngineControl::history() { return core.history; }

void CoreEngineControl::rebuildFromDocument(const json& document) {
    // Passes no warnings list, so a rebuild from a document gathers none, unlike restoreSnapshot.
    core.files.rebuildFromDocLocked(document, nullptr);
}

void CoreEngineControl::restoreSnapshot(const SessionSnapshot& snapshot, json& warnings) {
    core.files.restoreSnapshotLocked(snapshot, &warnings);
}

void CoreEngineControl::markDirty() { core.changes.markDirty(); }

PluginHost* CoreEngineControl::pluginHost() { return core.live.pluginHost(); }

// The lock is taken here and moved out to the caller, who releases it by letting it go out of
// scope or unlocking it.
std::unique_lock<std::mutex> CoreEngineControl::lockCore() { return std::unique_lock(core.coreMutex); }

bool CoreEngineControl::forgetFailedInstrumentLoads() { return core.live.forgetFailedInstruments(); }

bool CoreEngineControl::replaceEndedPlugins() { return core.live.replaceEnded(); }

// Clears both dirty flags and still counts the revision up, so clients see the save.
void CoreEngineControl::markSaved() { core.changes.markSaved(); }

void CoreEngineControl::dropAnalysisCache() { core.jobs.mixAnalysis().dropCacheLocked(); }

// Reports whether the session was replaced; warnings are filled in by the project files either
// way.
bool CoreEngineControl::replaceSession(const json& document, json& warnings) {
    return core.files.replaceSessionLocked(document, warnings);
}

Autosave& CoreEngineControl::autosave() { return core.jobs.autosave(); }

RenderProgress& CoreEngineControl::renderProgress() { return core.jobs.renderProgress(); }

MixAnalysis& CoreEngineControl::mixAnalysis() { return core.jobs.mixAnalysis(); }

const char* CoreEngineControl::engineVersion() { return core.jobs.engineVersion(); }

} // namespace quenlar::engine
