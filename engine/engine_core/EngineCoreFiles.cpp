// EngineCore's side of project files: the autosave pass (autosave thread), the
// writer it shares with nothing else, and the session replacement under
// "session.load". The file commands themselves live in engine/project. All
// hold coreMutex for their whole run, file input and output included.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/project/ProjectFile.h"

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

bool EngineCore::replaceSessionLocked(const json& doc, json& warnings) {
    // Records, processors and graph are all built before the caller lets the
    // history go and counts the load; running out of memory on the way puts
    // back what the building touched, and the old graph never stopped playing.
    Session sessionBefore = session;
    auto modesBefore = transport.settings.automationModes;
    LiveProcessors::Saved processorsBefore = live.save();
    const std::int64_t positionBefore = transport.position.load(std::memory_order_acquire);
    const std::int64_t loopStartBefore = transport.loop.start.load(std::memory_order_acquire);
    const std::int64_t loopEndBefore = transport.loop.end.load(std::memory_order_acquire);
    const bool loopEnabledBefore = transport.loop.enabled.load(std::memory_order_acquire);
    try {
        rebuildFromDocLocked(doc, &warnings);
        // The loaded session's faders start where its document puts them, not
        // where the old session's ramps ended.
        live.graphState().faderRamps.clear();
        live.invalidateLoads();
        live.forgetFailedInstruments();
        publishSnapshot();
    } catch (const std::bad_alloc&) {
        // Moves only, then one graph of the old records: it re-applies the
        // parameters the failed build may have pushed into shared processors.
        session = std::move(sessionBefore);
        transport.settings.automationModes = std::move(modesBefore);
        // Loads made stale stay stale: the old records' plugins queue anew below.
        live.restore(std::move(processorsBefore));
        transport.position.store(positionBefore, std::memory_order_release);
        transport.loop.start.store(loopStartBefore, std::memory_order_release);
        transport.loop.end.store(loopEndBefore, std::memory_order_release);
        transport.loop.enabled.store(loopEnabledBefore, std::memory_order_release);
        try {
            transport.updateClickTiming(session);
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
    Autosave& autosave = jobs.autosave();
    if (history.batchOpen())
        return;
    const std::int64_t now = steadyNowMs();
    if (!autosave.due(autosaveDirty, now))
        return;
    std::string code;
    std::string message;
    if (writeProjectFileLocked(autosave.path, code, message)) {
        autosaveDirty = false;
        autosave.written(now);
    }
}

} // namespace quenlar::engine
