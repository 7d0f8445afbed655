// The undo and redo history of whole project documents, and the batch
// operations that group the edits of one "session.applyBatch" into one step.
// Undo, redo and a rollback replace the session by rebuilding it from a
// document. Main thread, each operation under coreMutex.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"

namespace quenlar::engine {

void EngineCore::recordUndoLocked(const std::string& label) {
    if (batchDepth > 0)
        return;
    undoStack.push_back(HistoryEntry{label, serializeProjectLocked()});
    if (undoStack.size() > kUndoLimit)
        undoStack.erase(undoStack.begin());
    redoStack.clear();
}

json EngineCore::editUndo(std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    if (undoStack.empty()) {
        code = errors::kNothingToUndo;
        message = errors::msg::kNothingToUndo;
        return sessionStateLocked();
    }
    // The stacks move only once the rebuild is through.
    json current = serializeProjectLocked();
    rebuildFromDocLocked(undoStack.back().document, nullptr);
    std::string label = undoStack.back().label;
    undoStack.pop_back();
    redoStack.push_back(HistoryEntry{label, std::move(current)});
    markDirty();
    publishSnapshot();
    json state = sessionStateLocked();
    state["undone"] = std::move(label);
    return state;
}

json EngineCore::editRedo(std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    if (redoStack.empty()) {
        code = errors::kNothingToRedo;
        message = errors::msg::kNothingToRedo;
        return sessionStateLocked();
    }
    json current = serializeProjectLocked();
    rebuildFromDocLocked(redoStack.back().document, nullptr);
    std::string label = redoStack.back().label;
    redoStack.pop_back();
    // Redo puts the entry back without the limit and keeps the rest of the redo stack.
    undoStack.push_back(HistoryEntry{label, std::move(current)});
    markDirty();
    publishSnapshot();
    json state = sessionStateLocked();
    state["redone"] = std::move(label);
    return state;
}

json EngineCore::editGetHistory() {
    std::lock_guard lock(coreMutex);
    json undo = json::array();
    for (const HistoryEntry& entry : undoStack)
        undo.push_back(entry.label);
    json redo = json::array();
    for (const HistoryEntry& entry : redoStack)
        redo.push_back(entry.label);
    json result = json::object();
    result["undo"] = std::move(undo);
    result["redo"] = std::move(redo);
    return result;
}

json EngineCore::beginBatch(const std::string& label, bool transient) {
    std::lock_guard lock(coreMutex);
    json saved = serializeProjectLocked();
    // A non-transient batch empties the redo stack like any edit, so its
    // entries can move into the saved copy instead of being copied.
    std::vector<HistoryEntry> savedRedo;
    if (transient)
        savedRedo = redoStack;
    else
        savedRedo = std::move(redoStack);
    std::optional<HistoryEntry> dropped;
    if (!transient) {
        redoStack.clear();
        undoStack.push_back(HistoryEntry{label, saved});
        if (undoStack.size() > kUndoLimit) {
            dropped = std::move(undoStack.front());
            undoStack.erase(undoStack.begin());
        }
    }
    batchSavedDocument = std::move(saved);
    batchSavedRedo = std::move(savedRedo);
    batchDroppedEntry = std::move(dropped);
    batchRecorded = !transient;
    batchDepth = 1;
    return sessionStateLocked();
}

json EngineCore::endBatch() {
    std::lock_guard lock(coreMutex);
    batchDepth = 0;
    batchRecorded = false;
    batchSavedDocument = json();
    batchSavedRedo.clear();
    batchDroppedEntry.reset();
    markDirty();
    publishSnapshot();
    return sessionStateLocked();
}

json EngineCore::rollbackBatch() {
    std::lock_guard lock(coreMutex);
    batchDepth = 0;
    // The history first (moves only), so it is restored even if the rebuild fails.
    if (batchRecorded && !undoStack.empty())
        undoStack.pop_back();
    if (batchDroppedEntry) {
        undoStack.insert(undoStack.begin(), std::move(*batchDroppedEntry));
        batchDroppedEntry.reset();
    }
    batchRecorded = false;
    redoStack = std::move(batchSavedRedo);
    batchSavedRedo.clear();
    json saved = std::move(batchSavedDocument);
    batchSavedDocument = json();
    rebuildFromDocLocked(saved, nullptr);
    markDirty();
    publishSnapshot();
    return sessionStateLocked();
}

} // namespace quenlar::engine
