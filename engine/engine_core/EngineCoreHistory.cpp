// EngineCore's side of the undo history of whole project documents: recording
// an entry, and the batch operations that group the edits of one
// "session.applyBatch" into one step (a rollback puts back the session value
// the batch kept). Undo, redo and the history list live in engine/edit
// (HistoryCommands.cpp). Main thread, each
// operation under coreMutex.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/FrozenAudio.h"

#include <new>

namespace quenlar::engine {

void EngineCore::recordUndoLocked(const std::string& label) {
    if (batchDepth > 0)
        return;
    undoStack.push_back(HistoryEntry{label, serializeProjectLocked()});
    if (undoStack.size() > kUndoLimit)
        undoStack.erase(undoStack.begin());
    redoStack.clear();
}

json EngineCore::beginBatch(const std::string& label, bool transient) {
    std::lock_guard lock(coreMutex);
    // Everything is copied before anything moves, so a failed copy leaves the
    // history and the session as they were.
    BatchSaved saved;
    saved.session = session;
    saved.dirty = dirty;
    saved.autosaveDirty = autosaveDirty;
    std::optional<HistoryEntry> entry;
    if (transient)
        saved.redo = redoStack;
    else
        entry = HistoryEntry{label, serializeProjectLocked()};
    // A non-transient batch empties the redo stack like any edit, so its
    // entries move into the saved copy instead of being copied.
    if (entry) {
        undoStack.push_back(std::move(*entry));
        saved.redo = std::move(redoStack);
        redoStack.clear();
        if (undoStack.size() > kUndoLimit) {
            saved.droppedEntry = std::move(undoStack.front());
            undoStack.erase(undoStack.begin());
        }
        saved.recorded = true;
    }
    batchSaved = std::move(saved);
    batchDepth = 1;
    return sessionStateLocked();
}

json EngineCore::endBatch() {
    std::lock_guard lock(coreMutex);
    batchDepth = 0;
    batchSaved = BatchSaved{};
    markDirty();
    publishSnapshot();
    return sessionStateLocked();
}

json EngineCore::rollbackBatch() {
    std::lock_guard lock(coreMutex);
    batchDepth = 0;
    // Moves only: the history, the records (arming, input channels and loaded
    // assets included) and the dirty flags come back as the batch found them.
    if (batchSaved.recorded && !undoStack.empty())
        undoStack.pop_back();
    if (batchSaved.droppedEntry)
        undoStack.insert(undoStack.begin(), std::move(*batchSaved.droppedEntry));
    redoStack = std::move(batchSaved.redo);
    const double rateInBatch = session.sampleRate;
    session = std::move(batchSaved.session);
    dirty = batchSaved.dirty;
    autosaveDirty = batchSaved.autosaveDirty;
    batchSaved = BatchSaved{};
    updateClickTimingLocked();
    // The batch changed the rate: the clips came back with their own assets,
    // but processors and cached assets (frozen renders among them) are of the
    // batch's rate. They go, and the frozen renders are loaded again.
    if (session.sampleRate != rateInBatch) {
        pruneDspLocked();
        invalidatePluginLoadsLocked();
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
    publishSnapshot();
    return sessionStateLocked();
}

} // namespace quenlar::engine
