// Session commands: clearing the session, reading its state and its revision.

#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

json EngineCore::sessionClear() {
    std::lock_guard lock(coreMutex);
    mixAnalysis.dropCacheLocked();

    recordUndoLocked("New project");

    // An empty project that keeps the sample rate, tempo, signature and frame rate.
    json empty = json::object();
    empty["schemaVersion"] = kProjectSchemaVersion;
    empty["tracks"] = json::array();
    empty["sampleRate"] = session.sampleRate;
    empty["bpm"] = session.bpm;
    empty["sigNumerator"] = session.sigNumerator;
    empty["sigDenominator"] = session.sigDenominator;
    empty["frameRate"] = session.frameRate;
    rebuildFromDocLocked(empty, nullptr);

    invalidatePluginLoadsLocked();
    pluginLoads.failedInstruments.clear();
    assetCache.clear();

    dirty = false;
    autosaveDirty = false;
    revision.fetch_add(1, std::memory_order_relaxed);

    transportRun.stop();
    transportPosition.store(0, std::memory_order_release);
    loopStart.store(0, std::memory_order_release);
    loopEnd.store(0, std::memory_order_release);
    loopEnabled.store(false, std::memory_order_release);

    publishSnapshot();
    return sessionStateLocked();
}

json EngineCore::sessionGetState() {
    std::lock_guard lock(coreMutex);
    return sessionStateLocked();
}

json EngineCore::sessionGetRevision() {
    // No lock: the revision is atomic, so this answers even while the autosave
    // thread holds coreMutex.
    json result = json::object();
    result["revision"] = revision.load(std::memory_order_relaxed);
    return result;
}

} // namespace quenlar::engine
