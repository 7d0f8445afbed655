#pragma once
// The autosave settings of "session.setAutosave" and when the last autosave
// went through. Owned by the engine core's jobs; the file commands set it and
// the autosave thread reads it, both with the core mutex held.

#include <cstdint>
#include <string>

namespace quenlar::engine {

class Autosave {
public:
    // Whether a pass at `nowMs` (steady clock) writes: autosave is on, the
    // session has changes the autosave has not written (`unsaved`), and at
    // least the interval has passed since the last successful write.
    bool due(bool unsaved, std::int64_t nowMs) const;
    // A pass at `nowMs` wrote the project.
    void written(std::int64_t nowMs) {
        lastWriteMs = nowMs;
        failing_ = false;
    }
    // A pass could not write the project. True for the first failure since the
    // last successful pass or change of settings: the one to report, so a path
    // that keeps failing is reported once, not every pass.
    bool failed() {
        const bool first = !failing_;
        failing_ = true;
        return first;
    }
    // "session.setAutosave" took new settings: their first failure is reported again.
    void settingsChanged() { failing_ = false; }

    bool enabled = false;
    std::string path;
    std::int64_t intervalMs = 30000;

private:
    std::int64_t lastWriteMs = 0; // steady-clock ms of the last successful autosave
    bool failing_ = false;        // the last pass failed and was reported
};

} // namespace quenlar::engine
