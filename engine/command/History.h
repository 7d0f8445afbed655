#pragma once
// The undo history of whole projects: the undo and redo stacks, the limit, and
// the open "session.applyBatch" that groups its edits into one step. Owned by
// the engine core; every call comes from the main thread with the core mutex
// held. The history stores snapshots (entries share the clips an edit left
// alone); making them from the session and putting one back into the session
// is the caller's part.

#include "engine/command/BatchSaved.h"
#include "engine/model/HistoryEntry.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

// Undo entries kept; the oldest goes when a new one would exceed this.
inline constexpr std::size_t kUndoLimit = 100;

class History {
public:
    using Document = std::function<SessionSnapshot()>;
    using Apply = std::function<void(const SessionSnapshot&)>;

    // One undo entry: `label` and the project as it was (`document`, asked
    // only when the entry is kept). Nothing while a batch is open; otherwise
    // the oldest entry goes beyond the limit and the redo stack empties.
    void record(const std::string& label, const Document& document);

    // Opens a batch. `saved` holds the owner's part (the session and its dirty
    // flags as they are); the history adds the redo stack and, unless the batch
    // is transient, pushes one entry for the whole batch. Everything is copied
    // before anything moves, so a throw leaves the history as it was.
    void beginBatch(const std::string& label, bool transient, BatchSaved saved, const Document& document);
    // Closes the batch: its entry (if any) stays, the saved state is dropped.
    void endBatch();
    // Closes the batch and puts the stacks back as the batch found them; the
    // owner's part of what beginBatch kept comes back for the caller to restore.
    BatchSaved rollbackBatch();
    bool batchOpen() const { return batchDepth > 0; }

    // One step back (undo) or forward (redo): `apply` is handed the snapshot of
    // the next entry and makes it the session; only once it returns does the
    // entry move to the other stack, holding `current` (the project as it was)
    // under the same label. The entry's label; empty when there is nothing to
    // step to. Redo keeps the rest of the redo stack and ignores the limit.
    std::optional<std::string> undo(SessionSnapshot current, const Apply& apply);
    std::optional<std::string> redo(SessionSnapshot current, const Apply& apply);
    bool canUndo() const { return !undoStack.empty(); }
    bool canRedo() const { return !redoStack.empty(); }

    // The labels, oldest first: the last is the next to undo or redo.
    std::vector<std::string> undoLabels() const;
    std::vector<std::string> redoLabels() const;
    // Forgets every entry (a new or loaded session starts without history).
    void clear();

    // A guard around one request: from openGuard on, every change of the
    // stacks (records, steps, clears, a closed batch) keeps what takes it back
    // (moves, never copies of snapshots); rollbackGuard takes them back, newest
    // first, and keepGuard forgets them. `saved` is the owner's part (its
    // session and flags as they were), which rollbackGuard hands back for the
    // owner to restore. Guards do not nest.
    void openGuard(BatchSaved saved);
    void keepGuard();
    BatchSaved rollbackGuard();
    bool guardOpen() const { return guarded; }

private:
    friend struct EngineCoreTestAccess; // unit tests place entries directly

    std::optional<std::string> stepGuarded(bool back, SessionSnapshot current, const Apply& apply);
    void restoreStacks(BatchSaved& saved);

    std::vector<HistoryEntry> undoStack; // oldest first, at most kUndoLimit
    std::vector<HistoryEntry> redoStack; // the last is the next to redo
    int batchDepth = 0;                  // 1 while "session.applyBatch" runs
    BatchSaved batchSaved;               // what a rollback of the open batch puts back
    bool guarded = false;                // a request's guard is open
    BatchSaved guardSaved;               // the owner's part of the open guard
    std::vector<std::function<void()>> journal; // what takes the guarded changes back, oldest first
};

} // namespace quenlar::engine
