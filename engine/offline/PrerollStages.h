#pragma once
// The graphs an offline job runs before its start, one per pre-roll length of
// its strips (control side: the offline job's thread).

#include "engine/offline/PathPreroll.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;

// A graph's pre-roll in stages, longest first: stage i runs from its pre-roll
// before the job's start up to the next stage's, with only the strips whose
// pre-roll reaches that far at work; the others stay idle (no clips, MIDI or
// processors; a track is left out unless soloed), so a job costs, before its
// start, what each strip's own path needs rather than the longest path of
// the session. The stage graphs share
// the graph's processors, so each strip goes on into the next stage where it
// stopped. The last stage runs every strip, in the graph itself.
class PrerollStages {
public:
    struct Stage {
        std::int64_t preroll = 0; // samples before the job's start where the stage begins
        std::shared_ptr<const GraphSnapshot> graph;
        // Per track of the stage's graph: whether the track starts in this
        // stage (its instrument then replays the notes that sound where it starts).
        std::vector<bool> startsHere;
    };

    PrerollStages() = default;
    PrerollStages(const std::shared_ptr<const GraphSnapshot>& graph, const PathPreroll& preroll);

    // Longest pre-roll first; empty when nothing runs before the start.
    const std::vector<Stage>& stages() const noexcept { return stages_; }

private:
    std::vector<Stage> stages_;
};

} // namespace quenlar::engine
