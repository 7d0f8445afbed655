#pragma once
// The session's active clips as shared immutable copies, each with its
// session-state text made once. A refresh compares every live clip with the
// copy kept for it (found by id) and copies only a clip that differs, so no
// edit has to say what it touched: commands, undo, loads, recordings and
// rollbacks are all seen the same way, and a clip whose record is unchanged
// keeps its copy and its text. The session-state document writes the kept
// texts; undo entries hold the copies without their audio (keptLocked), so
// they share every clip an edit left alone with each other and keep no audio
// alive: a step back loads it again. Owned by the engine core; main thread (or
// the autosave pass), coreMutex held.

#include "engine/model/SessionRecords.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

struct Session;

class ClipShelf {
public:
    struct Entry {
        std::shared_ptr<const ClipRecord> record;
        std::string stateText; // compact JSON of the clip's state form, once made
        bool hasText = false;
        // The copy undo entries keep: `record` without its asset, made once.
        std::shared_ptr<const ClipRecord> kept;
    };

    // Brings the shelf in line with the session: afterwards entries()[t][c]
    // holds a copy equal to session.tracks[t].clips[c]. Compares every clip
    // (notes included); copies only those that differ from the kept copy.
    void refreshLocked(const Session& session);
    const std::vector<std::vector<Entry>>& entries() const { return shelf; }
    // The state text of entries()[track][clip], made when first asked.
    const std::string& stateTextLocked(std::size_t track, std::size_t clip);
    // The copy of entries()[track][clip] an undo entry keeps: every field but
    // the asset (the clip's audio or stretched rendering), which a restore
    // loads again. Made when first asked and shared by every entry after.
    const std::shared_ptr<const ClipRecord>& keptLocked(std::size_t track, std::size_t clip);

private:
    std::vector<std::vector<Entry>> shelf; // by track index, then clip index
};

} // namespace quenlar::engine
