#pragma once
// Part of the immutable playback graph, read by the mixer.

#include <cstdint>

namespace quenlar::engine {

// One send of a track or bus to a bus of the graph.
struct RenderSend {
    std::int32_t bus = -1; // index in GraphSnapshot::buses
    float gain = 1.0f;     // linear
    bool preFader = false;
};

} // namespace quenlar::engine
