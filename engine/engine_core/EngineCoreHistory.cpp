// EngineCore's side of the batch operations that group the edits of one
// "session.applyBatch" into one undo step: the history (engine/command/History)
// keeps the entries, the core the session value a rollback puts back; and the
// guard around one request, rolled back the same way when its answer cannot be
// sent (see Dispatcher). Undo,
// redo and the history list live in engine/edit (HistoryCommands.cpp). Main
// thread, each operation under coreMutex.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/FrozenAudio.h"

#include <new>

namespace quenlar::engine {

json EngineCore::beginBatch(const std::string& label, bool transient) {
    std::lock_guard lock(coreMutex);
    // Everything is copied before anything moves, so a failed copy leaves the
    // history and the session as they were.
    BatchSaved saved;
    saved.session = session;
    saved.dirty = dirty;
    saved.autosaveDirty = autosaveDirty;
    history.beginBatch(label, transient, std::move(saved), [this] { return files.serializeLocked(); });
    return sessionStateLocked();
}

json EngineCore::endBatch() {
    std::lock_guard lock(coreMutex);
    history.endBatch();
    markDirty();
    publisher.publishLocked();
    return sessionStateLocked();
}

json EngineCore::rollbackBatch() {
    std::lock_guard lock(coreMutex);
    // Moves only: the history, the records (arming, input channels and loaded
    // assets included) and the dirty flags come back as the batch found them.
    restoreSavedLocked(history.rollbackBatch());
    return sessionStateLocked();
}

void EngineCore::openGuard() {
    std::lock_guard lock(coreMutex);
    BatchSaved saved;
    saved.session = session;
    saved.dirty = dirty;
    saved.autosaveDirty = autosaveDirty;
    history.openGuard(std::move(saved));
}

void EngineCore::keepGuard() {
    std::lock_guard lock(coreMutex);
    history.keepGuard();
}

void EngineCore::rollbackGuard() {
    std::lock_guard lock(coreMutex);
    restoreSavedLocked(history.rollbackGuard());
}

void EngineCore::restoreSavedLocked(BatchSaved saved) {
    const double rateInBatch = session.sampleRate;
    session = std::move(saved.session);
    dirty = saved.dirty;
    autosaveDirty = saved.autosaveDirty;
    transport.updateClickTiming(session);
    // The rate changed meanwhile: the clips came back with their own assets,
    // but processors and cached assets (frozen renders among them) are of the
    // other rate. They go, and the frozen renders are loaded again.
    if (session.sampleRate != rateInBatch) {
        publisher.pruneLocked();
        live.invalidateLoads();
        for (TrackRecord& track : session.tracks)
            reloadFrozenAudio(track, [this](const std::string& path) -> std::shared_ptr<const AudioAsset> {
                std::string code;
                std::string message;
                try {
                    return loadAsset(path, code, message);
                } catch (const std::bad_alloc&) {
                    return nullptr; // a rollback cannot fail: the track plays its clips instead
                }
            });
    }
    // The revision still moves on: the operations that ran counted it up, and
    // a client comparing revisions must look again.
    revision.fetch_add(1, std::memory_order_relaxed);
    publisher.publishLocked();
}

} // namespace quenlar::engine
