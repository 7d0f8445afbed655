#pragma once
// How far the session has changed: the revision clients compare, and the two
// dirty flags (unsaved for "session.save", unwritten for the autosave). Owned
// by the engine core. The flags are main-thread state read and written with
// coreMutex held (the autosave pass reads and clears autosaveDirty under it
// too); the revision is read on any thread without a lock, and its increments
// need only atomicity, so they are relaxed.

#include <atomic>
#include <cstdint>

namespace quenlar::engine {

class ChangeCount {
public:
    // Draws the random start of the revision: 1..2^30, different on every run.
    ChangeCount();

    ChangeCount(const ChangeCount&) = delete;
    ChangeCount& operator=(const ChangeCount&) = delete;

    // One committed change: both dirty flags set, the revision counted up.
    // coreMutex held.
    void markDirty() {
        dirty = true;
        autosaveDirty = true;
        bump();
    }
    // The session was saved or replaced: both dirty flags cleared, the revision
    // counted up. coreMutex held.
    void markSaved() {
        dirty = false;
        autosaveDirty = false;
        bump();
    }
    // A change of what the state shows that is no change of the project (a
    // live setting, an adopted plugin load, a rollback): the revision only.
    void bump() { revision.fetch_add(1, std::memory_order_relaxed); }
    // A refused batch: the revision goes back to `before`, the value it had
    // when the batch opened, as the session does. Nobody saw the values in
    // between (the batch runs as one request on the main thread and nothing is
    // published while it is open), so a client's revision still names the
    // session it knows. coreMutex held.
    void restore(std::uint64_t before) { revision.store(before, std::memory_order_relaxed); }
    // Any thread, no lock.
    std::uint64_t current() const { return revision.load(std::memory_order_relaxed); }

    // Counts the commands' reaches past the records into what the playing
    // graph holds (live processors made, dropped or set straight, the click's
    // timing, the rate): a rolled-back batch that made none needs no new graph,
    // since nothing was published while it was open. coreMutex held.
    std::uint64_t liveTouches = 0;

    bool dirty = false;         // unsaved changes for "session.save"
    bool autosaveDirty = false; // changes the autosave has not written yet
    // Starts at a random value in 1..2^30 and grows, but for a refused batch,
    // which takes back the counts of its own edits.
    std::atomic<std::uint64_t> revision{0};
};

} // namespace quenlar::engine
