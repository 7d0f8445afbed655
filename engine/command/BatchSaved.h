#pragma once
// What an open "session.applyBatch" keeps so that a rollback puts the session
// back exactly as the batch found it. The owner fills the session part, the
// history its own (History::beginBatch); kept under the core mutex.

#include "engine/model/HistoryEntry.h"
#include "engine/model/Session.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quenlar::engine {

struct BatchSaved {
    // The records and project fields, with what the project document does not
    // hold (arming, input channels, loaded assets) as they were.
    Session session;
    bool dirty = false;
    bool autosaveDirty = false;
    std::uint64_t revision = 0;    // the revision when the batch or guard opened
    std::uint64_t liveTouches = 0; // the owner's count of reaches into the playing graph then
    bool recorded = false; // the batch pushed its own undo entry
    std::vector<HistoryEntry> redo;
    // The oldest undo entry, when the batch's own entry pushed it off a full
    // stack; a rollback puts it back.
    std::optional<HistoryEntry> droppedEntry;
};

} // namespace quenlar::engine
