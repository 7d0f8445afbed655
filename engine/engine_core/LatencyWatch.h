#pragma once
// The latencies a published graph was built with, so that the control side
// notices a processor whose latency changed since: a plugin that announced a
// new latency, took a parameter or a state that changes it, or a built-in
// "latency" whose parameter automation moved. The audio thread never rebuilds
// its graph; the main loop asks here and publishes a graph that compensates
// the new latency. Main thread, coreMutex held.

#include <memory>
#include <utility>
#include <vector>

namespace quenlar::engine {

class IDsp;
struct GraphSnapshot;

class LatencyWatch {
public:
    // Every processor of the graph about to be published, with its latency now.
    void remember(const GraphSnapshot& graph);
    // Whether a processor of the remembered graph reports another latency now.
    bool changed() const;

private:
    std::vector<std::pair<std::shared_ptr<IDsp>, int>> seen_;
};

} // namespace quenlar::engine
