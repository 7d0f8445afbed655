/*
 * Keeps the undo and redo stacks of whole-project snapshots, the one open batch and the
 * per-request guard. While a guard is open, each stack change pushes a closure onto the journal
 * that moves the entries back. rollbackGuard runs those closures newest first, and keepGuard drops
 * them. A batch pushes its single entry at beginBatch and saves the redo stack and any entry
 * pushed off the limit, so the stacks can be restored by moves alone.
 */
#include "engine/command/History.h"

#include <utility>

namespace quenlar::engine {
namespace {

// Moves the last entry of `from` to `to` once `apply` has made its snapshot
// the session; the entry that left `from` goes to `left`.
std::optional<std::string> step(std::vector<HistoryEntry>& from, std::vector<HistoryEntry>& to,
                                SessionSnapshot current, const History::Apply& apply, HistoryEntry& left) {
    if (from.empty())
        return std::nullopt;
    // Applying first means a throwing apply leaves both stacks untouched; the label is copied
    // because the entry is moved out next.
    apply(from.back().snapshot);
    std::string label = from.back().label;
    to.push_back(HistoryEntry{label, std::move(current)});
    left = std::move(from.back());
    from.pop_back();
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
    std::optional<HistoryEntry> dropped;
    // With kUndoLimit 100, the 101st entry pushes the oldest off the front; it is kept so a guard
    // rollback can reinsert it.
    if (undoStack.size() > kUndoLimit) {
        dropped = std::move(undoStack.front());
        undoStack.erase(undoStack.begin());
    }
    // The closure takes the redo stack by move before the clear below, so a rollback restores it
    // along with the popped entry.
    if (guarded)
        journal.push_back([this, dropped = std::move(dropped), redo = std::move(redoStack)]() mutable {
            undoStack.pop_back();
            if (dropped)
                undoStack.insert(undoStack.begin(), std::move(*dropped));
            redoStack = std::move(redo);
        });
    redoStack.clear();
}

void History::openGuard(BatchSaved saved) {
    guardSaved = std::move(saved);
    guarded = true;
    // Each guard starts with an empty journal, so a rollback takes back only this request's
    // changes.
    journal.clear();
}

void History::keepGuard() {
    guarded = false;
    journal.clear();
    guardSaved = BatchSaved{};
}

BatchSaved History::rollbackGuard() {
    guarded = false;
    // Reverse order matters: each closure expects the stacks as the later changes left them.
    for (auto it = journal.rbegin(); it != journal.rend(); ++it)
        (*it)();
    journal.clear();
    BatchSaved saved = std::move(guardSaved);
    guardSaved = BatchSaved{};
    return saved;
}

std::optional<std::string> History::stepGuarded(bool back, SessionSnapshot current, const Apply& apply) {
    std::vector<HistoryEntry>& from = back ? undoStack : redoStack;
    std::vector<HistoryEntry>& to = back ? redoStack : undoStack;
    HistoryEntry left;
    std::optional<std::string> label = step(from, to, std::move(current), apply, left);
    // The closure holds references to the member stacks; it pops the pushed entry and returns the
    // one that left.
    if (label && guarded)
        journal.push_back([&from, &to, left = std::move(left)]() mutable {
            to.pop_back();
            from.push_back(std::move(left));
        });
    return label;
}

void History::beginBatch(const std::string& label, bool transient, BatchSaved saved, const Document& document) {
    std::optional<HistoryEntry> entry;
    // A transient batch pushes no entry and only copies the redo stack, which stays in place
    // because records are skipped while the batch is open.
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
        // Only this push can exceed the limit, so at most one entry is dropped and saved.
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
    // Under a guard the stacks as the batch found them stay at hand until the
    // guard is kept or rolled back.
    if (guarded) {
        // The guard's own saved copy restores the session, so the closure needs only the stacks'
        // part.
        batchSaved.session = Session{}; // the guard holds the session as it was
        journal.push_back([this, saved = std::move(batchSaved)]() mutable { restoreStacks(saved); });
    }
    batchSaved = BatchSaved{};
}

void History::restoreStacks(BatchSaved& saved) {
    // Moves only: the stacks come back as the batch found them.
    if (saved.recorded && !undoStack.empty())
        undoStack.pop_back();
    if (saved.droppedEntry)
        undoStack.insert(undoStack.begin(), std::move(*saved.droppedEntry));
    redoStack = std::move(saved.redo);
}

BatchSaved History::rollbackBatch() {
    batchDepth = 0;
    restoreStacks(batchSaved);
    BatchSaved saved = std::move(batchSaved);
    batchSaved = BatchSaved{};
    return saved;
}

std::optional<std::string> History::undo(SessionSnapshot current, const Apply& apply) {
    return stepGuarded(true, std::move(current), apply);
}

std::optional<std::string> History::redo(SessionSnapshot current, const Apply& apply) {
    return stepGuarded(false, std::move(current), apply);
}

std::vector<std::string> History::undoLabels() const { return labelsOf(undoStack); }

std::vector<std::string> History::redoLabels() const { return labelsOf(redoStack); }

void History::clear() {
    // Both stacks move into the closure before the clear, so a rollback brings the whole history
    // back.
    if (guarded)
        journal.push_back([this, undo = std::move(undoStack), redo = std::move(redoStack)]() mutable {
            undoStack = std::move(undo);
            redoStack = std::move(redo);
        });
    undoStack.clear();
    redoStack.clear();
}

} // namespace quenlar::engine
