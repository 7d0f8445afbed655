#pragma once
// The state the engine's long jobs keep between commands: the render progress
// reports of renders and exports (main thread), the analysis cache and report
// history (core mutex; its render mutex of its own), and the autosave settings
// with the time of the last autosave (core mutex). Owned by the engine core,
// which hands each part to the commands that run the jobs.

#include "engine/analysis/MixAnalysis.h"
#include "engine/command/Autosave.h"
#include "engine/offline/RenderProgress.h"

namespace quenlar::engine {

class Jobs {
public:
    explicit Jobs(const char* engineVersion) : engineVersion_(engineVersion) {}
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    RenderProgress& renderProgress() { return renderProgress_; }
    MixAnalysis& mixAnalysis() { return mixAnalysis_; }
    Autosave& autosave() { return autosave_; }
    // Written into analysis reports.
    const char* engineVersion() const { return engineVersion_; }

private:
    const char* engineVersion_;
    RenderProgress renderProgress_;
    MixAnalysis mixAnalysis_;
    Autosave autosave_;
};

} // namespace quenlar::engine
