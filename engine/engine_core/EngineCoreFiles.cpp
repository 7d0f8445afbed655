// EngineCore's side of project files: the autosave pass (autosave thread), the
// writer it shares with nothing else, and the session replacement under
// "session.load". The file commands themselves live in engine/project. All
// hold coreMutex for their whole run, file input and output included.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/operations/ProjectFile.h"
#include "engine/plugin_host/HostedPluginDsp.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <new>

namespace quenlar::engine {
namespace {

std::int64_t steadyNowMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::int64_t>(ns.count() / 1'000'000);
}

} // namespace

bool EngineCore::writeProjectFileLocked(const std::string& path, std::string& code, std::string& message) {
    return ProjectFile::writeAtomically(path, ProjectFile::toText(serializeProjectLocked()), code, message);
}

void EngineCore::capturePluginStatesLocked() {
    // Only live hosted plugins hold a state beyond their parameters; built-in
    // processors and plugins missing or still loading keep the stored text.
    const auto capture = [this](const std::string& key, std::string& into) {
        const auto it = liveInstances.find(key);
        if (it == liveInstances.end())
            return;
        if (const auto* hosted = dynamic_cast<const HostedPluginDsp*>(it->second.get()))
            into = hosted->getStateBase64();
    };
    for (TrackRecord& track : session.tracks) {
        for (InsertRecord& insert : track.inserts)
            capture(insert.id, insert.stateBlob);
        capture(track.id + ":instrument", track.instrumentState);
    }
    for (BusRecord& bus : session.buses)
        for (InsertRecord& insert : bus.inserts)
            capture(insert.id, insert.stateBlob);
    for (InsertRecord& insert : session.masterInserts)
        capture(insert.id, insert.stateBlob);
}

bool EngineCore::replaceSessionLocked(const json& doc, json& warnings) {
    // Records, processors and graph are all built before the caller lets the
    // history go and counts the load; running out of memory on the way puts
    // back what the building touched, and the old graph never stopped playing.
    Session sessionBefore = session;
    auto modesBefore = automationModes;
    auto instancesBefore = liveInstances;
    auto originsBefore = liveInstanceOrigins;
    auto failedBefore = pluginLoads.failedInstruments;
    const std::int64_t positionBefore = transportPosition.load(std::memory_order_acquire);
    const std::int64_t loopStartBefore = loopStart.load(std::memory_order_acquire);
    const std::int64_t loopEndBefore = loopEnd.load(std::memory_order_acquire);
    const bool loopEnabledBefore = loopEnabled.load(std::memory_order_acquire);
    try {
        rebuildFromDocLocked(doc, &warnings);
        invalidatePluginLoadsLocked();
        pluginLoads.failedInstruments.clear();
        publishSnapshot();
    } catch (const std::bad_alloc&) {
        // Moves only, then one graph of the old records: it re-applies the
        // parameters the failed build may have pushed into shared processors.
        session = std::move(sessionBefore);
        automationModes = std::move(modesBefore);
        liveInstances = std::move(instancesBefore);
        liveInstanceOrigins = std::move(originsBefore);
        // Loads made stale stay stale: the old records' plugins queue anew below.
        pluginLoads.failedInstruments = std::move(failedBefore);
        transportPosition.store(positionBefore, std::memory_order_release);
        loopStart.store(loopStartBefore, std::memory_order_release);
        loopEnd.store(loopEndBefore, std::memory_order_release);
        loopEnabled.store(loopEnabledBefore, std::memory_order_release);
        try {
            updateClickTimingLocked();
            publishSnapshot();
        } catch (const std::bad_alloc&) {
            // The graph from before the load is still the one playing.
        }
        return false;
    }
    return true;
}

void EngineCore::autosaveTick() {
    std::lock_guard lock(coreMutex);
    // An open batch is half applied: its end marks the session dirty again, so
    // a later pass writes the finished state.
    if (!autosaveEnabled || !autosaveDirty || batchDepth > 0)
        return;
    const std::int64_t now = steadyNowMs();
    if (now - lastAutosaveMs < autosaveIntervalMs)
        return;
    std::string code;
    std::string message;
    if (writeProjectFileLocked(autosavePath, code, message)) {
        autosaveDirty = false;
        lastAutosaveMs = now;
    }
}

} // namespace quenlar::engine
