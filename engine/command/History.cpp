#include "engine/command/History.h"

#include <utility>

namespace quenlar::engine {
namespace {

// Moves the last entry of `from` to `to` once `apply` has made its document the session.
std::optional<std::string> step(std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& to,
                                nlohmann::json current, const History::Apply& apply) {
    if (from.empty())
        return std::nullopt;
    apply(from.back().document);
    std::string label = std::move(from.back().label);
    from.pop_back();
    to.push_back(HistoryEntry{label, std::move(current)});
    return label;
}

std::vector<std::string> labelsOf(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> labels;
    labels.reserve(entries.size());
    for (const HistoryEntry& entry : entries)
        labels.push_back(entry.label);
    return labels;
}

} // namespace

void History::record(const std::string& label, const Document& document) {
    if (batchOpen())
        return;
    undoStack.push_back(HistoryEntry{label, document()});
    if (undoStack.size() > kUndoLimit)
        undoStack.erase(undoStack.begin());
    redoStack.clear();
}

void History::beginBatch(const std::string& label, bool transient, BatchSaved saved, const Document& document) {
    std::optional<HistoryEntry> entry;
    if (transient)
        saved.redo = redoStack;
    else
        entry = HistoryEntry{label, document()};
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
}

void History::endBatch() {
    batchDepth = 0;
    batchSaved = BatchSaved{};
}

BatchSaved History::rollbackBatch() {
    batchDepth = 0;
    // Moves only: the stacks come back as the batch found them.
    if (batchSaved.recorded && !undoStack.empty())
        undoStack.pop_back();
    if (batchSaved.droppedEntry)
        undoStack.insert(undoStack.begin(), std::move(*batchSaved.droppedEntry));
    redoStack = std::move(batchSaved.redo);
    BatchSaved saved = std::move(batchSaved);
    batchSaved = BatchSaved{};
    return saved;
}

std::optional<std::string> History::undo(nlohmann::json current, const Apply& apply) {
    return step(undoStack, redoStack, std::move(current), apply);
}

std::optional<std::string> History::redo(nlohmann::json current, const Apply& apply) {
    return step(redoStack, undoStack, std::move(current), apply);
}

std::vector<std::string> History::undoLabels() const { return labelsOf(undoStack); }

std::vector<std::string> History::redoLabels() const { return labelsOf(redoStack); }

void History::clear() {
    undoStack.clear();
    redoStack.clear();
}

} // namespace quenlar::engine
