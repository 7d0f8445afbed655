#pragma once
// The graph one stem of a stem export renders.

#include <memory>
#include <string>

namespace quenlar::engine {

struct GraphSnapshot;

// `full` with the track `trackId` soloed alone, keeping of the other tracks
// only those the stem can hear: the key sources of the processors it keeps
// (those of the kept tracks and of every bus), recursively. A soloed graph
// silences every other track before it reaches a bus or the master, so the
// tracks left out only ever added zeros; dropping them leaves every sample of
// the stem as it was and spares rendering them. Each strip keeps the pre-roll
// it has in `full` (PathPreroll). Buses and the master chain are
// all kept (a bus processor may sound on silence). Automation of the dropped
// tracks' processors goes with them. The copy shares its processors with
// `full`, which must be a fresh graph that nothing else plays. Called on the
// thread that runs the export; no lock needed.
std::shared_ptr<GraphSnapshot> stemGraph(const GraphSnapshot& full, const std::string& trackId);

} // namespace quenlar::engine
