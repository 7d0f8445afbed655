#pragma once
// Real-time state: written by the mixer during blocks, created and dropped by the control thread.

#include <atomic>

namespace quenlar::engine {

// One owner's fader gain across blocks ("master", a track or a bus), shared by
// every live snapshot so a rebuild in the middle of playback continues the ramp.
// Written by the mixer at the end of each block that mixes the owner (audio
// thread or a mix worker), read by the mixer in the next block; relaxed order is
// enough because the block path and the pool order successive blocks.
struct FaderRamp {
    std::atomic<bool> valid{false}; // false until the mixer has applied a gain
    std::atomic<float> gain{0.0f};  // gain applied at the end of the previous block
};

} // namespace quenlar::engine
